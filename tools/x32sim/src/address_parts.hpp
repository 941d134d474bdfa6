// The slash-separated parts of an OSC address, for the simulator's handlers that tell
// parameters by their address: "/ch/17/mix/05/level" gives ch, 17, mix, 05, level.
#pragma once

#include <string_view>
#include <vector>

namespace x32sim {

std::vector<std::string_view> address_parts(std::string_view address);

}  // namespace x32sim
