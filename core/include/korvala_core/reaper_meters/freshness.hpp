// The recording script's input-meter packet ("veltra-reaper-input-levels-1") turned into the
// meters the app shows, refused unless it is live, well formed, newer than the last packet of
// the same script run and at most 2 s old. Used under the Controller lock only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <veltra_support/clock.hpp>

namespace korvala_core::reaper_meters {

struct Freshness {
  std::string instance;
  std::optional<veltra_support::Clock::SteadyPoint> received;
  std::uint64_t sequence = 0;

  // The meters object: accepted, or {"available": false, "reason", ...}; never an error.
  nlohmann::json view(const nlohmann::json& packet, bool connected, veltra_support::Clock::SteadyPoint now);
};

}  // namespace korvala_core::reaper_meters
