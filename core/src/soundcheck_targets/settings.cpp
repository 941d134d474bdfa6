/*
 * Supplies the default correction settings, checks a set of settings against fixed limits and
 * works out the goal for one channel. The profiles are keyed "rehearsal" and "live", and the
 * targets inside them by the kind names from soundcheck_stats; all three methods rely on these
 * same keys. effective_target lays a channel's own correction over the profile's target, and
 * correction measures against a target of that type. validate is not called by effective_target,
 * which therefore reports a missing profile or kind itself, while correction does call it before
 * it computes anything.
 */
#include <korvala_core/soundcheck_targets/settings.hpp>

#include <array>
#include <cmath>

#include <veltra_support/text.hpp>

namespace korvala_core::soundcheck_targets {
namespace {

using veltra_support::fail;

// Both bounds are allowed; the finite test refuses NaN and infinity.
bool within(double value, double low, double high) { return std::isfinite(value) && value >= low && value <= high; }

// For integers. The calls name the type, which selects this template over the double version and
// brings the literal bounds to the field's own type.
template <class I>
bool within(I value, I low, I high) {
  return value >= low && value <= high;
}

// Refuses a name that cannot be counted, is longer than 48, is blank after trimming or holds
// control characters.
bool valid_profile_name(const std::string& name) {
  const auto count = veltra_support::char_count(name);
  return count && *count <= 48 && !veltra_support::trim(name).empty() && !veltra_support::has_control(name);
}

}  // namespace

Settings Settings::defaults() {
  struct Row {
    Kind kind;
    double level_db, peak_db, tolerance_db;
  };
  static constexpr std::array<Row, 4> kRehearsal = {{{Kind::kContinu, -20.0, -8.0, 1.5},
                                                     {Kind::kLijn, -20.0, -8.0, 1.0},
                                                     {Kind::kSlag, -10.0, -8.0, 2.0},
                                                     {Kind::kBekken, -22.0, -10.0, 2.0}}};
  Settings settings;
  Profile rehearsal{"Repetitie & opname", {}};
  Profile live{"Optreden", {}};
  for (const Row& row : kRehearsal) {
    const std::string kind(soundcheck_stats::name(row.kind));
    rehearsal.types[kind] = Target{row.level_db, row.peak_db, row.tolerance_db};
    // The live profile sits 4 dB lower in level and peak with the same tolerance, so kContinu goes
    // from -20 and -8 to -24 and -12.
    live.types[kind] = Target{row.level_db - 4.0, row.peak_db - 4.0, row.tolerance_db};
  }
  settings.profiles.emplace("rehearsal", std::move(rehearsal));
  settings.profiles.emplace("live", std::move(live));
  return settings;
}

// Stops at the first problem and returns its text. The size tests work together with the lookups
// below: exactly two profiles with both ids found means there is no unknown one, and the same goes
// for the four kinds within a profile.
veltra_support::Status Settings::validate() const {
  if (version != 1 || profiles.size() != 2 || !within(max_step_db, 0.5, 12.0) ||
      !within<std::uint8_t>(max_steps, 1, 3) || !within(iem_attenuation_db, -30.0, -10.0) ||
      !within(limiter_threshold_db, -24.0, -3.0) || !within<std::uint32_t>(limiter_release_ms, 50, 1000) ||
      !within(more_me_db, 0.0, 6.0) || channels.size() > 40) {
    return fail("Controleer de V2-grenzen (maximaal 12 dB per stap en drie stappen)");
  }
  for (const char* id : {"rehearsal", "live"}) {
    const auto profile = profiles.find(id);
    if (profile == profiles.end()) return fail("Beide doelprofielen zijn nodig");
    if (!valid_profile_name(profile->second.name) || profile->second.types.size() != 4) {
      return fail("Ongeldig doelprofiel");
    }
    for (const Kind kind : soundcheck_stats::kKinds) {
      const auto target = profile->second.types.find(std::string(soundcheck_stats::name(kind)));
      if (target == profile->second.types.end()) return fail("Elk profiel heeft vier meettypen");
      const Target& t = target->second;
      if (!within(t.level_db, -60.0, -6.0) || !within(t.peak_db, -30.0, -3.0) || !within(t.tolerance_db, 0.5, 6.0)) {
        return fail("Ongeldig doel, piekplafond of marge");
      }
    }
  }
  // The map may be empty; a channel without an entry simply uses the profile's target.
  for (const auto& [channel, correction] : channels) {
    if (channel < 1 || channel > 40 || !within(correction.offset_db, -12.0, 12.0) ||
        (correction.peak_db && !within(*correction.peak_db, -30.0, -3.0))) {
      return fail("Ongeldige kanaalcorrectie");
    }
  }
  return {};
}

// For "live", kLijn and an offset of +3 the level is -24 + 3 = -21, with the peak at -12 and the
// tolerance at 1.0 unless the channel says otherwise.
veltra_support::Result<ChannelGoal> Settings::effective_target(std::string_view profile_id, std::uint8_t channel,
                                                               Kind step_kind) const {
  const auto override_at = channels.find(channel);
  const ChannelTarget* override_target = override_at == channels.end() ? nullptr : &override_at->second;
  // A kind set for the channel replaces that of the step, so it decides which target is looked up
  // and is returned in the goal.
  const Kind kind = override_target && override_target->kind ? *override_target->kind : step_kind;
  const auto profile = profiles.find(std::string(profile_id));
  if (profile == profiles.end()) return fail("Onbekend doelprofiel");
  const auto target = profile->second.types.find(std::string(soundcheck_stats::name(kind)));
  if (target == profile->second.types.end()) return fail("Onbekend doelprofiel");
  ChannelGoal goal;
  goal.kind = kind;
  goal.target.level_db = target->second.level_db + (override_target ? override_target->offset_db : 0.0);
  // A channel's peak replaces the profile's ceiling outright, and the offset does not shift it.
  goal.target.peak_db = override_target && override_target->peak_db ? *override_target->peak_db : target->second.peak_db;
  goal.target.tolerance_db = target->second.tolerance_db;
  // Needed even after validate, which limits level and offset separately: a level of -6 with an
  // offset of +12 passes there but adds up to +6 here.
  if (!within(goal.target.level_db, -72.0, -3.0)) return fail("Doel inclusief kanaalcorrectie valt buiten de grenzen");
  return goal;
}

}  // namespace korvala_core::soundcheck_targets
