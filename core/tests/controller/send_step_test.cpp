// The "+" and "−" of a channel strip through the app API ("mix/send" with a step) against the
// simulated mixer: the mixer keeps a send on a grid of 1/160 of the travel, where one position
// is 3 dB below -60 dB, so a step always moves the send at least one position its way.
#include <gtest/gtest.h>

#include <korvala_core/osc/message.hpp>

#include "controller/namespace_fixture.hpp"

namespace korvala_core::testing {
namespace {

using nlohmann::json;

using SendSteps = NamespaceTest;

TEST_F(SendSteps, AStepMovesTheSendAtLeastOnePositionOfTheMixersGrid) {
  KORVALA_IN_NAMESPACE();
  struct Case {
    int from;  // positions of 1/160 on both buses of Velko's pair
    double step_db;
    int to;
    double level_db;
  };
  const Case cases[] = {
      {0, 1, 1, -87},     // from -∞ the first position above it
      {5, 1, 6, -72},     // -75 dB
      {5, -1, 4, -78},
      {1, -1, 0, -90},
      {0, -1, 0, -90},    // nothing below -∞
      {0, 3, 1, -87},
      {30, 1, 31, -39},   // -40 dB: one position is 1 dB
      {120, 1, 124, 1},   // 0 dB: a position is a quarter dB, the step stays 1 dB
      {160, 1, 160, 10},  // nothing above +10 dB
  };
  for (const auto& [from, step_db, to, level_db] : cases) {
    for (const char* bus : {"05", "06"}) {
      sim->set(std::string("/ch/17/mix/") + bus + "/level", {osc::Arg::Float(static_cast<float>(from / 160.0))});
    }
    ASSERT_OK(connect());
    auto answer = call("mix/send", json{{"channel", 17}, {"patch", {{"delta_db", step_db}}}}, "Velko");
    ASSERT_OK(answer);
    const std::string label = std::to_string(from) + " " + std::to_string(step_db);
    for (const char* bus : {"05", "06"}) {
      EXPECT_NEAR(*sim->get(std::string("/ch/17/mix/") + bus + "/level")->at(0).number(), to / 160.0, 1e-6) << label;
    }
    EXPECT_NEAR((*answer)["mix"]["sends"]["17"]["level_db"].get<double>(), level_db, 1e-4) << label;
  }
}

}  // namespace
}  // namespace korvala_core::testing
