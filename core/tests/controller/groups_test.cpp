// Group moves on a connected Controller: the 0.5 dB steps, the level mode, the range limits
// and the refusals, checked on the simulated mixer.
#include <gtest/gtest.h>

#include "controller/mix_changes_fixture.hpp"

namespace korvala_core::testing {
namespace {

using nlohmann::json;

using GroupMove = MixChangeTest;

// The members of the Drums group as the cases below expect them; channel 25 lies outside it.
const std::vector<std::string> kDrums{"17", "18", "19", "20", "21", "22", "23", "24"};

// Steps round to the nearest 0.5 dB with ties away from zero: 1.2 gives 1.0, 1.25 gives 1.5, and
// 7.0 is cut to 3.0. A silent channel stays at -90, so a group move never brings it into the mix.
TEST_F(GroupMove, StepsAreHalfDecibelsUpToThreeForEveryActiveChannel) {
  const std::vector<std::pair<double, double>> steps{{1.2, 1.0}, {1.25, 1.5}, {7.0, 3.0}};
  for (const auto& [requested, applied] : steps) {
    // Resets the mix in every round, so the steps do not add up from one case to the next.
    put_all("Tolvane", -90.0);
    std::map<std::string, double> levels;
    for (const auto& channel : kDrums) levels[channel] = -10.0;
    levels["18"] = -90.0;  // silent: not moved
    put_levels("Tolvane", levels);

    auto answer = c().group("Tolvane", json{{"group", "Drums"}, {"delta_db", requested}});
    ASSERT_OK(answer);
    EXPECT_EQ((*answer)["changed"], true);
    EXPECT_NEAR((*answer)["delta_db"].get<double>(), applied, 1e-4);
    EXPECT_EQ((*answer)["verified"], true);
    EXPECT_EQ((*answer)["simulated"], false);
    for (const auto& channel : kDrums) {
      const double expected = channel == "18" ? -90.0 : -10.0 + applied;
      expect_level_on_sim("Tolvane", channel, expected);
      EXPECT_NEAR(c().data.mixes.at("Tolvane").sends.at(channel).level_db, expected, 1e-4) << channel;
    }
    expect_level_on_sim("Tolvane", "25", -90.0);  // another group stays
  }
  // Each group call leaves one undo entry, not one per moved channel.
  EXPECT_EQ(c().undo.size(), 3u);
  EXPECT_NEAR(file_json()["mixes"]["Tolvane"]["sends"]["17"]["level_db"].get<double>(), -7.0, 1e-4);
}

// The loudest channel, 18 at -3 dB, has to land on -5, which gives a step of -2. The other audible
// channels take the same step and keep their balance: -10 becomes -12 and -20 becomes -22.
TEST_F(GroupMove, LevelModeBringsTheLoudestToTheLevel) {
  put_all("Velko", -90.0);
  put_levels("Velko", {{"17", -10.0}, {"18", -3.0}, {"19", -20.0}});
  auto answer = c().group("Velko", json{{"group", "Drums"}, {"level_db", -5}});
  ASSERT_OK(answer);
  EXPECT_NEAR((*answer)["delta_db"].get<double>(), -2.0, 1e-4);
  expect_level_on_sim("Velko", "17", -12.0);
  expect_level_on_sim("Velko", "18", -5.0);
  expect_level_on_sim("Velko", "19", -22.0);
  expect_level_on_sim("Velko", "20", -90.0);
}

// One channel at its limit shortens the step for the whole group. Channel 29 at 9 dB has 1 dB left
// below the top of 10, so channel 30 also rises by just 1.
TEST_F(GroupMove, StepsStopAtTheTopAndAboveSilence) {
  put_all("Zeft", -90.0);
  put_levels("Zeft", {{"29", 9.0}, {"30", -10.0}});
  auto up = c().group("Zeft", json{{"group", "Zang"}, {"delta_db", 3}});
  ASSERT_OK(up);
  EXPECT_NEAR((*up)["delta_db"].get<double>(), 1.0, 1e-4);
  expect_level_on_sim("Zeft", "29", 10.0);
  expect_level_on_sim("Zeft", "30", -9.0);

  // -87 dB is a fader step of the mixer; the quietest channel stops 0.5 dB above silence.
  put_levels("Zeft", {{"29", -10.0}, {"30", -87.0}});
  // From -87 a full step would reach -90, the level treated as silent, and later group moves would
  // then skip that channel. Stopping at -89.5 leaves a step of -2.5 for both.
  auto down = c().group("Zeft", json{{"group", "Zang"}, {"delta_db", -3}});
  ASSERT_OK(down);
  EXPECT_NEAR((*down)["delta_db"].get<double>(), -2.5, 1e-4);
  expect_level_on_sim("Zeft", "29", -12.5);
}

TEST_F(GroupMove, AllSilentChangesNothing) {
  put_all("Vrosk", -90.0);
  sim->clear_log();
  const auto undo_before = c().undo.size();
  auto answer = c().group("Vrosk", json{{"group", "Drums"}, {"delta_db", 2}});
  ASSERT_OK(answer);
  // The whole object is compared, so an answer without a change must not carry a verified field.
  EXPECT_EQ(*answer, json::parse(R"({"changed": false, "delta_db": 0, "simulated": false})"));
  EXPECT_TRUE(level_writes().empty());
  EXPECT_EQ(c().undo.size(), undo_before);
}

TEST_F(GroupMove, RefusalsComeWithTheirTexts) {
  // Unlike a single send, a group level out of range is refused and not clamped. A null level_db
  // next to delta_db still counts as giving both, and a body with neither is treated as a step
  // without a number. FX is a known group without channels set, while Strijkers is unknown.
  const std::pair<json, const char*> refused[] = {
      {json{{"group", "FX"}, {"delta_db", 1}}, "Deze groep is nog niet ingesteld"},
      {json{{"group", "Drums"}, {"level_db", 11}}, "Groepsniveau buiten bereik"},
      {json{{"group", "Drums"}, {"level_db", -90.5}}, "Groepsniveau buiten bereik"},
      {json{{"group", "Drums"}, {"level_db", nullptr}, {"delta_db", 1}}, "Kies een groepsniveau of een stap"},
      {json{{"group", "Strijkers"}, {"delta_db", 1}}, "Onbekende groep"},
      {json{{"group", 3}, {"delta_db", 1}}, "Groep moet tekst zijn"},
      {json{{"group", "Drums"}}, "Groepsstap moet een eindig getal zijn"},
      {json{{"group", "Drums"}, {"level_db", "-5"}}, "Groepsniveau moet een eindig getal zijn"},
  };
  sim->clear_log();
  for (const auto& [body, text] : refused) {
    SCOPED_TRACE(body.dump());
    EXPECT_FAILS_WITH(c().group("Dirvo-Kast", body), text);
  }
  // Every refusal must come before the first level write, since a partly moved group would lose
  // its balance.
  EXPECT_TRUE(level_writes().empty());
  EXPECT_TRUE(c().undo.empty());
}

TEST_F(GroupMove, AStoredDuckRefusesTheMove) {
  // Even a duck that is fully applied, with pending false, blocks group moves.
  c().data.duck = Duck{c().data.mixes, c().data.mixes, false, "127.0.0.1", "live"};
  EXPECT_FAILS_WITH(c().group("Tolvane", json{{"group", "Drums"}, {"delta_db", 1}}),
                    "Zet eerst de groepsluisterstand uit");
}

}  // namespace
}  // namespace korvala_core::testing
