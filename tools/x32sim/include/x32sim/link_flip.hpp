// A fault of the simulated mixer's stereo-link settings: a link address ("/config/chlink/29-30",
// "/config/auxlink/1-2", "/config/buslink/3-4") that turns over (0 to 1, 1 to 0) right after it
// has answered a given number of queries, as when someone presses a link button on the console
// while the app reads. Registered through the simulator's handler table; thread-safe.
#pragma once

#include <string>

#include <x32sim/simulator.hpp>

namespace x32sim {

// After the `answers`-th answer to a query of `address` the stored link value flips once;
// writes to the address are stored as usual.
void flip_link_after(Simulator& simulator, std::string address, int answers);

}  // namespace x32sim
