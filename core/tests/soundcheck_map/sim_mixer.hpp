// The simulated mixer on loopback with a stage set-up for input-map reads: a full X32 (32 local
// head amplifiers) whose channels 17 to 32 come from the local inputs 17 to 32. Test code only.
#pragma once

#include <memory>

#include <korvala_core/osc/x32.hpp>
#include <veltra_support/clock.hpp>
#include <x32sim/input_map.hpp>
#include <x32sim/simulator.hpp>

namespace soundcheck_tests {

inline constexpr const char* kLocalRouting = "AN1-8 AN9-16 AN17-24 AN25-32 AUX1-4";

inline std::unique_ptr<x32sim::Simulator> stage_sim(const std::string& model = "X32") {
  x32sim::Options options;
  options.identity.model = model;
  options.identity.name = model + "-0A-1B-2C";
  auto started = x32sim::Simulator::start(options);
  if (!started.ok()) return nullptr;
  x32sim::set_routing(**started, kLocalRouting);
  return std::move(*started);
}

inline korvala_core::osc::X32 client_of(const x32sim::Simulator& sim,
                                        std::shared_ptr<veltra_support::Clock> clock = veltra_support::system_clock()) {
  return std::move(korvala_core::osc::X32::create(korvala_core::osc::Ipv4::loopback(), sim.port(), std::move(clock)))
      .value();
}

}  // namespace soundcheck_tests
