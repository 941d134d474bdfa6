// Shared pieces of the advice-round tests: valid steps, an input snapshot with stage channels on
// their own trims or headamps, and meter frames at a steady level per channel.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <korvala_core/soundcheck_v2/snapshot.hpp>
#include <korvala_core/soundcheck_v2/window.hpp>

namespace korvala_core::testing {

inline soundcheck_v2::Step v2_step(std::vector<std::uint8_t> channels, std::string player = "Tolvane",
                                   soundcheck_stats::Kind kind = soundcheck_stats::Kind::kContinu,
                                   bool optional = false) {
  return {.channels = std::move(channels),
          .name = "Bron",
          .player = std::move(player),
          .kind = kind,
          .instruction = "Speel alleen deze bron",
          .optional = optional};
}

// Channels 17-32 with verified scales, trim +2.0 and no headamp; aux 33-40 with trim 0.0.
inline soundcheck_v2::Snapshot v2_snapshot(std::string model = "X32", std::string firmware = "4.06") {
  soundcheck_v2::Snapshot snapshot;
  snapshot.main.model = std::move(model);
  snapshot.main.firmware = std::move(firmware);
  snapshot.main.routing = "AN1-8 AN9-16 AN17-24 AN25-32";
  for (std::uint8_t channel = 1; channel <= 32; ++channel) {
    soundcheck_map::Channel c;
    c.source = channel;
    c.input = "AN17-24";
    c.trim_db = 2.0;
    c.scale_verified = true;
    snapshot.main.channels[channel] = c;
  }
  for (std::uint8_t channel = 33; channel <= 40; ++channel) {
    snapshot.aux[channel] = soundcheck_v2::Aux{0.0, "/auxin/0" + std::to_string(channel - 32) + "/config \"\" 55 YE 0", true};
  }
  return snapshot;
}

// Frames every 40 ms from 0 to `end_ms`, every channel at `rest_db` except those in `levels`.
inline std::vector<soundcheck_v2::Frame> steady_frames(std::uint64_t end_ms, double rest_db,
                                                       const std::vector<std::pair<std::uint8_t, double>>& levels) {
  std::vector<soundcheck_v2::Frame> frames;
  for (std::uint64_t at = 0; at <= end_ms; at += 40) {
    soundcheck_v2::Frame frame;
    frame.levels_db.fill(rest_db);
    for (const auto& [channel, level] : levels) frame.levels_db[channel - 1u] = level;
    frame.elapsed_ms = at;
    frames.push_back(frame);
  }
  return frames;
}

}  // namespace korvala_core::testing
