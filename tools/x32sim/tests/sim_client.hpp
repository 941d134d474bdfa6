// A fixture with the simulated mixer on loopback and a mixer client talking to it. Test code only.
#pragma once

#include <memory>

#include <gtest/gtest.h>

#include <korvala_core/osc/x32.hpp>
#include <veltra_support/testing/matchers.hpp>
#include <x32sim/simulator.hpp>

namespace x32sim {

class SimClient : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = Simulator::start();
    ASSERT_TRUE(started.ok());
    sim = std::move(*started);
    auto made = korvala_core::osc::X32::create(korvala_core::osc::Ipv4::loopback(), sim->port());
    ASSERT_OK(made);
    mixer = std::make_unique<korvala_core::osc::X32>(std::move(*made));
  }
  std::unique_ptr<Simulator> sim;
  std::unique_ptr<korvala_core::osc::X32> mixer;
};

}  // namespace x32sim
