// Identity checks of an "/info" answer and, beside them, the monitor-mix subscription reads.
// Pure functions unless they take a client; the thread that owns the client calls them.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <korvala_core/mix.hpp>
#include <korvala_core/osc/message.hpp>

namespace korvala_core::osc {
class X32;
}

namespace korvala_core::osc::subscriptions {

// At least four arguments with a Text model (third) and firmware (fourth); a supported model;
// firmware "major.minor" or "major.minor.patch" of at least 1.14.
Status validate_identity(const std::vector<Arg>& info);

// "/ch/**/mix/{bb}/{field}": the subscription pattern of one field of bus `bus`.
std::string pattern(unsigned bus, std::string_view field);

// The 16 values of a push's arguments: exactly one 68-byte blob whose little-endian size word is
// 68, then 16 little-endian values (floats from 0 to 1; for "on" integers 0 or 1). Nothing when
// anything is off.
std::optional<std::array<double, 16>> push_values(std::string_view field, const std::vector<Arg>& args);

// A send from its three raw values: level position, pan position, on as 0 or 1.
Result<Send> send_of_positions(const std::array<double, 3>& positions);

// A member's mix on the pair of `mix.bus`, from that pair's own subscription: the sends from its
// cache when fresh (pushes under 1.5 s old), else from its reading when that is newer than
// every push and under 1.5 s old (under 2 s while the read budget has no room), else from that
// reading brought up to date by the sends' node lines (what differs read again value by value),
// else read directly; the master as read or written in the last 3 s, else read. Subscribes,
// renews (every 3 s) and resubscribes each pair as needed, and lets go of pairs not read for
// more than 5 s. An unconnected client reads directly.
Result<Mix> read_monitor_mix(X32& x32, const Mix& mix);

}  // namespace korvala_core::osc::subscriptions
