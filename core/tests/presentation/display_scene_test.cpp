/*
 * Checks which channel and bus labels Controller::display_scene puts in its JSON, first with no
 * mixer labels stored, then with labels written straight into the controller's data. Each test
 * gets a fresh controller on a path inside its own temporary directory. Strips are looked up by
 * number, so the checks don't depend on array order.
 */
#include <gtest/gtest.h>

#include <korvala_core/controller.hpp>
#include <veltra_support/testing/matchers.hpp>

namespace {

using korvala_core::Controller;

// Returns a reference into the scene, so the caller must keep the scene in a named variable; a
// temporary passed here would leave it dangling.
const nlohmann::json& channel(const nlohmann::json& scene, int number) {
  for (const auto& element : scene["channels"]) {
    if (element["channel"] == number) return element;
  }
  throw std::runtime_error("no channel");
}

const nlohmann::json& bus(const nlohmann::json& scene, int left) {
  for (const auto& element : scene["buses"]) {
    if (element["left"] == left) return element;
  }
  throw std::runtime_error("no bus");
}

class DisplayScene : public ::testing::Test {
 protected:
  DisplayScene() : controller(std::move(Controller::create(dir.path() / "mixes.json").value())) {}
  // Declared before the controller because members are built in this order: the directory must
  // exist when the constructor asks for its path, and it outlives the controller on destruction.
  veltra_testing::TempDir dir;
  Controller controller;
};

TEST_F(DisplayScene, BuiltInLabelsStandInWhereNoneWasRead) {
  const auto scene = controller.display_scene();
  EXPECT_EQ(scene["name"], "veltra_onstage_config_master.scn");
  EXPECT_EQ(scene["routing_mode"], "REC");
  EXPECT_EQ(scene["aux_outputs"]["5"], "8 POST OFF");
  const auto& vocal = channel(scene, 25);
  EXPECT_EQ(vocal["name"], "Vocal Zeft");
  EXPECT_EQ(vocal["display_name"], "Vocal Zeft");
  EXPECT_EQ(vocal["color"], 10);
  const auto& tolvane = bus(scene, 1);
  EXPECT_EQ(tolvane["name"], "Tolvane");
  EXPECT_EQ(tolvane["display_name"], "Tolvane");
  EXPECT_EQ(tolvane["color"], 7);
  EXPECT_EQ(tolvane["right_name"], "Tolvane");
  EXPECT_FALSE(tolvane.contains("right_color"));
  // The configuration itself stays as built in.
  EXPECT_EQ(controller.config().at("channels").at(8).at("display_name"), "Zeft 1");
  EXPECT_FALSE(controller.config().at("channels").at(8).contains("color"));
}

TEST_F(DisplayScene, StoredLabelsWinAndBlankNamesShowTheNumber) {
  // A name of only spaces counts as blank: name keeps the spaces, while display_name falls back to
  // "CH 25".
  controller.data.mixer_labels.channels[25] = {"   ", 4};
  controller.data.mixer_labels.buses[3] = {"", 6};
  // Bus 4 has no element of its own here; it is the right half of the pair whose left is 3, so its
  // label appears as right_name and right_color.
  controller.data.mixer_labels.buses[4] = {"Kast R", 12};
  const auto scene = controller.display_scene();
  const auto& vocal = channel(scene, 25);
  EXPECT_EQ(vocal["name"], "   ");
  EXPECT_EQ(vocal["display_name"], "CH 25");
  EXPECT_EQ(vocal["color"], 4);
  const auto& kast = bus(scene, 3);
  EXPECT_EQ(kast["member"], "Dirvo-Kast");
  EXPECT_EQ(kast["name"], "");
  EXPECT_EQ(kast["display_name"], "Bus 3");
  EXPECT_EQ(kast["color"], 6);
  EXPECT_EQ(kast["right_name"], "Kast R");
  EXPECT_EQ(kast["right_color"], 12);
  const auto& tolvane = bus(scene, 1);
  // Labels stored for buses 3 and 4 leave this pair on its built-in names, and right_color is left
  // out rather than set to null.
  EXPECT_EQ(tolvane["right_name"], "Tolvane");
  EXPECT_FALSE(tolvane.contains("right_color"));
}

}  // namespace
