// What other subsystems read of the advice round's default configuration: its measuring steps
// (the input channels and who plays them) and its target settings. Plain values; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <korvala_core/soundcheck_targets/settings.hpp>

namespace korvala_core::soundcheck_v2 {

struct Step {
  std::vector<std::uint8_t> channels;
  std::string player;  // a member name, or empty
};

struct Config {
  soundcheck_targets::Settings settings;
  std::vector<Step> steps;
};

}  // namespace korvala_core::soundcheck_v2
