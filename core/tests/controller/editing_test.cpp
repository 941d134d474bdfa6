/*
 * Drives sends, master levels, whole-band writes and the undo list on a connected Controller,
 * calling its methods directly. Results are compared across the answer, the band data in memory,
 * mixes.json and the writes the simulator received. A change passes the common checks, then goes
 * to the mixer, is read back, is saved, and only after that can be undone. Requests refused for
 * their values leave the link up; a failed stage check, an unconfirmed write or a failed save
 * drops it and leaves the reason in live_error.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include <korvala_core/controller.hpp>
#include <korvala_core/osc/x32.hpp>

#include "controller/live_fixture.hpp"

namespace korvala_core::testing {
namespace {

using nlohmann::json;

class Editing : public LiveTest {
 protected:
  // The order matters: the levels must be on the mixer before connecting reads them, the save
  // gives later comparisons a file to read, and clearing the log last keeps the connection's own
  // traffic out of the write checks.
  void SetUp() override {
    LiveTest::SetUp();
    sim->set("/ch/17/mix/05/level", {osc::Arg::Float(0.75f)});  // 0 dB on both buses of the pair
    sim->set("/ch/17/mix/06/level", {osc::Arg::Float(0.75f)});
    ASSERT_OK(connect("admin"));
    ASSERT_OK(c().save());
    sim->clear_log();
  }

  // The unsigned channel cannot carry 17.0, "17" or -17, so cases about the JSON type or sign of
  // the channel call change_selected themselves. The final false asks for all three fields of the
  // send to be written.
  veltra_support::Result<json> send(json patch, unsigned channel = 17) {
    return c().change_selected("Velko", json{{"channel", channel}, {"patch", std::move(patch)}}, false);
  }

  // Keeps only writes to channel addresses, so other traffic that carries arguments does not
  // disturb the counts.
  std::vector<std::string> send_writes() const {
    std::vector<std::string> out;
    for (const auto& line : writes()) {
      if (line.rfind("/ch/", 0) == 0) out.push_back(line);
    }
    return out;
  }
};

// A pan of 3 becomes 4, which the mixer holds as (4 + 100) / 200 = 0.52. Level and on are written
// along with it at their current values, and only to the left bus 05; the linked right bus has to
// follow by itself.
TEST_F(Editing, PanStepWritesAllThreeFieldsAndStoresTheReadBack) {
  // Taken from the simulator before the change, so the level write can be shown to repeat the
  // position already there.
  const double live_position = *sim->get("/ch/17/mix/05/level")->at(0).number();
  auto answer = send({{"pan", 3}});
  ASSERT_OK(answer);
  EXPECT_EQ((*answer)["verified"], true);
  EXPECT_EQ((*answer)["simulated"], false);
  EXPECT_EQ((*answer)["mix"]["sends"]["17"]["pan"], 4.0);
  const auto lines = send_writes();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "/ch/17/mix/05/level ,f " + osc::Arg::Float(static_cast<float>(live_position)).text());
  EXPECT_EQ(lines[1], "/ch/17/mix/05/pan ,f 0.52");
  EXPECT_EQ(lines[2], "/ch/17/mix/05/on ,i 1");
  EXPECT_EQ(file_json()["mixes"]["Velko"]["sends"]["17"]["pan"], 4.0);
  EXPECT_EQ(c().data.mixes.at("Velko").sends.at("17").pan, 4.0);
}

TEST_F(Editing, PanIsStoredAsAnEvenWholeNumber) {
  // Half the pan is rounded with ties away from zero and then doubled: 5 gives 2.5, then 3, then
  // 6, and -1 gives -0.5, then -1, then -2. Rounding ties to even would turn these two into 4 and
  // 0. Values beyond 100 on either side are clamped.
  const std::pair<double, double> cases[] = {{3, 4}, {-1, -2}, {0.9, 0}, {250, 100}, {-250, -100}, {5, 6}};
  for (const auto& [asked, stored] : cases) {
    auto answer = send({{"pan", asked}});
    ASSERT_OK(answer);
    EXPECT_EQ((*answer)["mix"]["sends"]["17"]["pan"], stored) << asked;
    EXPECT_EQ(file_json()["mixes"]["Velko"]["sends"]["17"]["pan"], stored) << asked;
  }
}

// The data folder's flush fails after "mixes.json" was replaced: the change is saved, so the
// band data in memory, the file and the answer all hold it and the link stays up.
TEST_F(Editing, AFolderFlushFailingAfterTheSaveKeepsTheChange) {
  // The lambda limits the failing flush to this one call; it ends before the answer and the file
  // are examined.
  auto answer = [&] {
    veltra_testing::FailingFolderFlush failing;
    return send({{"pan", 34}});
  }();
  ASSERT_OK(answer);
  EXPECT_EQ((*answer)["mix"]["sends"]["17"]["pan"], 34.0);
  EXPECT_EQ(c().data.mixes.at("Velko").sends.at("17").pan, 34.0);
  EXPECT_EQ(file_json()["mixes"]["Velko"]["sends"]["17"]["pan"], 34.0);
  EXPECT_NE(c().x32, nullptr);
  EXPECT_FALSE(c().live_error);
}

// An absolute level outside the range is clamped, 25 becoming 10, but a step beyond 3 dB is
// refused outright. A step of exactly 3 is still accepted and takes -20 to -17.
TEST_F(Editing, LevelsAreClampedAndStepsLimited) {
  auto top = send({{"level_db", 25}});
  ASSERT_OK(top);
  EXPECT_EQ((*top)["mix"]["sends"]["17"]["level_db"], 10.0);
  ASSERT_OK(send({{"level_db", -20}}));
  auto step = send({{"delta_db", 3}});
  ASSERT_OK(step);
  EXPECT_NEAR((*step)["mix"]["sends"]["17"]["level_db"].get<double>(), -17.0, 0.3);
  EXPECT_FAILS_WITH(send({{"delta_db", 3.01}}), "Niveaustap buiten bereik");
  EXPECT_FAILS_WITH(send({{"delta_db", -3.01}}), "Niveaustap buiten bereik");
}

// Values are not converted: a channel must be a JSON integer, on a boolean, and pan and levels
// real numbers, so 17.0, 1, "3", null and true are refused in those places. A patch that is empty,
// has an unknown key, is an array or mixes level_db with delta_db is refused as a whole.
TEST_F(Editing, RefusedRequestsWriteNothing) {
  const json file_before = file_json();
  const char* channel_text = "Alleen kanalen 17–32 zijn beschikbaar";
  EXPECT_FAILS_WITH(c().change_selected("Velko", json{{"channel", 17.0}, {"patch", {{"pan", 2}}}}, false),
                    channel_text);
  EXPECT_FAILS_WITH(send({{"pan", 2}}, 16), channel_text);
  EXPECT_FAILS_WITH(send({{"pan", 2}}, 33), channel_text);
  EXPECT_FAILS_WITH(c().change_selected("Velko", json{{"channel", "17"}, {"patch", {{"pan", 2}}}}, false),
                    channel_text);
  EXPECT_FAILS_WITH(c().change_selected("Velko", json{{"channel", -17}, {"patch", {{"pan", 2}}}}, false),
                    channel_text);
  EXPECT_FAILS_WITH(send({{"level_db", 0}, {"delta_db", 1}}), "Mixparameter ongeldig");
  EXPECT_FAILS_WITH(send(json::object()), "Mixparameter ongeldig");
  EXPECT_FAILS_WITH(send({{"mute", true}}), "Mixparameter ongeldig");
  EXPECT_FAILS_WITH(send(json::array()), "Mixparameter ongeldig");
  EXPECT_FAILS_WITH(send({{"on", 1}}), "Aan/uit moet een boolean zijn");
  EXPECT_FAILS_WITH(send({{"pan", "3"}}), "Pan moet een eindig getal zijn");
  EXPECT_FAILS_WITH(send({{"level_db", nullptr}}), "Niveau moet een eindig getal zijn");
  EXPECT_FAILS_WITH(send({{"delta_db", true}}), "Niveaustap moet een eindig getal zijn");
  EXPECT_TRUE(send_writes().empty());
  EXPECT_EQ(file_json(), file_before);
  EXPECT_TRUE(c().undo.empty());
  // A bad request is the caller's error and says nothing about the mixer, so the link survives it.
  EXPECT_TRUE(c().x32);
}

// With the last argument true a single field goes out, against the three writes of an ordinary
// send; level and pan are not rewritten.
TEST_F(Editing, OnlyChangedWritesJustTheGivenField) {
  ASSERT_OK(c().change_selected("Velko", json{{"channel", 18}, {"patch", {{"on", false}}}}, true));
  const auto lines = send_writes();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "/ch/18/mix/05/on ,i 0");
}

TEST_F(Editing, MasterLevelsAndItsErrors) {
  EXPECT_FAILS_WITH(c().master("admin", json::object()), "Mastervolume moet een eindig getal zijn");
  EXPECT_FAILS_WITH(c().master("admin", json{{"db", 0}, {"delta_db", 1}}), "Kies een niveau of een stap");
  EXPECT_FAILS_WITH(c().master("admin", json{{"delta_db", 3.5}}), "Masterstap buiten bereik");
  auto low = c().master("admin", json{{"target_member", "Velko"}, {"db", -120}});
  ASSERT_OK(low);
  EXPECT_EQ((*low)["mix"]["master_db"], -90.0);
  EXPECT_EQ(file_json()["mixes"]["Velko"]["master_db"], -90.0);
  // The three refused calls left no entry, and the one that succeeded is filed under the target
  // member, not under admin who made the change.
  ASSERT_EQ(c().undo.size(), 1u);
  EXPECT_EQ(c().undo.back().member, "Velko");
}

TEST_F(Editing, FrozenRightBusBlocksTheLinkAndStoresNothing) {
  const json file_before = file_json();
  // Writes go to the left bus and the right one follows through the link. Freezing the right bus
  // makes the pair differ on read-back, so the change cannot be confirmed.
  sim->with_state([](x32sim::SimState& s) { s.links.faults.right_bus_frozen = true; });
  EXPECT_FAILS_WITH(send({{"delta_db", -2}}),
                    "Kanaalsend onbevestigd; wijziging gestopt, lees de mixer opnieuw uit: "
                    "Gekoppelde kanaalsends wijken af");
  EXPECT_FALSE(c().x32);
  EXPECT_EQ(c().live_error,
            "Verbinding geblokkeerd: Kanaalsend onbevestigd; wijziging gestopt, lees de mixer opnieuw uit: "
            "Gekoppelde kanaalsends wijken af. Verbind opnieuw voor actuele standen.");
  // How far the change got on the mixer is unknown at this point, so neither the file nor the undo
  // list may claim it.
  EXPECT_EQ(file_json(), file_before);
  EXPECT_TRUE(c().undo.empty());
  EXPECT_FALSE(c().soundcheck.in_foreground());
  EXPECT_FAILS_WITH(send({{"pan", 20}}),
                    "Verbind eerst met de mixer. Bediening staat uit zolang er geen gecontroleerde verbinding is.");
}

TEST_F(Editing, FailedSaveKeepsThePreviousMixAndBlocks) {
  const std::string file_before = veltra_testing::read_file(data_file());
  const Mix mix_before = c().data.mixes.at("Velko");
  // A folder with this name makes the save fail after the mixer has already taken the new pan. The
  // mixer and the file then disagree, which is why the link is blocked.
  std::filesystem::create_directory(dir.path() / "mixes.tmp");
  auto answer = send({{"pan", 20}});
  ASSERT_FALSE(answer.ok());
  EXPECT_FALSE(answer.error().empty());
  EXPECT_EQ(veltra_testing::read_file(data_file()), file_before);
  EXPECT_FALSE(c().x32);
  EXPECT_EQ(c().live_error,
            "Verbinding geblokkeerd: Mix gewijzigd, maar bewaren is mislukt. Verbind opnieuw voor actuele standen.");
  EXPECT_TRUE(c().undo.empty());
  // The stored mix is the one re-read just before the change, not the changed one.
  EXPECT_EQ(c().data.mixes.at("Velko").sends.at("17").pan, mix_before.sends.at("17").pan);
}

TEST_F(Editing, FailedStageCheckDropsTheLinkLikeABlock) {
  const std::string id = c().connection_id;
  // Set by hand so that the reset further down is visible; the changed routing then fails the
  // check before any send is written.
  c().iem.verified = true;
  sim->set("/config/routing/routswitch", {osc::Arg::Float(0.5f)});
  auto answer = send({{"pan", 2}});
  ASSERT_FALSE(answer.ok());
  EXPECT_FALSE(c().x32);
  EXPECT_EQ(answer.error(), "Actieve ingangsrouting niet bevestigd");
  EXPECT_EQ(c().live_error, answer.error());  // the plain text, without the reconnect sentence
  EXPECT_NE(c().connection_id, id);
  EXPECT_FALSE(c().iem.verified);
  EXPECT_FALSE(c().soundcheck.in_foreground());
  EXPECT_TRUE(send_writes().empty());
}

TEST_F(Editing, CommonChecksComeBeforeTheMixer) {
  c().confirm_pending = true;
  EXPECT_FAILS_WITH(send({{"pan", 2}}), "Bevestig eerst verbinding/herstel");
  c().confirm_pending = false;
  c().data.duck = Duck{};
  EXPECT_FAILS_WITH(send({{"pan", 2}}), "Zet eerst de groepsluisterstand uit");
  EXPECT_FAILS_WITH(c().master("admin", json{{"db", 0}}), "Zet eerst de groepsluisterstand uit");
  // The duck is still set here, yet the lock's text comes back: the band lock is tested before the
  // duck.
  c().data.band_lock = global::Lock{};
  EXPECT_FAILS_WITH(send({{"pan", 2}}), "Gezamenlijke luisterstand: bediening vergrendeld tot beheer herstelt");
  EXPECT_TRUE(send_writes().empty());
}

// Channel 99 in Tolvane's mix stops the group write. The mixes in memory return to their old
// values, while the error warns that part of the change may have reached the mixer, so the link is
// dropped and the duck is marked pending for recovery.
TEST_F(Editing, ApplyAllFailingOnTheSecondPutsEverythingBack) {
  const Mixes before = c().data.mixes;
  c().data.duck = Duck{};
  Mixes wanted;
  for (const char* name : {"Dirvo-Kast", "Tolvane", "Velko"}) {
    wanted[name] = before.at(name);
    wanted[name].sends["17"].level_db = -30.0;
  }
  wanted["Tolvane"].sends["99"] = Send{};
  auto applied = c().apply_all(wanted);
  ASSERT_FALSE(applied.ok());
  EXPECT_EQ(applied.error(), "Groepswijziging gestopt; een deel kan gewijzigd zijn: Ongeldig kanaal in mix: 99");
  EXPECT_EQ(c().data.mixes, before);
  EXPECT_FALSE(c().x32);
  ASSERT_TRUE(c().data.duck);
  EXPECT_TRUE(c().data.duck->pending);
}

// Entries i = 0 to 30 alternate between two members, 16 and 15 each. One shared limit of 30 drops
// only i = 0, leaving -1 at the front and -30 at the back; a limit per member would have kept all
// 31.
TEST_F(Editing, UndoListKeepsTheLastThirtyForAllMembers) {
  for (int i = 0; i < 31; ++i) {
    Mix mix = c().data.mixes.at("Velko");
    mix.master_db = -i;
    c().remember(i % 2 ? "Velko" : "Zeft", mix);
  }
  ASSERT_EQ(c().undo.size(), 30u);
  EXPECT_EQ(c().undo.front().mix.master_db, -1.0);
  EXPECT_EQ(c().undo.back().mix.master_db, -30.0);
  EXPECT_EQ(c().undo.back().song, c().data.song);
}

TEST_F(Editing, WithoutMixerNothingIsReadOrStored) {
  c().x32.reset();
  const Mixes before = c().data.mixes;
  // Reading without a mixer counts as success and leaves the mixes alone, whereas a change without
  // one is refused.
  EXPECT_OK(c().sync_read("Velko", false));
  EXPECT_EQ(c().data.mixes, before);
  EXPECT_FAILS_WITH(send({{"pan", 2}}),
                    "Verbind eerst met de mixer. Bediening staat uit zolang er geen gecontroleerde verbinding is.");
  EXPECT_EQ(c().result(before.at("Velko"))["simulated"], true);
}

}  // namespace
}  // namespace korvala_core::testing
