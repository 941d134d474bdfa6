/*
 * Connects a controller to a simulated mixer and checks which buses it reads, what it clears and
 * which error text it keeps. The simulator's log shows what went over the wire, and the
 * controller's own fields show the outcome. The tests plant old state or change the simulator
 * first, since a check on a field that was empty from the start would prove nothing. The last test
 * runs a table of ways to lose the link: for each it builds a full live state, drops the link and
 * checks the same fields.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <korvala_core/controller.hpp>
#include <korvala_core/global/lock.hpp>
#include <korvala_core/osc/x32.hpp>
#include <nlohmann/json.hpp>

#include "controller/live_fixture.hpp"

namespace korvala_core::testing {
namespace {

using nlohmann::json;
using Connection = LiveTest;

TEST_F(Connection, BeheerReadsAllFiveMixesInRosterOrderThenTheLabels) {
  // The undo entry and the old error are there for connect to clear; the checks further down would
  // otherwise hold without any clearing.
  c().undo.push_back(Undo{"Velko", c().data.song, std::nullopt, c().data.mixes.at("Velko")});
  c().live_error = "oud";
  // Velko's mix is read from bus 05, so this position must come back as the level of send 17 in
  // that mix.
  sim->set("/ch/17/mix/05/level", {osc::Arg::Float(0.75f)});
  const std::string before_id = c().connection_id;

  auto answer = connect("admin");
  ASSERT_OK(answer);
  EXPECT_EQ((*answer)["connected"], true);
  EXPECT_EQ((*answer)["info"], c().x32->identity());
  EXPECT_FALSE((*answer)["info"].is_null());

  // Each mix counts under the first bus of its pair: Tolvane has buses 1 and 2 and shows as 01,
  // Dirvo-Kast has 3 and 4 and shows as 03.
  EXPECT_EQ(buses_read(), (std::vector<std::string>{"01", "03", "05", "09", "11"}));
  // The 52 label queries come after the last mix read.
  const auto log = sim->log();
  std::size_t labels = 0;
  // Starts at the log's size so that std::min takes the first hit. Without any label query the
  // loop after the count is empty, and the count of 52 is what fails.
  std::size_t first_label = log.size();
  for (std::size_t i = 0; i < log.size(); ++i) {
    const auto& a = log[i].address;
    if (a.ends_with("/config/name") || a.ends_with("/config/color")) {
      ++labels;
      first_label = std::min(first_label, i);
    }
  }
  EXPECT_EQ(labels, 52u);
  // Goes from the first label query to the end, so a mix read between two label queries fails as
  // well.
  for (std::size_t i = first_label; i < log.size(); ++i) EXPECT_EQ(log[i].address.find("/mix/"), std::string::npos);

  EXPECT_EQ(c().data.mixes.at("Velko").sends.at("17").level_db, 0.0);  // position 0.75 is 0 dB
  EXPECT_TRUE(c().undo.empty());
  EXPECT_FALSE(c().live_error);
  EXPECT_EQ(c().mixer_host, "127.0.0.1");
  EXPECT_NE(c().connection_id, before_id);
  // ASSERT ends the test here when no mixer is set, because the next two lines dereference it.
  ASSERT_TRUE(c().ruvo_actions.mixer);
  EXPECT_EQ(c().ruvo_actions.mixer->address, "127.0.0.1");
  EXPECT_EQ(c().ruvo_actions.mixer->port, sim->port());
  EXPECT_FALSE(c().confirm_pending);
}

TEST_F(Connection, MemberReadsOnlyTheOwnMix) {
  ASSERT_OK(connect("Vrosk"));
  EXPECT_EQ(buses_read(), (std::vector<std::string>{"09"}));
}

TEST_F(Connection, FailedIdentificationLeavesTheControllerDisconnected) {
  // The first connect has to succeed, so that the refused one has a client to let go of.
  ASSERT_OK(connect("admin"));
  x32sim::Identity other;
  // The last test connects with a default Identity, so the model alone gets this one refused.
  other.model = "XR18";
  sim->set_identity(other);
  auto again = connect("admin");
  ASSERT_FALSE(again.ok());
  EXPECT_FALSE(c().x32);
  EXPECT_EQ(c().live_error, again.error());
}

TEST_F(Connection, SilentMixerGivesTheClientMessageAndKeepsLiveError) {
  sim->update_faults([](x32sim::Faults& f) { f.silent = true; });
  // Emptied first, so the text found afterwards comes from this attempt.
  c().live_error.reset();
  auto answer = connect("admin");
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "Geen teruglezing van /info");
  EXPECT_EQ(c().live_error, "Geen teruglezing van /info");
  EXPECT_FALSE(c().x32);
}

// A stored duck with source mode "live" names the mixer it belongs to. Another host is refused,
// while the same host connects, keeps the duck and raises confirm_pending.
TEST_F(Connection, StoredLiveDuckBindsTheConnectionToItsMixer) {
  Duck duck;
  duck.before = c().data.mixes;
  duck.source_mode = "live";
  duck.source_host = "192.168.1.20";
  c().data.duck = duck;
  const std::string id = c().connection_id;

  EXPECT_FAILS_WITH(connect("admin"), "Herstel vereist dezelfde mixerverbinding");
  EXPECT_EQ(c().connection_id, id);
  // The empty log shows that the refusal comes before any message to the mixer.
  EXPECT_TRUE(sim->log().empty());

  c().data.duck->source_host = "127.0.0.1";
  ASSERT_OK(connect("admin"));
  EXPECT_TRUE(c().data.duck);
  EXPECT_TRUE(c().confirm_pending);
}

TEST_F(Connection, RecoveryWritesTheStoredMixesBackAndForgetsTheDuck) {
  Duck duck;
  duck.before = {{"Velko", c().data.mixes.at("Velko")}};
  duck.before["Velko"].sends["20"].level_db = -12.0;
  duck.source_mode = "live";
  duck.source_host = "127.0.0.1";
  c().data.duck = duck;
  // The second argument asks for recovery; without it, as in the test above, the duck stays and
  // waits for confirmation.
  ASSERT_OK(connect("admin", true));
  EXPECT_FALSE(c().data.duck);
  // Levels travel as a fader position, where 0.75 stands for 0 dB, so the value read back may
  // differ a little from -12.0.
  EXPECT_NEAR(c().data.mixes.at("Velko").sends.at("20").level_db, -12.0, 0.2);
  // A missing key and an explicit null both count as no duck.
  EXPECT_FALSE(file_json().contains("duck") && !file_json()["duck"].is_null());
  EXPECT_TRUE(c().x32);
}

// However the link is dropped, the client and its background label read go, the connection id
// is new, the read times are gone and the listen-along's routing counts as unconfirmed; the
// live error, the undo list and the soundcheck's foreground go or stay by the reason.
TEST_F(Connection, EveryDropLetsGoOfTheLinkAndItsLabelRead) {
  std::string refused;  // the mixer client's text for a mixer of another model
  const auto other_model = [&] {
    x32sim::Identity other;
    other.model = "XR18";
    sim->set_identity(other);
  };
  struct Case {
    const char* what;
    std::function<void()> drop;
    // A function and not a fixed text, because two cases build theirs from `refused`, which is
    // filled only while drop runs. It must be called after drop.
    std::function<std::optional<std::string>()> live_error;  // afterwards; "oud" before
    bool undo_kept;
    bool in_foreground;
  };
  const std::vector<Case> cases = {
      {"live/disconnect", [&] { c().disconnect_mixer(); }, [] { return std::nullopt; }, true, true},
      {"a failed scene check",
       [&] {
         other_model();
         auto checked = c().guard();
         ASSERT_FALSE(checked.ok());
         refused = checked.error();
       },
       [&] { return "Verbinding geblokkeerd: " + refused + ". Verbind opnieuw voor actuele standen."; }, true,
       false},
      {"a new connection that fails",
       [&] {
         other_model();
         auto again = connect("admin");
         ASSERT_FALSE(again.ok());
         refused = again.error();
       },
       [&] { return refused; }, true, true},
      {"falling asleep", [&] { c().suspend(true); }, [] { return "oud"; }, false, false},
      {"the hand-over's release",
       [&] {
         // A member app in a live band lock whose leading app is gone, its own monitor where it was.
         c().data.manager_protocol = 1;
         c().data.band_lock = global::Lock{.id = "3f1c2b6e-8d4a-4c7e-9b2f-5a6d7e8f9a0b",
                                           .coordinator = "leider",
                                           .phase = "preparing",
                                           .live = true,
                                           .host = "127.0.0.1"};
         ASSERT_OK(c().takeover_api("Velko", "recovery/release",
                                    json{{"confirm", true}, {"host", "127.0.0.1"}, {"confirm_scene", true}}));
       },
       [] { return std::nullopt; }, false, true},
      {"a scene restore",
       [&] {
         c().data.device_role = "admin";  // a Beheer device
         auto captured = c().scene_backup_api("scene/capture", json{{"name", "Zondag"}});
         ASSERT_OK(captured);
         const json id = (*captured)["id"];
         // The order is fixed: capture gives the id, the preview for that id gives the ticket, and
         // the restore needs both.
         auto shown = c().scene_backup_api("scene/restore-preview", json{{"id", id}});
         ASSERT_OK(shown);
         ASSERT_OK(c().scene_backup_api("scene/restore",
                                        json{{"id", id}, {"ticket", (*shown)["ticket"]}, {"confirm", true}}));
       },
       [] { return "Scène teruggelezen; verbind opnieuw om de geladen scène te controleren"; }, false, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // Earlier cases leave the simulator posing as another model, which would make the connect
    // below fail.
    sim->set_identity(x32sim::Identity{});
    // The case that falls asleep leaves the controller paused for the one after it.
    if (c().paused) c().suspend(false);
    ASSERT_OK(connect("admin"));
    // With the clock 30 seconds on, the state() call must leave a label read in place, so that
    // each drop has one to end.
    clock->advance(std::chrono::seconds(30));
    ASSERT_OK(c().state("admin", std::nullopt));
    ASSERT_TRUE(c().label_refresh);
    ASSERT_TRUE(c().x32);
    // From here each field gets a value that the drop must change, or must leave alone where the
    // case says so.
    c().iem.verified = true;
    c().undo.push_back(Undo{"Velko", c().data.song, std::nullopt, c().data.mixes.at("Velko")});
    c().live_error = "oud";
    c().soundcheck.foreground(true);
    c().live_reads["Velko"] = clock->steady_now();
    // Taken after the connect, which gives a new id itself.
    const std::string id = c().connection_id;

    k.drop();
    EXPECT_FALSE(c().x32);
    EXPECT_FALSE(c().label_refresh);  // a dropped handle has stopped and joined its worker
    EXPECT_NE(c().connection_id, id);
    EXPECT_FALSE(c().iem.verified);
    EXPECT_TRUE(c().live_reads.empty());
    EXPECT_EQ(c().live_error, k.live_error());
    EXPECT_EQ(c().undo.empty(), !k.undo_kept);
    EXPECT_EQ(c().soundcheck.in_foreground(), k.in_foreground);
  }
}

}  // namespace
}  // namespace korvala_core::testing
