// The status lights (internet route and the mixer's USB recorder). Nothing cached and no
// internet check running at construction; reading them is not built yet.
#pragma once

#include <optional>

#include <nlohmann/json.hpp>
#include <veltra_support/clock.hpp>

namespace korvala_core::status_lights {

struct Lights {
  std::optional<nlohmann::json> internet;
  std::optional<nlohmann::json> usb;
  std::optional<veltra_support::Clock::SteadyPoint> usb_read_at;
  bool internet_check_running = false;

  // Forgets the cached lights (falling asleep).
  void reset() { *this = Lights{}; }
};

}  // namespace korvala_core::status_lights
