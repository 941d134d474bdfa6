/*
 * Reads the simulated mixer's output routing and identity through a client, then lets scenario
 * faults alter the mixer behind that client's back. The faults are armed by scenario lines and set
 * off by ordinary client writes. Their effects are read straight from the simulator, after waiting
 * for its log to show that the writes were handled.
 */
#include <x32sim/outputs.hpp>
#include <x32sim/scenario.hpp>
#include <x32sim/simulator.hpp>

#include <korvala_core/osc/x32.hpp>

#include <gtest/gtest.h>
#include <veltra_support/testing/matchers.hpp>

namespace x32sim {
namespace {

using korvala_core::osc::Ipv4;
using korvala_core::osc::X32;

TEST(SimOutputs, TheBandsWiringAndTheIdentity) {
  auto sim = std::move(*Simulator::start());
  const std::pair<const char*, int> routes[] = {
      {"/outputs/main/01/src", 4}, {"/outputs/main/02/src", 5}, {"/outputs/main/03/src", 6},
      {"/outputs/main/04/src", 7}, {"/outputs/aux/01/src", 12}, {"/outputs/aux/02/src", 13},
      {"/outputs/aux/03/src", 14}, {"/outputs/aux/04/src", 15}, {"/outputs/aux/05/src", 8},
      {"/outputs/aux/06/src", 9},  {"/outputs/aux/04/pos", 8},  {"/outputs/aux/04/invert", 0},
      {"/config/routing/OUT/1-4", 20}, {"/config/routing/OUT/5-8", 20}};
  auto mixer = X32::create(Ipv4::loopback(), sim->port());
  ASSERT_OK(mixer);
  for (const auto& [address, value] : routes) {
    auto read = mixer->query_until(address);
    ASSERT_OK(read);
    EXPECT_EQ(*read, std::vector<Arg>{Arg::Int(value)}) << address;
  }
  EXPECT_EQ(*mixer->query_until("/xinfo"), (std::vector<Arg>{Arg::Text("127.0.0.1"), Arg::Text("X32RACK-0A-1B-2C"),
                                                             Arg::Text("X32RACK"), Arg::Text("4.06")}));
  // The fields go in as model, firmware and name, while /xinfo answers address, name, model and
  // firmware. The change takes effect on the running simulator, without a restart.
  sim->set_identity(Identity{"M32C", "4.10", "M32C-00-11-22", ""});
  EXPECT_EQ(*mixer->query_until("/xinfo"), (std::vector<Arg>{Arg::Text("127.0.0.1"), Arg::Text("M32C-00-11-22"),
                                                             Arg::Text("M32C"), Arg::Text("4.10")}));
}

TEST(SimOutputs, ChangesBehindTheClientsBack) {
  auto sim = std::move(*Simulator::start());
  // The first address is the trigger, the second is the one that changes, and 20 is the value it
  // gets.
  ASSERT_OK(apply_scenario_line(*sim, "fault change-after-write /outputs/aux/03/src /outputs/aux/04/src 20"));
  ASSERT_OK(apply_scenario_line(*sim, "fault hold /auxin/08/mix/11/level"));
  EXPECT_FAILS_WITH(apply_scenario_line(*sim, "fault change-after-write /a /b x"),
                    "fault change-after-write needs a whole number");
  EXPECT_FAILS_WITH(apply_scenario_line(*sim, "fault hold /no/such/value"), "fault hold: unknown address /no/such/value");
  auto mixer = X32::create(Ipv4::loopback(), sim->port());
  ASSERT_OK(mixer);
  // Aux input 08 would otherwise follow 07, so its level is noted before the write to 07 and must
  // be the same afterwards.
  const auto held = *sim->get("/auxin/08/mix/11/level");
  ASSERT_OK(mixer->write("/outputs/aux/03/src", {Arg::Int(8)}));
  ASSERT_OK(mixer->write("/auxin/07/mix/11/level", {Arg::Float(0.5f)}));
  sim->wait_for_log(2, std::chrono::seconds(2));
  EXPECT_EQ(sim->get("/outputs/aux/03/src"), std::vector<Arg>{Arg::Int(8)});
  EXPECT_EQ(sim->get("/outputs/aux/04/src"), std::vector<Arg>{Arg::Int(20)});
  EXPECT_EQ(sim->get("/auxin/07/mix/11/level"), std::vector<Arg>{Arg::Float(0.5f)});
  EXPECT_EQ(sim->get("/auxin/08/mix/11/level"), held);

  // Once only: a second write to the trigger changes nothing more.
  sim->set("/outputs/aux/04/src", {Arg::Int(15)});
  ASSERT_OK(mixer->write("/outputs/aux/03/src", {Arg::Int(14)}));
  // The log count runs on through the test: two writes before, this is the third.
  sim->wait_for_log(3, std::chrono::seconds(2));
  EXPECT_EQ(sim->get("/outputs/aux/04/src"), std::vector<Arg>{Arg::Int(15)});

  ASSERT_OK(apply_scenario_line(*sim, "fault silent-after-write /outputs/aux/04/src"));
  ASSERT_OK(mixer->write("/outputs/aux/04/src", {Arg::Int(9)}));
  sim->wait_for_log(4, std::chrono::seconds(2));
  // The flag is read directly, which avoids waiting for a query to time out.
  EXPECT_TRUE(sim->faults().silent);
}

}  // namespace
}  // namespace x32sim
