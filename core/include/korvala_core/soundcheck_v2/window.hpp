// Judging one measuring window of an advice-round step: each channel's reading from the
// full-rate meter frames, its target and control, the decision per control, the crosstalk
// check, and what the round records and does next (the runtime applies it). Pure functions, run
// on the ticking thread under the core lock; they never touch the mixer.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include <korvala_core/soundcheck_stats/stats.hpp>
#include <korvala_core/soundcheck_targets/settings.hpp>
#include <korvala_core/soundcheck_v2/config.hpp>
#include <korvala_core/soundcheck_v2/permit.hpp>
#include <korvala_core/soundcheck_v2/setting.hpp>
#include <korvala_core/soundcheck_v2/snapshot.hpp>

namespace korvala_core::soundcheck_v2 {

inline constexpr std::size_t kMeterChannels = 40;  // inputs 1-32, then aux inputs 1-8
using Levels = std::array<double, kMeterChannels>;

// What the judgement reads of one full-rate meter frame.
struct Frame {
  Levels levels_db{};           // dBFS, never below -120
  std::uint64_t elapsed_ms = 0;  // since the meter worker started
};

// One channel (1-40) over the frames from start_ms to end_ms inclusive.
soundcheck_targets::Reading measure(std::span<const Frame> frames, std::uint8_t channel, soundcheck_stats::Kind kind,
                                    std::uint64_t start_ms, std::uint64_t end_ms, double noise_db);

// The noise floor of every meter channel after a silence phase: the median of the frames from
// 1000 ms on, -120 without any.
Levels noise_floors(std::span<const Frame> frames);

// Everything a window's judgement depends on; every pointer is set (the round measures, so its
// step, snapshot and noise floors exist).
struct WindowInput {
  std::span<const Frame> frames;
  const Levels* noise = nullptr;
  std::uint64_t step_index = 0;
  const Step* step = nullptr;
  const soundcheck_targets::Settings* settings = nullptr;
  std::string_view profile;
  TrimMode mode = TrimMode::kAdvice;
  const ModelPermit* permit = nullptr;
  const Snapshot* snapshot = nullptr;
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
};

enum class Next {
  kStore,    // store the run; the next window may follow
  kAdvance,  // go on to the next step
  kPause,    // pause the round with the message
};

struct Judgement {
  Next next = Next::kPause;
  std::string message;                    // the runtime's message, or the reason of the pause
  std::optional<nlohmann::json> advice;   // the entry to append; none when nothing is recorded
  std::map<std::string, nlohmann::json> results;  // by channel number text: {"state", "text"}
};

Judgement judge_window(const WindowInput& input);

inline constexpr const char* kMeasureOnlyResult = "Ander model of geen passende basis: alleen meten, geen gainadvies";
inline constexpr const char* kMeasureOnlyMessage =
    "Geen passende modelbasis gekozen: alleen meten en tonen, geen gainadvies. Kies bewust een passende basis "
    "of Nieuwe basis voor dit model.";

}  // namespace korvala_core::soundcheck_v2
