// One member's personal in-ear mix as the mixer link reads and writes it. Plain value; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include <korvala_core/osc/send.hpp>

namespace korvala_core {

struct Mix {
  std::uint8_t bus = 0;        // left (odd) bus of the monitor pair
  std::uint8_t right_bus = 0;  // right bus of the pair
  double master_db = 0.0;
  bool on = false;
  std::map<std::string, Send> sends;  // "17" to "32"
  bool operator==(const Mix&) const = default;
};

}  // namespace korvala_core
