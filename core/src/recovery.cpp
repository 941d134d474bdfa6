// The checked recovery of an attenuation: the comparison of one mix and the checked restore of
// the mixes from before.
#include <korvala_core/recovery.hpp>

#include <cmath>
#include <string>

#include <korvala_core/api_values.hpp>
#include <korvala_core/osc/message.hpp>
#include <korvala_core/osc/x32.hpp>

namespace korvala_core::recovery {
namespace {

// Levels are compared as fader positions, not in dB, so two dB values that land on the same
// position count as equal.
constexpr double kPositionTolerance = 0.000001;
constexpr double kPanTolerance = 0.0001;

bool same_master(double a_db, double b_db) {
  return std::fabs(osc::master_position(a_db) - osc::master_position(b_db)) < kPositionTolerance;
}

bool same_send_level(double a_db, double b_db) {
  return std::fabs(osc::send_position(a_db) - osc::send_position(b_db)) < kPositionTolerance;
}

std::string channel_differs(std::string_view member, const std::string& channel) {
  return "Herstel gestopt: " + std::string(member) + " CH " + channel + " wijkt af van het herstelpunt";
}

}  // namespace

// Decides whether a live mix is in a known state. Master, pan and on must match the reference,
// while a send level may match either the reference or the alternative. With reference -10 dB and
// alternative -20 dB, a live -20 passes, but -15, at a position of its own, is refused.
veltra_support::Status check_mix(std::string_view member, const Mix& live, const Mix& reference,
                                 const Mix& alternative) {
  if (!same_master(live.master_db, reference.master_db)) {
    return veltra_support::fail("Herstel gestopt: " + std::string(member) + " master wijkt af van het herstelpunt");
  }
  for (const auto& [channel, send] : live.sends) {
    const auto b = reference.sends.find(channel);
    const auto c = alternative.sends.find(channel);
    // A live channel that either stored mix lacks has nothing to be compared with. It must be
    // refused before the iterators are dereferenced below.
    if (b == reference.sends.end() || c == alternative.sends.end()) {
      return veltra_support::fail(channel_differs(member, channel));
    }
    const bool settings_match = std::fabs(send.pan - b->second.pan) <= kPanTolerance && send.on == b->second.on;
    const bool level_known =
        same_send_level(send.level_db, b->second.level_db) || same_send_level(send.level_db, c->second.level_db);
    if (!settings_match || !level_known) return veltra_support::fail(channel_differs(member, channel));
  }
  return {};
}

// Works in two passes: the first only reads and checks, the second checks again and writes member
// by member. An error in the second pass does not undo members already written. A later run
// accepts those, since the levels from before also pass check_mix, and writes nothing for them.
veltra_support::Result<Mixes> restore_checked(osc::X32& x32, const nlohmann::json& band_config, const Duck& duck) {
  if (!duck.target) return veltra_support::fail("Dit herstelpunt bevat geen gecontroleerd doel");
  const Mixes& target = *duck.target;
  // Finds the mixes from before and of the target for one member. The pointers refer into duck, so
  // nothing is copied and duck must outlive them.
  const auto mixes_of = [&](std::string_view member) -> veltra_support::Result<std::pair<const Mix*, const Mix*>> {
    const auto b = duck.before.find(std::string(member));
    const auto t = target.find(std::string(member));
    if (b == duck.before.end() || t == target.end()) {
      return veltra_support::fail("Herstel gestopt: " + std::string(member) + " master wijkt af van het herstelpunt");
    }
    return std::pair{&b->second, &t->second};
  };
  // This and the scene check below reduce a mixer error to its message, so both fit the plain text
  // errors of this function.
  const auto read_live = [&](const Mix& before) -> veltra_support::Result<Mix> {
    auto live = x32.read_mix(before);
    if (!live.ok()) return veltra_support::fail(live.error().message);
    return std::move(*live);
  };
  const auto scene = [&]() -> veltra_support::Status {
    auto checked = x32.check_scene(band_config);
    if (!checked.ok()) return veltra_support::fail(checked.error().message);
    return {};
  };

  VELTRA_TRY(scene());
  // Verification of all five members before anything is written.
  for (const auto member : kRoster) {
    VELTRA_ASSIGN(const auto pair, mixes_of(member));
    VELTRA_ASSIGN(const Mix live, read_live(*pair.first));
    VELTRA_TRY(check_mix(member, live, *pair.first, *pair.second));
  }

  Mixes restored;
  for (const auto member : kRoster) {
    VELTRA_ASSIGN(const auto pair, mixes_of(member));
    const Mix& before = *pair.first;
    // The scene and the live mix are checked anew right before each write, because the mixer may
    // have changed since the first pass or during an earlier member's restore.
    VELTRA_TRY(scene());
    VELTRA_ASSIGN(const Mix live, read_live(before));
    VELTRA_TRY(check_mix(member, live, before, *pair.second));
    std::vector<std::string> channels;
    for (const auto& [channel, send] : before.sends) {
      const auto now = live.sends.find(channel);
      // Only levels that differ are collected; check_mix has already established that pan and on
      // match. A channel absent from the live mix counts as different.
      if (now == live.sends.end() || !same_send_level(now->second.level_db, send.level_db)) {
        channels.push_back(channel);
      }
    }
    // With no differing channel nothing is written, but the read-back below still takes place.
    if (!channels.empty()) {
      auto written = x32.apply_mix(before, channels);
      if (!written.ok()) return veltra_support::fail(written.error().message);
    }
    VELTRA_ASSIGN(const Mix after, read_live(before));
    // Passing the old mix as both reference and alternative removes the tolerance for the
    // attenuated level: after the write only the level from before is accepted.
    VELTRA_TRY(check_mix(member, after, before, before));
    // The result is built from what the mixer reported after the write, not from the stored mix.
    restored[std::string(member)] = stored_pans(after);
  }
  return restored;
}

}  // namespace korvala_core::recovery
