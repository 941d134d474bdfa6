// Stereo links of the simulated mixer: a write to a send of an odd bus (level, on) or to an odd
// bus's master fader moves the even bus of a linked pair too, and a write to aux input 7 moves
// aux input 8 while "/config/auxlink/7-8" is 1. Fault knobs freeze or delay the right side or
// let the right master drift. Runs on the simulator's thread under its state lock.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <korvala_core/osc/message.hpp>
#include <veltra_support/clock.hpp>

namespace x32sim {

class Dispatcher;

struct LinkFaults {
  bool right_bus_frozen = false;                 // the right bus (and aux input 8) never follows
  std::chrono::milliseconds right_bus_lag{0};    // the right side follows this much later
  double right_master_offset = 0.0;              // added to the right master position (clamped 0..1)
};

struct LinkState {
  struct Pending {
    veltra_support::Clock::SteadyPoint due;
    std::string address;
    std::vector<korvala_core::osc::Arg> args;
  };
  LinkFaults faults;
  std::vector<Pending> pending;  // lagging right-side changes, applied once due
};

void install_link_handlers(Dispatcher& dispatcher);

}  // namespace x32sim
