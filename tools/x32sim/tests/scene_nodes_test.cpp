#include <x32sim/scenario.hpp>
#include <x32sim/scene_nodes.hpp>
#include <x32sim/simulator.hpp>

#include <korvala_core/osc/x32.hpp>
#include <korvala_core/scenes/backup.hpp>

#include <gtest/gtest.h>
#include <veltra_support/testing/matchers.hpp>

namespace x32sim {
namespace {

using korvala_core::osc::Ipv4;
using korvala_core::osc::X32;

class SceneNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = Simulator::start();
    ASSERT_TRUE(started.ok());
    sim = std::move(*started);
    auto made = X32::create(Ipv4::loopback(), sim->port());
    ASSERT_OK(made);
    mixer = std::make_unique<X32>(std::move(*made));
  }
  std::unique_ptr<Simulator> sim;
  std::unique_ptr<X32> mixer;
};

TEST_F(SceneNodes, EveryManifestNodeHasFactoryValues) {
  std::size_t missing = 0;
  sim->with_state([&](SimState& state) {
    for (const auto& path : korvala_core::scenes::manifest()) missing += !state.store.node(path).has_value();
  });
  EXPECT_EQ(missing, 0u);
  EXPECT_EQ(*mixer->read_scene_node("/ch/07/config"), "/ch/07/config \"Kanaal  07\" 1 YE 07");
  EXPECT_EQ(*mixer->read_scene_node("/config/routing/IN"), "/config/routing/IN AN1-8 AN9-16 CARD17-24 CARD25-32 AUX1-4");
}

TEST_F(SceneNodes, SceneLinesChangeKnownNodesOnly) {
  ASSERT_OK(mixer->write("/", {Arg::Text("ch/01/config   \"A  b\"\t2 RD 1")}));
  ASSERT_OK(mixer->write("/", {Arg::Text("ch/99/config \"x\" 1 RD 1")}));
  ASSERT_OK(mixer->write("/", {Arg::Text("ch/02/config")}));
  EXPECT_EQ(*mixer->read_scene_node("/ch/01/config"), "/ch/01/config \"A  b\" 2 RD 1");
  EXPECT_FAILS_WITH(mixer->read_scene_node("/ch/99/config"),
                    "Geen scène-teruglezing van /ch/99/config; onvolledige back-up wordt niet opgeslagen");
  EXPECT_EQ(*mixer->read_scene_node("/ch/02/config"), "/ch/02/config \"Kanaal  02\" 1 YE 02");
}

TEST_F(SceneNodes, ScenarioFaults) {
  ASSERT_OK(apply_scenario_line(*sim, "fault silent-node /bus/07/eq/3"));
  ASSERT_OK(apply_scenario_line(*sim, "fault diverging-node /ch/05/eq/2"));
  ASSERT_OK(apply_scenario_line(*sim, "fault identity-change-after-nodes 2 4.10"));
  EXPECT_FALSE(apply_scenario_line(*sim, "fault silent-node bus").ok());
  EXPECT_FALSE(apply_scenario_line(*sim, "fault identity-change-after-nodes 0").ok());

  EXPECT_FALSE(mixer->read_scene_node("/bus/07/eq/3").ok());  // two questions: the identity changed
  auto info = mixer->query_until("/info");
  ASSERT_OK(info);
  EXPECT_EQ((*info)[3].text(), "4.10");
  ASSERT_OK(mixer->write("/", {Arg::Text("ch/05/eq/2 PEQ 2k00 +0.00 2.0")}));
  EXPECT_NE(*mixer->read_scene_node("/ch/05/eq/2"), "/ch/05/eq/2 PEQ 2k00 +0.00 2.0");
}

}  // namespace
}  // namespace x32sim
