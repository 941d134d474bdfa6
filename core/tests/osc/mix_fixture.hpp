// A simulated mixer and a client sharing one manual clock, so the 300 ms verification, the
// 20 ms passes and the subscription windows run without waiting. Queries are logged at exactly
// the client's send time: the client is blocked on the answer while the simulator logs it.
#pragma once

#include <korvala_core/mix.hpp>
#include <korvala_core/osc/x32.hpp>

#include <gtest/gtest.h>
#include <veltra_support/testing/matchers.hpp>
#include <x32sim/simulator.hpp>

#include <chrono>
#include <memory>

#include "osc/sim_fixture.hpp"

namespace korvala_core::osc::testing {

// A mix on the pair `bus`, `bus` + 1 with every send of channels 17 to 32 at `level_db`,
// centred, on.
inline Mix mix_on(std::uint8_t bus, double level_db = -10.0) {
  Mix mix;
  mix.bus = bus;
  mix.right_bus = static_cast<std::uint8_t>(bus + 1);
  mix.master_db = 0.0;
  mix.on = true;
  for (int channel = 17; channel <= 32; ++channel) mix.sends[std::to_string(channel)] = Send{level_db, 0.0, true};
  return mix;
}

class MixTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock = std::make_shared<veltra_support::ManualClock>();
    x32sim::Options options;
    options.clock = clock;
    auto started = x32sim::Simulator::start(options);
    ASSERT_TRUE(started.ok()) << started.error().message;
    sim = std::move(*started);
    auto made = X32::create(Ipv4::loopback(), sim->port(), clock);
    ASSERT_TRUE(made.ok()) << made.error().message;
    x32 = std::make_unique<X32>(std::move(*made));
  }

  // Log entries with their arguments, as "address" or "address ,f 0.5" for writes.
  std::vector<std::string> writes() const { return korvala_core::osc::testing::sim_writes(*sim); }

  static double ms_between(const x32sim::LogEntry& a, const x32sim::LogEntry& b) {
    return std::chrono::duration<double, std::milli>(b.at - a.at).count();
  }

  static Mix mix_on(std::uint8_t bus, double level_db = -10.0) { return testing::mix_on(bus, level_db); }

  std::shared_ptr<veltra_support::ManualClock> clock;
  std::unique_ptr<x32sim::Simulator> sim;
  std::unique_ptr<X32> x32;
};

}  // namespace korvala_core::osc::testing
