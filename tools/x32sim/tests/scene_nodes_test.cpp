/*
 * Checks that scene node texts and single parameters are two views of one store. Scene lines go in
 * as a text written to "/", and come back through node reads or through queries of the parameters
 * behind their words. The cases cover factory texts, spacing and quoting, unknown nodes,
 * unreadable words and the faults that disturb node reads. Each test gets its own simulator and
 * client from the shared fixture, so changes do not carry over.
 */
#include <x32sim/scenario.hpp>
#include <x32sim/scene_nodes.hpp>
#include <x32sim/simulator.hpp>

#include <korvala_core/mix.hpp>
#include <korvala_core/osc/x32.hpp>
#include <korvala_core/scenes/backup.hpp>

#include <gtest/gtest.h>

#include "sim_client.hpp"
#include <veltra_support/testing/matchers.hpp>

namespace x32sim {
namespace {

using korvala_core::osc::Ipv4;
using korvala_core::osc::X32;

class SceneNodes : public SimClient {};

TEST_F(SceneNodes, EveryManifestNodeHasFactoryValues) {
  std::size_t missing = 0;
  sim->with_state([&](SimState& state) {
    // Counts the gaps instead of expecting inside the loop, so a failure gives one number.
    for (const auto& path : korvala_core::scenes::manifest()) missing += !state.store.node(path).has_value();
  });
  EXPECT_EQ(missing, 0u);
  EXPECT_EQ(*mixer->read_scene_node("/ch/07/config"), "/ch/07/config \"Kanaal  07\" 1 YE 07");
  EXPECT_EQ(*mixer->read_scene_node("/config/routing/IN"), "/config/routing/IN AN1-8 AN9-16 CARD17-24 CARD25-32 AUX1-4");
}

TEST_F(SceneNodes, SceneLinesChangeKnownNodesOnly) {
  // Runs of spaces and tabs between words count as one separator, but the two spaces inside the
  // quotes belong to the name and must survive.
  ASSERT_OK(mixer->write("/", {Arg::Text("ch/01/config   \"A  b\"\t2 RD 1")}));
  // An unknown node is not created by writing to it, and a line with a path but no values leaves
  // its node as it was.
  ASSERT_OK(mixer->write("/", {Arg::Text("ch/99/config \"x\" 1 RD 1")}));
  ASSERT_OK(mixer->write("/", {Arg::Text("ch/02/config")}));
  EXPECT_EQ(*mixer->read_scene_node("/ch/01/config"), "/ch/01/config \"A  b\" 2 RD 1");
  EXPECT_FAILS_WITH(mixer->read_scene_node("/ch/99/config"),
                    "Geen scène-teruglezing van /ch/99/config; onvolledige back-up wordt niet opgeslagen");
  EXPECT_EQ(*mixer->read_scene_node("/ch/02/config"), "/ch/02/config \"Kanaal  02\" 1 YE 02");
}

// One store, as on a console: a scene line moves the parameters behind its words, and a write
// of such a parameter shows in the node's text.
TEST_F(SceneNodes, SceneLinesMoveTheirParametersAndParameterWritesShowInTheNodes) {
  ASSERT_OK(mixer->write("/", {Arg::Text("ch/17/mix/05 ON -10.0 +0 EQ-> 0")}));
  auto send = mixer->get_send(17, 5);
  ASSERT_OK(send);
  EXPECT_EQ(*send, (korvala_core::Send{-10.0, 0.0, true}));
  auto level = mixer->scalar("/ch/17/mix/05/level");
  ASSERT_OK(level);
  EXPECT_EQ(*korvala_core::osc::level_to_db(*level), -10.0);

  ASSERT_OK(mixer->write("/ch/17/mix/05/level", {Arg::Float(0.75f)}));
  ASSERT_OK(mixer->write("/ch/17/mix/05/on", {Arg::Int(0)}));
  ASSERT_OK(mixer->write("/ch/17/mix/05/pan", {Arg::Float(0.25f)}));
  // Pan 0.25 lies halfway between the left end and the centre, so it reads -50. The last two words
  // were not written and keep what the scene line gave them.
  EXPECT_EQ(*mixer->read_scene_node("/ch/17/mix/05"), "/ch/17/mix/05 OFF +0.0 -50 EQ-> 0");

  // A strip's switch and fader; words that do not read as values leave their parameter alone.
  ASSERT_OK(mixer->write("/", {Arg::Text("bus/05/mix OFF -oo ON +0 OFF -oo")}));
  EXPECT_EQ(*mixer->scalar("/bus/05/mix/on"), 0.0);
  EXPECT_EQ(*mixer->scalar("/bus/05/mix/fader"), 0.0);
  ASSERT_OK(mixer->write("/", {Arg::Text("ch/18/mix/05 hoog laag")}));
  // A send that was never set reads as -90 dB, centred and on, so neither word has moved it.
  EXPECT_EQ(*mixer->get_send(18, 5), (korvala_core::Send{-90.0, 0.0, true}));
  ASSERT_OK(mixer->write("/bus/05/mix/fader", {Arg::Float(0.5f)}));
  EXPECT_EQ(*mixer->read_scene_node("/bus/05/mix"), "/bus/05/mix OFF -10.0 ON +0 OFF -oo");
}

TEST_F(SceneNodes, ScenarioFaults) {
  ASSERT_OK(apply_scenario_line(*sim, "fault silent-node /bus/07/eq/3"));
  ASSERT_OK(apply_scenario_line(*sim, "fault diverging-node /ch/05/eq/2"));
  // Counts node questions, including those left without an answer: after the second, the firmware
  // reads 4.10.
  ASSERT_OK(apply_scenario_line(*sim, "fault identity-change-after-nodes 2 4.10"));
  EXPECT_FALSE(apply_scenario_line(*sim, "fault silent-node bus").ok());
  EXPECT_FALSE(apply_scenario_line(*sim, "fault identity-change-after-nodes 0").ok());

  EXPECT_FALSE(mixer->read_scene_node("/bus/07/eq/3").ok());  // two questions: the identity changed
  auto info = mixer->query_until("/info");
  ASSERT_OK(info);
  EXPECT_EQ((*info)[3].text(), "4.10");
  ASSERT_OK(mixer->write("/", {Arg::Text("ch/05/eq/2 PEQ 2k00 +0.00 2.0")}));
  // The text read back must differ from the line just written, although the write itself went
  // through.
  EXPECT_NE(*mixer->read_scene_node("/ch/05/eq/2"), "/ch/05/eq/2 PEQ 2k00 +0.00 2.0");
}

}  // namespace
}  // namespace x32sim
