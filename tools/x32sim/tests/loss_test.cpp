/*
 * Drops traffic on purpose and checks both ends: what the mixer client gets back, and what the
 * simulator's log and store hold. The loss is first total, then limited to writes, then switched
 * off again.
 */
#include <x32sim/scenario.hpp>
#include <x32sim/simulator.hpp>

#include <korvala_core/osc/x32.hpp>

#include <gtest/gtest.h>
#include <veltra_support/testing/matchers.hpp>

namespace x32sim {
namespace {

using korvala_core::osc::Arg;
using korvala_core::osc::Ipv4;
using korvala_core::osc::X32;

TEST(SimulatorLoss, LostWritesNeverReachTheStoreAndLostAnswersNeverLeave) {
  auto started = Simulator::start();
  ASSERT_TRUE(started.ok());
  auto& sim = **started;
  auto mixer = X32::create(Ipv4::loopback(), sim.port());
  ASSERT_OK(mixer);

  ASSERT_OK(apply_scenario_line(sim, "fault loss-percent 100"));
  // The scenario line takes a percentage, the fault state keeps a ratio: 100 becomes 1.0.
  EXPECT_EQ(sim.faults().loss_ratio, 1.0);
  ASSERT_OK(mixer->write("/ch/17/mix/01/level", {Arg::Float(0.25f)}));
  auto unanswered = mixer->scalar("/ch/17/mix/01/level");
  ASSERT_FALSE(unanswered.ok());
  EXPECT_TRUE(sim.log().empty());

  // Only writes lost: queries are answered, the store keeps its value.
  sim.update_faults([](Faults& f) { f.loss_writes_only = true; });
  const auto before = sim.get("/ch/17/mix/01/level");
  ASSERT_OK(mixer->write("/ch/17/mix/01/level", {Arg::Float(0.125f)}));
  // The query leaves after the write from the same client, so its answer means the simulator is
  // past the write and the store can be compared.
  ASSERT_OK(mixer->scalar("/ch/17/mix/01/level"));
  EXPECT_EQ(sim.get("/ch/17/mix/01/level"), before);

  ASSERT_OK(apply_scenario_line(sim, "fault loss-percent 0"));
  ASSERT_OK(mixer->write("/ch/17/mix/01/level", {Arg::Float(0.125f)}));
  ASSERT_OK(mixer->scalar("/ch/17/mix/01/level"));
  EXPECT_EQ(sim.get("/ch/17/mix/01/level"), std::vector<Arg>{Arg::Float(0.125f)});
  EXPECT_FALSE(apply_scenario_line(sim, "fault loss-percent 101").ok());
}

}  // namespace
}  // namespace x32sim
