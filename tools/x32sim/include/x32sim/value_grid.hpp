// How the simulated console keeps a value it is sent: every parameter on the console's own grid,
// clamped to its range and held as a 32-bit float or integer, so a client reads back what a real
// mixer would hold rather than an exact echo of its write. Send levels have 161 steps, faders
// 1024, pans 101 (steps of 2 from -100 to +100), channel trims and head-amplifier gains 145
// (0.25 dB from -18 to +18, 0.5 dB from -12 to +60); switches, enumerations and channel sources
// (0 to 64) are whole numbers.
// Addresses without a grid (names, identity texts) are kept as written. Pure; any thread.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include <korvala_core/osc/message.hpp>

namespace x32sim {

struct ValueGrid {
  enum class Kind {
    kPosition,  // a Float from 0 to 1 in `steps` equal steps (steps - 1 intervals)
    kWhole,     // an Int from 0 to `top`
  };
  Kind kind = Kind::kPosition;
  int steps = 0;  // kPosition
  int top = 0;    // kWhole
};

inline constexpr ValueGrid kSendLevelGrid{ValueGrid::Kind::kPosition, 161, 0};
inline constexpr ValueGrid kFaderGrid{ValueGrid::Kind::kPosition, 1024, 0};
inline constexpr ValueGrid kPanGrid{ValueGrid::Kind::kPosition, 101, 0};
inline constexpr ValueGrid kSwitchGrid{ValueGrid::Kind::kWhole, 0, 1};
inline constexpr ValueGrid kColorGrid{ValueGrid::Kind::kWhole, 0, 15};
inline constexpr ValueGrid kTrimGrid{ValueGrid::Kind::kPosition, 145, 0};
inline constexpr ValueGrid kGainGrid{ValueGrid::Kind::kPosition, 145, 0};
inline constexpr ValueGrid kSourceGrid{ValueGrid::Kind::kWhole, 0, 64};

// The grid of the parameter at `address`, or none for a value kept as written.
std::optional<ValueGrid> grid_of(std::string_view address);

// What the console stores for a write of `args` to `address`, or none when it ignores the write.
// On a grid only one finite number is taken: a Float is clamped and rounded to the nearest step
// (halves up), and an Int written to a position counts as that position; a Float written to a
// whole-number parameter is rounded to the nearest whole number. Anything else (a text, a blob,
// not-a-number, more than one argument) leaves the parameter as it was.
std::optional<std::vector<korvala_core::osc::Arg>> stored_value(std::string_view address,
                                                                const std::vector<korvala_core::osc::Arg>& args);

}  // namespace x32sim
