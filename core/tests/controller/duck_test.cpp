// The listening mode on a connected Controller: the attenuated mixes, switching it on and off
// inside the band-wide operation, and the checked restore refusing a moved send.
#include <gtest/gtest.h>

#include "controller/mix_changes_fixture.hpp"

namespace korvala_core::testing {
namespace {

using nlohmann::json;

using Listening = MixChangeTest;

// All sends start at -10 dB. An empty body lowers by 26 dB to -36, while requests of -60 and -5
// end at -50 and -22, so the lowering is held between 40 and 12 dB. A member's own microphone goes
// up 6 dB to -4 instead.
TEST_F(Listening, PrepareDuckAttenuatesAndRaisesTheOwnMic) {
  for (const auto member : kRoster) put_all(std::string(member), -10.0);
  const std::pair<json, double> cases[] = {
      {json::object(), -36.0}, {json{{"duck_db", -60}}, -50.0}, {json{{"duck_db", -5}}, -22.0}};
  for (const auto& [body, attenuated] : cases) {
    auto prepared = c().prepare_duck(body);
    ASSERT_OK(prepared);
    EXPECT_TRUE(prepared->pending);
    EXPECT_EQ(prepared->source_mode, "live");
    EXPECT_EQ(prepared->source_host, "127.0.0.1");
    EXPECT_EQ(prepared->before, c().data.mixes);
    ASSERT_TRUE(prepared->target);
    // Channel 29 rises in one mix and falls in two others, so the target depends on whose mix it
    // is, not on the channel alone.
    EXPECT_NEAR(prepared->target->at("Vrosk").sends.at("32").level_db, -4.0, 1e-4);
    EXPECT_NEAR(prepared->target->at("Vrosk").sends.at("29").level_db, attenuated, 1e-4);
    EXPECT_NEAR(prepared->target->at("Dirvo-Kast").sends.at("29").level_db, -4.0, 1e-4);
    EXPECT_NEAR(prepared->target->at("Tolvane").sends.at("29").level_db, attenuated, 1e-4);
  }
  // A null duck_db is refused, whereas a missing one selects the default lowering.
  EXPECT_FAILS_WITH(c().prepare_duck(json{{"duck_db", nullptr}}), "Luisterstand moet een eindig getal zijn");
  EXPECT_FALSE(c().data.duck);
}

// The role is checked before band_listening: Velko gets the role text while the band-wide
// operation is still off too. Once that is on, active must be a real boolean, and switching off
// needs a stored duck.
TEST_F(Listening, OnlyBeheerInsideTheBandWideOperation) {
  EXPECT_FAILS_WITH(c().duck("Velko", json{{"active", true}}), "Deze actie is alleen voor beheer");
  EXPECT_FAILS_WITH(c().duck("admin", json{{"active", true}}),
                    "Live groepsluisterstand wacht op afstemming tussen de zelfstandige apps");
  c().band_listening = true;
  EXPECT_FAILS_WITH(c().duck("admin", json{{"active", "aan"}}), "Luisterstand verwacht aan/uit");
  EXPECT_FAILS_WITH(c().duck("admin", json{{"active", false}}), "Luisterstand is niet actief");
  EXPECT_FALSE(c().data.duck);
}

TEST_F(Listening, OnAndOffWriteAndRestoreTheMixes) {
  for (const auto member : kRoster) put_all(std::string(member), -10.0);
  c().band_listening = true;
  auto on = c().duck("admin", json{{"active", true}});
  ASSERT_OK(on);
  EXPECT_EQ(*on, json({{"active", true}, {"simulated", false}}));
  expect_level_on_sim("Velko", "25", -36.0);
  expect_level_on_sim("Velko", "30", -4.0);
  ASSERT_TRUE(c().data.duck);
  EXPECT_FALSE(c().data.duck->pending);
  EXPECT_EQ(file_json()["duck"]["pending"], false);
  // While a duck is stored a second switch-on is refused, so the recovery point taken at -10 dB is
  // not replaced by a later one.
  EXPECT_FAILS_WITH(c().duck("admin", json{{"active", true}}), "Zet eerst de groepsluisterstand uit");

  auto off = c().duck("admin", json{{"active", false}});
  ASSERT_OK(off);
  EXPECT_EQ(*off, json({{"active", false}, {"simulated", false}}));
  expect_level_on_sim("Velko", "25", -10.0);
  expect_level_on_sim("Velko", "30", -10.0);
  EXPECT_FALSE(c().data.duck);
  // Indexing the parsed copy yields null both for a stored null and for an absent key, so either
  // form passes.
  EXPECT_TRUE(file_json()["duck"].is_null());
  EXPECT_NEAR(c().data.mixes.at("Vrosk").sends.at("32").level_db, -10.0, 1e-4);
}

// The mixer holds pan 34 as the 32-bit position 0.67, which reads back as 34.0000033.
TEST_F(Listening, OffStoresThePansAsEvenWholeNumbers) {
  ASSERT_OK(c().change_selected("Velko", json{{"channel", 25}, {"patch", {{"pan", 34}}}}, false));
  c().band_listening = true;
  ASSERT_OK(c().duck("admin", json{{"active", true}}));
  ASSERT_OK(c().duck("admin", json{{"active", false}}));
  // Compared exactly and not with EXPECT_NEAR, because a raw read-back of 34.0000033 has to fail
  // here.
  EXPECT_EQ(file_json()["mixes"]["Velko"]["sends"]["25"]["pan"], 34.0);
  EXPECT_EQ(c().data.mixes.at("Velko").sends.at("25").pan, 34.0);
}

TEST_F(Listening, OffStopsAtAMovedSendAndKeepsTheRecoveryPoint) {
  for (const auto member : kRoster) put_all(std::string(member), -10.0);
  c().band_listening = true;
  ASSERT_OK(c().duck("admin", json{{"active", true}}));
  // Listening mode left this send at -36 dB; at -50 it no longer matches the recovery point. The
  // log is emptied next, so the check for zero level writes covers the refused restore alone.
  put_levels("Velko", {{"25", -50.0}});
  sim->clear_log();

  EXPECT_FAILS_WITH(c().duck("admin", json{{"active", false}}),
                    "Herstel gestopt: Velko CH 25 wijkt af van het herstelpunt");
  EXPECT_TRUE(level_writes().empty());
  ASSERT_TRUE(c().data.duck);
  EXPECT_TRUE(c().data.duck->pending);
  EXPECT_EQ(file_json()["duck"]["pending"], true);
  EXPECT_EQ(c().x32, nullptr);
  EXPECT_EQ(c().live_error, "Herstel gestopt: Velko CH 25 wijkt af van het herstelpunt. Het herstelpunt is bewaard.");
}

}  // namespace
}  // namespace korvala_core::testing
