// The target settings of the soundcheck advice round (two profiles of level targets per
// measurement kind, per-channel corrections, the limits of every proposal) and the rule that turns
// one step's readings into a half-dB gain or trim advice. Plain values and pure functions; any
// thread. Nothing here talks to the mixer.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <korvala_core/soundcheck_stats/stats.hpp>
#include <veltra_support/record.hpp>
#include <veltra_support/result.hpp>

namespace korvala_core::soundcheck_targets {

using soundcheck_stats::Kind;

struct Target {
  double level_db = 0.0;      // dBFS the channel should reach
  double peak_db = 0.0;       // ceiling no peak should exceed, dBFS
  double tolerance_db = 0.0;  // how far the level may lie from level_db
  bool operator==(const Target&) const = default;
};

struct Profile {
  std::string name;
  std::map<std::string, Target> types;  // by kind name
  bool operator==(const Profile&) const = default;
};

struct ChannelTarget {
  double offset_db = 0.0;
  std::optional<double> peak_db;  // replaces the profile's ceiling
  std::optional<Kind> kind;       // replaces the step's kind
  bool operator==(const ChannelTarget&) const = default;
};

// The effective target of one channel and the kind it is measured and judged as.
struct ChannelGoal {
  Target target;
  Kind kind = Kind::kContinu;
};

struct Settings {
  std::uint8_t version = 1;
  std::map<std::string, Profile> profiles;
  std::map<std::uint8_t, ChannelTarget> channels;  // 1-32 inputs, 33-40 aux inputs 1-8
  double max_step_db = 12.0;
  std::uint8_t max_steps = 3;
  double iem_attenuation_db = -10.0;
  double limiter_threshold_db = -6.0;
  std::uint32_t limiter_release_ms = 100;
  double more_me_db = 4.0;
  bool operator==(const Settings&) const = default;

  // The built-in settings: profiles "rehearsal" and "live" (4 dB lower), no channel corrections.
  static Settings defaults();
  // Nothing, or the Dutch text of the first failed check.
  veltra_support::Status validate() const;
  // "Onbekend doelprofiel" or "Doel inclusief kanaalcorrectie valt buiten de grenzen".
  veltra_support::Result<ChannelGoal> effective_target(std::string_view profile_id, std::uint8_t channel,
                                                       Kind step_kind) const;
};

// One channel's measured window.
struct Reading {
  double level_db = 0.0;
  double peak_db = 0.0;
  double noise_db = 0.0;
  bool signal = false;    // the window held active signal
  bool stable = false;    // steady enough to judge
  bool complete = false;  // enough meter frames
};

enum class State { kOk, kProposal, kRetry, kNoise, kDead, kSkipped, kUncertain };
// "ok", "proposal", "retry", "noise", "dead", "skipped", "uncertain".
std::string_view name(State state);

struct Decision {
  State state = State::kUncertain;
  double correction_db = 0.0;
  double setting_db = 0.0;
  double target_db = 0.0;
  double peak_ceiling_db = 0.0;
  double measured_db = -120.0;
  std::string reason;
  bool operator==(const Decision&) const = default;
};

enum class Control { kGain, kTrim };       // headamp gain (-12..+60 dB) or digital trim (-18..+18 dB)
enum class Need { kRequired, kOptional };  // the step's optional flag

// The advice for one gain or trim setting shared by the step's channels (`readings` in the step's
// channel order). Never fails: every outcome is a Decision.
Decision correction(const Settings& settings, std::span<const Reading> readings, const Target& target,
                    double current_db, Control control, Need need);

constexpr auto record_fields(veltra_support::record::Tag<Target>) {
  using veltra_support::record::field;
  return std::tuple{field("level_db", &Target::level_db), field("peak_db", &Target::peak_db),
                    field("tolerance_db", &Target::tolerance_db)};
}
constexpr veltra_support::record::RecordOptions record_options(veltra_support::record::Tag<Target>) {
  return {.deny_unknown = true, .name = "Target"};
}

constexpr auto record_fields(veltra_support::record::Tag<Profile>) {
  using veltra_support::record::field;
  return std::tuple{field("name", &Profile::name), field("types", &Profile::types)};
}
constexpr veltra_support::record::RecordOptions record_options(veltra_support::record::Tag<Profile>) {
  return {.deny_unknown = true, .name = "Profile"};
}

constexpr auto record_fields(veltra_support::record::Tag<ChannelTarget>) {
  using veltra_support::record::field;
  using veltra_support::record::Absent;
  return std::tuple{field("offset_db", &ChannelTarget::offset_db),
                    field("peak_db", &ChannelTarget::peak_db, Absent::kDefault),
                    field("kind", &ChannelTarget::kind, Absent::kDefault)};
}
constexpr veltra_support::record::RecordOptions record_options(veltra_support::record::Tag<ChannelTarget>) {
  return {.deny_unknown = true, .name = "ChannelTarget"};
}

constexpr auto record_fields(veltra_support::record::Tag<Settings>) {
  using veltra_support::record::field;
  using S = Settings;
  return std::tuple{field("version", &S::version),
                    field("profiles", &S::profiles),
                    field("channels", &S::channels),
                    field("max_step_db", &S::max_step_db),
                    field("max_steps", &S::max_steps),
                    field("iem_attenuation_db", &S::iem_attenuation_db),
                    field("limiter_threshold_db", &S::limiter_threshold_db),
                    field("limiter_release_ms", &S::limiter_release_ms),
                    field("more_me_db", &S::more_me_db)};
}
constexpr veltra_support::record::RecordOptions record_options(veltra_support::record::Tag<Settings>) {
  return {.deny_unknown = true, .name = "Settings"};
}

constexpr auto record_fields(veltra_support::record::Tag<Reading>) {
  using veltra_support::record::field;
  return std::tuple{field("level_db", &Reading::level_db), field("peak_db", &Reading::peak_db),
                    field("noise_db", &Reading::noise_db), field("signal", &Reading::signal),
                    field("stable", &Reading::stable),     field("complete", &Reading::complete)};
}

}  // namespace korvala_core::soundcheck_targets

namespace veltra_support::record {

template <>
struct Codec<korvala_core::soundcheck_targets::State> {
  static Status read(const Node& node, korvala_core::soundcheck_targets::State& out);
  static nlohmann::ordered_json write(korvala_core::soundcheck_targets::State state);
};

}  // namespace veltra_support::record

namespace korvala_core::soundcheck_targets {

constexpr auto record_fields(veltra_support::record::Tag<Decision>) {
  using veltra_support::record::field;
  using D = Decision;
  return std::tuple{field("state", &D::state),           field("correction_db", &D::correction_db),
                    field("setting_db", &D::setting_db), field("target_db", &D::target_db),
                    field("peak_ceiling_db", &D::peak_ceiling_db), field("measured_db", &D::measured_db),
                    field("reason", &D::reason)};
}

}  // namespace korvala_core::soundcheck_targets
