// The advice round's configuration: target settings and the measuring steps, with their JSON
// forms (the compact text of "settings.json") and the check of a step list. Plain values and
// pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <korvala_core/soundcheck_stats/stats.hpp>
#include <korvala_core/soundcheck_targets/settings.hpp>
#include <veltra_support/record.hpp>
#include <veltra_support/result.hpp>

namespace korvala_core::soundcheck_v2 {

struct Step {
  std::vector<std::uint8_t> channels;  // 17-32 input channels, 33-40 aux inputs 1-8
  std::string name;
  std::string player;  // a roster name, or empty for a test source
  soundcheck_stats::Kind kind = soundcheck_stats::Kind::kContinu;
  std::string instruction;
  bool optional = false;  // a step without signal is passed over instead of failing
  bool operator==(const Step&) const = default;
};

struct Config {
  soundcheck_targets::Settings settings;
  std::vector<Step> steps;
  bool operator==(const Config&) const = default;
};

inline constexpr std::size_t kMaxSteps = 24;

// Nothing when the steps form a round's measuring plan, else "Kies 1 tot 24 meetstappen" or
// "Controleer kanalen, speler en instructie van elke V2-stap".
veltra_support::Status validate_steps(const std::vector<Step>& steps);

// The compact JSON text, keys in field order (the bytes of "settings.json").
std::string to_text(const Config& config);

constexpr auto record_fields(veltra_support::record::Tag<Step>) {
  using veltra_support::record::field;
  return std::tuple{field("channels", &Step::channels), field("name", &Step::name),
                    field("player", &Step::player),     field("kind", &Step::kind),
                    field("instruction", &Step::instruction), field("optional", &Step::optional)};
}
constexpr veltra_support::record::RecordOptions record_options(veltra_support::record::Tag<Step>) {
  return {.deny_unknown = true, .exact_array = true, .name = "Step"};
}

constexpr auto record_fields(veltra_support::record::Tag<Config>) {
  using veltra_support::record::field;
  return std::tuple{field("settings", &Config::settings), field("steps", &Config::steps)};
}
constexpr veltra_support::record::RecordOptions record_options(veltra_support::record::Tag<Config>) {
  return {.deny_unknown = true, .exact_array = true, .name = "Config"};
}

}  // namespace korvala_core::soundcheck_v2
