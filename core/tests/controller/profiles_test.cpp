// Mix profiles on a connected Controller: save, compare with the mixer's resolution, load with
// its undo entry, and the refusals.
#include <gtest/gtest.h>

#include "controller/mix_changes_fixture.hpp"

namespace korvala_core::testing {
namespace {

using nlohmann::json;

using Profiles = MixChangeTest;

// Expected when the request names a song other than the current one; the last test wants this text
// from save, compare and load alike.
constexpr const char* kStale = "Het nummer is inmiddels gewijzigd. Controleer de titel en probeer opnieuw.";

TEST_F(Profiles, SaveThenCompareFindsNoDifference) {
  put_all("Tolvane", -20.0);
  auto saved = c().profile("Tolvane", "profile/save", json{{"slot", "A"}, {"song", "Soundcheck"}});
  ASSERT_OK(saved);
  EXPECT_EQ(*saved, json({{"saved", true}, {"slot", "A"}, {"song", "Soundcheck"}, {"member", "Tolvane"}}));
  EXPECT_EQ(c().active("Tolvane"), "A");
  EXPECT_EQ(file_json()["active_profiles"]["Soundcheck"]["Tolvane"], "A");

  auto compared = c().profile("Tolvane", "profile/compare", json{{"slot", "A"}});
  ASSERT_OK(compared);
  EXPECT_EQ(*compared, json({{"differences", json::array()}, {"master_db", 0}, {"song", "Soundcheck"}, {"slot", "A"}}));
  // Saving and comparing leave the live mix as it is, so neither adds an undo entry. Loading does,
  // as the later tests show.
  EXPECT_TRUE(c().undo.empty());
}

TEST_F(Profiles, ComparisonReportsPanDifferencesOfTwoNotOne) {
  put_all("Velko", -20.0);
  ASSERT_OK(c().profile("Velko", "profile/save", json{{"slot", "B"}}));
  // A reference into the controller's own data: the edits below change the saved profile in memory
  // while the live mix stays put, so compare has exactly these deviations to judge.
  auto& saved = c().data.profiles["Soundcheck"]["Velko"]["B"];
  const double pan_17 = saved.sends["17"].pan;
  saved.sends["17"].pan = pan_17 + 1.0;
  // Of the three altered sends only this one may be reported. A pan 1 off on channel 17 and a
  // level 0.02 dB off on channel 19 count as equal; a pan 2 off does not.
  saved.sends["18"].pan += 2.0;
  saved.sends["19"].level_db = -20.02;
  saved.master_db -= 1.5;
  auto compared = c().profile("Velko", "profile/compare", json{{"slot", "B"}});
  ASSERT_OK(compared);
  ASSERT_EQ((*compared)["differences"].size(), 1u);
  const auto& record = (*compared)["differences"][0];
  // Differences are live minus saved: the saved pan went up by 2, which gives -2, and the saved
  // master went down by 1.5, which gives +1.5 below. The on value is taken from the record itself,
  // so this checks that on and saved_on agree, whichever value they have.
  EXPECT_EQ(record, json({{"channel", 18}, {"name", "Snare"}, {"level_db", 0.0}, {"pan", -2}, {"on", record["on"]},
                          {"saved_on", record["on"]}}));
  EXPECT_NEAR((*compared)["master_db"].get<double>(), 1.5, 1e-9);
}

TEST_F(Profiles, LoadThenUndoBringsBackTheMixAndTheSlot) {
  put_all("Zeft", -20.0);
  ASSERT_OK(c().profile("Zeft", "profile/save", json{{"slot", "B"}}));  // B holds -20
  put_all("Zeft", -10.0);
  ASSERT_OK(c().profile("Zeft", "profile/save", json{{"slot", "A"}}));  // A holds -10, active A
  // A copy and not a reference, because the load replaces the mix that undo has to bring back.
  const Mix before_load = c().data.mixes.at("Zeft");

  auto loaded = c().profile("Zeft", "profile/load", json{{"slot", "B"}});
  ASSERT_OK(loaded);
  EXPECT_EQ((*loaded)["slot"], "B");
  EXPECT_EQ((*loaded)["verified"], true);
  expect_level_on_sim("Zeft", "25", -20.0);
  EXPECT_EQ(c().active("Zeft"), "B");
  ASSERT_EQ(c().undo.size(), 1u);
  // The undo entry carries the slot that was active before the load, so undo can return to slot A
  // as well as to -10 dB.
  EXPECT_EQ(c().undo.back().slot, "A");

  auto undone = c().undo_member("Zeft");
  ASSERT_OK(undone);
  expect_level_on_sim("Zeft", "25", -10.0);
  EXPECT_NEAR(c().data.mixes.at("Zeft").sends.at("25").level_db, before_load.sends.at("25").level_db, 1e-4);
  EXPECT_EQ(c().active("Zeft"), "A");
}

TEST_F(Profiles, ALoadThatFailsOnTheMasterAfterTheSendsBlocksTheLinkAndKeepsTheMix) {
  put_all("Zeft", -20.0);
  ASSERT_OK(c().profile("Zeft", "profile/save", json{{"slot", "B"}}));
  put_all("Zeft", -10.0);
  const json file_before = file_json()["mixes"]["Zeft"];
  // The right master of Zeft's pair (11-12) drifts from the left one after every write.
  sim->with_state([](x32sim::SimState& state) { state.links.faults.right_master_offset = 0.01; });

  // The fault puts the right fader 0.01 of its travel higher. Near 0 dB the fader scale runs at 40
  // dB per unit of travel, so that is 0.4 dB: -0.01 on the left gives 0.39 on the right.
  const std::string message =
      "Mixwijziging onderbroken; een deel kan gewijzigd zijn: Master onbevestigd; wijziging gestopt, lees de mixer "
      "opnieuw uit: Stereomasters wijken af: links -0.01 dB, rechts 0.39 dB";
  EXPECT_FAILS_WITH(c().profile("Zeft", "profile/load", json{{"slot", "B"}}), message);
  expect_level_on_sim("Zeft", "32", -20.0);  // the sends did reach the mixer
  // The mixer now holds the profile's sends while the controller still has the old mix. Dropping
  // the connection forces a fresh read before anything else is changed.
  EXPECT_FALSE(c().x32);
  EXPECT_EQ(c().live_error, "Verbinding geblokkeerd: " + message + ". Verbind opnieuw voor actuele standen.");
  // Nothing of the profile is stored: the mix as read before the write, the file as it was.
  EXPECT_NEAR(c().data.mixes.at("Zeft").sends.at("32").level_db, -10.0, 1e-4);
  EXPECT_EQ(file_json()["mixes"]["Zeft"], file_before);
  EXPECT_TRUE(c().undo.empty());
}

TEST_F(Profiles, AWebProfileLoadsOnlyWhenValidAndIsSavedInItsSlot) {
  Mix web = c().data.mixes.at("Vrosk");
  for (auto& [channel, send] : web.sends) send.level_db = -30.0;
  const json snapshot = json::parse(*veltra_support::record::write_text(web));
  // The snapshot is valid here, so the refusal comes from the path: a comparison does not take
  // one.
  EXPECT_FAILS_WITH(c().profile("Vrosk", "profile/compare", json{{"slot", "A"}, {"snapshot", snapshot}}),
                    "Een webprofiel kan alleen bewust worden geladen");
  EXPECT_FAILS_WITH(c().profile("Vrosk", "profile/load", json{{"slot", "A"}, {"snapshot", json{{"bus", 1}}}}),
                    "Webprofiel ongeldig");
  // Well-formed, but for buses 1 and 2 instead of Vrosk's pair, so it passes the format check and
  // fails on the bus comparison.
  json other_bus = snapshot;
  other_bus["bus"] = 1;
  other_bus["right_bus"] = 2;
  EXPECT_FAILS_WITH(c().profile("Vrosk", "profile/load", json{{"slot", "A"}, {"snapshot", other_bus}}),
                    "Monitorbussen of kanalen komen niet overeen");

  auto loaded = c().profile("Vrosk", "profile/load", json{{"slot", "A"}, {"snapshot", snapshot}});
  ASSERT_OK(loaded);
  expect_level_on_sim("Vrosk", "31", -30.0);
  EXPECT_EQ(c().data.profiles["Soundcheck"]["Vrosk"]["A"], web);
  EXPECT_EQ(c().active("Vrosk"), "A");
  // No slot was active before this load, so the entry has none to return to. The refused requests
  // above therefore set no slot either.
  EXPECT_EQ(c().undo.back().slot, std::nullopt);
}

TEST_F(Profiles, RefusalsComeWithTheirTexts) {
  // A null song is refused like a wrong one, whereas the other tests may leave the song out. Slot
  // names are case-sensitive, and a missing slot gets the same text as a number.
  const std::pair<json, const char*> refused[] = {
      {json{{"slot", "A"}, {"song", "Ander nummer"}}, kStale},
      {json{{"slot", "A"}, {"song", nullptr}}, kStale},
      {json{{"slot", "a"}}, "Profielslot moet A of B zijn"},
      {json{{"slot", "C"}}, "Profielslot moet A of B zijn"},
      {json{{"slot", 1}}, "Profielslot moet tekst zijn"},
      {json::object(), "Profielslot moet tekst zijn"},
  };
  for (const auto& path : {"profile/save", "profile/compare", "profile/load"}) {
    for (const auto& [body, text] : refused) {
      SCOPED_TRACE(body.dump());
      EXPECT_FAILS_WITH(c().profile("Dirvo-Kast", path, body), text);
    }
  }
  EXPECT_FAILS_WITH(c().profile("Dirvo-Kast", "profile/compare", json{{"slot", "B"}}), "Dit profiel is nog niet opgeslagen");
  EXPECT_FAILS_WITH(c().profile("Dirvo-Kast", "profile/load", json{{"slot", "B"}}), "Dit profiel is nog niet opgeslagen");
  // Neither the refused saves nor the lookups of the unsaved slot B may leave an entry behind, not
  // even an empty one.
  EXPECT_TRUE(c().data.profiles.empty());
}

}  // namespace
}  // namespace korvala_core::testing
