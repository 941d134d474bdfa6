/*
 * Finds the mixer control that sets a channel's level before measuring, and merges measuring steps
 * whose channels turn out to share one. The lookup gives an address, its current value and whether
 * it is a headamp gain. Grouping compares those addresses, first to join steps and then to check
 * each joined group, so it depends on a snapshot with confirmed scales.
 */
#include <korvala_core/soundcheck_v2/setting.hpp>

#include <set>

namespace korvala_core::soundcheck_v2 {
namespace {

using veltra_support::fail;

// Collects addresses in a set, so channels on one control count once. A single channel without a
// usable setting fails the whole call.
veltra_support::Result<std::set<std::string>> controls(const std::vector<std::uint8_t>& channels,
                                                       const Snapshot& snapshot, TrimMode mode) {
  std::set<std::string> found;
  for (const std::uint8_t channel : channels) {
    VELTRA_ASSIGN(ChannelSetting control, setting(snapshot, channel, mode));
    found.insert(std::move(control.control_address));
  }
  return found;
}

// `number` as `width` decimal digits, zero-padded.
std::string padded(unsigned number, std::size_t width) {
  std::string digits = std::to_string(number);
  if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
  return digits;
}

// The order matters as well: {3, 4} is a pair, while {4, 5} and {4, 3} are not.
bool stereo_pair(const std::vector<std::uint8_t>& channels) {
  return channels.size() == 2 && channels[0] % 2 == 1 && channels[1] == channels[0] + 1;
}

// Whether one of the group's channels sits on a control of `wanted` (channels without a
// setting are passed over).
bool shares_control(const Step& group, const std::set<std::string>& wanted, const Snapshot& snapshot,
                    TrimMode mode) {
  for (const std::uint8_t channel : group.channels) {
    const auto control = setting(snapshot, channel, mode);
    if (control.ok() && wanted.contains(control->control_address)) return true;
  }
  return false;
}

}  // namespace

veltra_support::Result<ChannelSetting> setting(const Snapshot& snapshot, std::uint8_t channel, TrimMode mode) {
  // Channels above 32 are looked up among the aux inputs, where the trim is used in either mode.
  if (channel > 32) {
    const auto entry = snapshot.aux.find(channel);
    if (entry == snapshot.aux.end()) return fail("Aux-instelling ontbreekt");
    if (!entry->second.scale_verified) return fail("Aux-trimschaal nog niet bevestigd");
    return ChannelSetting{aux_base(channel) + "/preamp/trim", entry->second.trim_db, false};
  }
  const auto entry = snapshot.main.channels.find(channel);
  if (entry == snapshot.main.channels.end()) return fail("Kanaalinstelling ontbreekt");
  const soundcheck_map::Channel& input = entry->second;
  if (!input.scale_verified) return fail("Gain-/trimschaal niet bevestigd");
  // The trim is the control when virtual trim is on or the channel has no headamp; otherwise it is
  // the headamp gain. Channel 7 gives "/ch/07/preamp/trim" and headamp 5 gives
  // "/headamp/005/gain".
  if (mode == TrimMode::kVirtualTrim || !input.headamp) {
    return ChannelSetting{"/ch/" + padded(channel, 2) + "/preamp/trim", input.trim_db, false};
  }
  if (!input.gain_db) return fail("Headampwaarde ontbreekt");
  return ChannelSetting{"/headamp/" + padded(*input.headamp, 3) + "/gain", *input.gain_db, true};
}

veltra_support::Result<std::vector<Step>> group_steps(const std::vector<Step>& steps, const Snapshot& snapshot,
                                                      TrimMode mode) {
  std::vector<Step> groups;
  for (const Step& step : steps) {
    VELTRA_ASSIGN(const std::set<std::string> wanted, controls(step.channels, snapshot, mode));
    bool consumed = false;
    for (Step& group : groups) {
      // A step joins the first group it shares a control with, and the search stops there.
      if (!shares_control(group, wanted, snapshot, mode)) continue;
      if (group.player != step.player || group.kind != step.kind) {
        return fail("Gedeelde headamp heeft verschillende spelers of meettypen");
      }
      group.channels.insert(group.channels.end(), step.channels.begin(), step.channels.end());
      // A merged group is optional only if all its steps are; one required step makes it required.
      group.optional = group.optional && step.optional;
      consumed = true;
      break;
    }
    if (!consumed) groups.push_back(step);
  }
  for (const Step& group : groups) {
    if (group.channels.size() < 2) continue;
    VELTRA_ASSIGN(const std::set<std::string> shared, controls(group.channels, snapshot, mode));
    // Any number of channels may share one control, but with more controls only a stereo pair
    // passes. Channels 3 and 5 on one headamp are accepted and on two headamps refused, while 3
    // and 4 pass on two.
    if (shared.size() != 1 && !stereo_pair(group.channels)) {
      return fail("Meetgroep is geen stereopaar of gedeelde headamp");
    }
  }
  return groups;
}

}  // namespace korvala_core::soundcheck_v2
