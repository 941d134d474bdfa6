// The technical assistant tools end to end through "ruvo/native" on a Beheer device, against the
// simulated mixer at 192.168.50.2:10023 in the test's own network namespace, on a manual clock:
// drafts and their fences, the single execution with read-back, the journal rows it leaves, the
// reconnect and the targeted undo.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <korvala_core/controller.hpp>
#include <korvala_core/osc/x32.hpp>
#include <nlohmann/json.hpp>
#include <veltra_support/testing/child_process.hpp>
#include <x32sim/dispatcher.hpp>
#include <x32sim/outputs.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>

#include "controller/namespace_fixture.hpp"

namespace korvala_core::testing {
namespace {

using nlohmann::json;

// The fader position of a level in dB (the mixer's fader law).
double position_of(double db) {
  // Four straight pieces that meet at their ends: -60 dB gives 30/480 = 10/160 = 0.0625, -30 dB
  // gives 0.25 and -10 dB gives 0.5. The levels used below give -20 dB = 30/80 = 0.375 and -14 dB
  // = 36/80 = 0.45. Nothing is clamped: below -90 dB the result is negative and above 10 dB it
  // exceeds 1.
  if (db < -60) return (db + 90) / 480;
  if (db < -30) return (db + 70) / 160;
  if (db < -10) return (db + 50) / 80;
  return (db + 30) / 40;
}

// Plays both sides of a change. set_level() moves a fader on the simulated mixer, connect() lets
// the app read it, prepare() and execute() take a change through its card, and level_writes() and
// rows() show what reached the mixer and the journal. A set_level() after the card is drawn stands
// for someone at the console.
class RuvoTechnical : public NamespaceTest {
 protected:
  // The bus comes from the Controller's data while there is one. After controller.reset() the
  // value saved in zeft_bus takes over, so it must be filled before that.
  unsigned bus() const { return controller ? controller->data.mixes.at("Zeft").bus : zeft_bus; }
  std::string level_address(unsigned channel) const {
    char text[32];
    // Channel and bus are padded to two digits, for example "/ch/17/mix/05/level". That is 19
    // characters, well within the buffer, and level_writes() relies on the fixed positions.
    std::snprintf(text, sizeof text, "/ch/%02u/mix/%02u/level", channel, bus());
    return text;
  }
  void set_level(unsigned channel, double db) {
    sim->set(level_address(channel), {osc::Arg::Float(static_cast<float>(position_of(db)))});
  }
  veltra_support::Result<json> native(json body) { return call("ruvo/native", std::move(body)); }
  veltra_support::Result<json> prepare(json changes) {
    return native(json{{"op", "prepare"},
                       {"tool", "propose_mix_change"},
                       {"input", {{"member", "Zeft"}, {"changes", std::move(changes)}, {"reason", "Zeft hoort te weinig"}}}});
  }
  veltra_support::Result<json> execute(const veltra_support::Result<json>& card) {
    // Passes the error of a failed card on instead of reading a ticket from it, so that
    // execute(prepare(...)) can be nested.
    if (!card.ok()) return veltra_support::fail("geen kaart: " + card.error());
    return native(json{{"op", "execute"}, {"ticket", (*card)["ticket"]}});
  }
  static json send(unsigned channel, double value) {
    return json{{"kind", "send_level"}, {"channel", channel}, {"value", value}};
  }
  // The level writes the mixer received since the log was cleared, by channel.
  std::vector<unsigned> level_writes() const {
    std::vector<unsigned> out;
    for (const auto& entry : sim->log()) {
      // A message without arguments is a question to the mixer, not a write, and is skipped.
      if (entry.args.empty() || !entry.address.ends_with("/level") || entry.address.rfind("/ch/", 0) != 0) continue;
      // Characters 7 to 14 hold the bus part: "mix/05/l" in the example above. Channel 17 is just
      // a carrier here, since its digits lie before that range.
      if (entry.address.substr(7, 8) != level_address(17).substr(7, 8)) continue;  // "/mix/BB/"
      // The two digits after "/ch/". Channels are collected in the order the mixer received them
      // and repeats are kept, so the tests check the order and the number of writes as well.
      out.push_back(static_cast<unsigned>(std::stoul(entry.address.substr(4, 2))));
    }
    return out;
  }
  std::filesystem::path journal() const { return dir.path() / "ruvo-journal.json"; }
  json rows() const { return json::parse(veltra_testing::read_file(journal()))["entries"]; }
  unsigned zeft_bus = 0;  // while the child process is the app
  static bool has(const json& list, const std::string& text) {
    for (const auto& item : list) {
      if (item == text) return true;
    }
    return false;
  }
};

TEST_F(RuvoTechnical, DraftsOfAnotherMembersMix) {
  KORVALA_IN_NAMESPACE();
  for (unsigned channel : {17u, 18u}) set_level(channel, -20);
  // The link has to stand on the mixer before connect(), which is when the app reads it.
  sim->set("/config/chlink/17-18", {osc::Arg::Int(1)});
  ASSERT_OK(connect());

  const auto linked = prepare(json::array({send(17, -20), send(18, -20)}));
  ASSERT_OK(linked);
  EXPECT_EQ((*linked)["title"], "Mix van Zeft");
  EXPECT_EQ((*linked)["expires_in_seconds"], 45);
  ASSERT_EQ((*linked)["lines"].size(), 3u);  // one row: channel 17 for the pair
  EXPECT_EQ((*linked)["lines"][1], "Kanaal 17 niveau: -20.0 → -20.0");
  EXPECT_EQ((*linked)["warnings"][0], "Eenmalig na Uitvoeren. Geen automatische herhaling.");
  EXPECT_TRUE(has((*linked)["warnings"], "Alleen na UITVOEREN. Voorstel vervalt na 45 seconden; geen automatische herhaling."));

  // Both channels share one fader, so two values for the pair cannot both be met. The draft is
  // refused instead of letting the last one win.
  EXPECT_FAILS_WITH(prepare(json::array({send(17, -20), send(18, -19)})),
                    "Gekoppelde parameter heeft twee verschillende waarden");
  json nine = json::array();
  // Channels 17 to 25 make nine changes, one over the limit; the empty list below is the other end
  // of it.
  for (unsigned channel = 17; channel < 26; ++channel) nine.push_back(send(channel, -20));
  EXPECT_FAILS_WITH(prepare(nine), "Kies 1 tot 8 mixwijzigingen");
  EXPECT_FAILS_WITH(prepare(json::array()), "Kies 1 tot 8 mixwijzigingen");

  // The master 0.02 dB above the highest level known for Zeft warns; 0.005 dB does not.
  const double master = controller->data.mixes.at("Zeft").master_db;
  const std::string louder = "Hoger dan de hoogste bekende eerdere stand voor Zeft; controleer het IEM-volume";
  const auto volume = [&](double value) {
    return prepare(json::array({json{{"kind", "my_volume"}, {"channel", 0}, {"value", value}}}));
  };
  // The warning has a small margin: 0.02 dB over the known level is outside it and 0.005 dB is
  // within it.
  const auto above = volume(master + 0.02);
  ASSERT_OK(above);
  EXPECT_TRUE(has((*above)["warnings"], louder)) << (*above)["warnings"].dump();
  const auto level = volume(master + 0.005);
  ASSERT_OK(level);
  EXPECT_FALSE(has((*level)["warnings"], louder)) << (*level)["warnings"].dump();

  // A fader moved on the console before the card is used: nothing runs, nothing is journalled.
  const auto card = prepare(json::array({send(17, -18)}));
  ASSERT_OK(card);
  for (unsigned channel : {17u, 18u}) set_level(channel, -21);  // the linked pair's fader
  // Cleared after the console move, so that whatever the log shows next came from the card.
  sim->clear_log();
  // The draft was drawn up with the fader at -20 dB. Execution reads the mixer again, finds -21
  // dB, and drops the card before the first write.
  EXPECT_FAILS_WITH(execute(card), "Er is intussen iets veranderd. Er is niets uitgevoerd.");
  EXPECT_TRUE(level_writes().empty());
  // No file at all: the drafts above did not write one either, and the row is opened only after
  // this check has passed.
  EXPECT_FALSE(std::filesystem::exists(journal()));
}

TEST_F(RuvoTechnical, AnUnconfirmedReadBackStopsTheChangeAndBlocksUntilAFreshReading) {
  KORVALA_IN_NAMESPACE();
  for (unsigned channel : {17u, 19u, 21u}) set_level(channel, -20);
  ASSERT_OK(connect());
  const auto card = prepare(json::array({send(17, -14), send(19, -14), send(21, -14)}));
  ASSERT_OK(card);

  // Channel 19's write is confirmed by the send's own read-back, then reads 0.4 dB off.
  const std::string scripted = level_address(19);
  // Other addresses pass untouched, so channels 17 and 21 read back as written. For channel 19 two
  // answers are lined up: the written position 0.45, then 36.4/80 = 0.455 for -13.6 dB.
  sim->add_write_observer([scripted](x32sim::Context& context, const osc::Message& message) {
    if (message.address != scripted) return;
    const float written = static_cast<float>(*message.args.at(0).number());
    context.state().scripts[scripted] = {{osc::Arg::Float(written)},
                                         {osc::Arg::Float(static_cast<float>(position_of(-13.6)))}};
  });
  sim->clear_log();
  EXPECT_FAILS_WITH(execute(card), "Ruvo-wijziging niet bevestigd; niets herhaald");
  EXPECT_EQ(level_writes(), (std::vector<unsigned>{17, 19}));  // the third never sent
  // The live error is a second block beside the journal row, and the two are lifted in different
  // ways, as the end of this test shows.
  EXPECT_EQ(controller->live_error, "Ruvo-wijziging niet bevestigd; lees de mixer opnieuw");

  json row = rows().back();
  // "uncertain" and not "rejected": a value did go out to the mixer, but what stands there now is
  // not confirmed.
  EXPECT_EQ(row["state"], "uncertain");
  EXPECT_EQ(row["tool"], "propose_mix_change");
  // The row keeps apart what is known and what is not: channel 17 is a confirmed change, channel
  // 19 is pending with the value that was observed, and channel 21 does not appear because it was
  // never sent.
  ASSERT_EQ(row["result"]["changes"].size(), 1u);
  EXPECT_EQ(row["result"]["changes"][0]["input"]["channel"], 17);
  EXPECT_EQ(row["result"]["pending"]["input"]["channel"], 19);
  EXPECT_TRUE(row["result"]["pending"]["observed"]["value"].is_number());
  EXPECT_EQ(row["result"]["error"], "Ruvo-wijziging niet bevestigd; niets herhaald");
  EXPECT_EQ(row["before"]["title"], "Mix van Zeft");  // the draft shown on the card

  const json backup{{"op", "prepare"},
                    {"tool", "scene_action"},
                    {"input", {{"action", "backup"}, {"scene_id", ""}, {"name", "Avond"}, {"reason", "Voor de show"}}}};
  const char* kBlocked =
      "Eerdere Ruvo-uitkomst is onzeker. Lees eerst de actuele mixerstand of verbind opnieuw; niets herhaald.";
  // A scene backup has nothing to do with the faders, yet it has to wait too: the row blocks by
  // its state, not by its subject.
  EXPECT_FAILS_WITH(native(backup), kBlocked);
  // Reconnecting is exempt, because it is one of the two ways out that the blocking message names.
  const auto reconnect = native(json{{"op", "prepare"}, {"tool", "reconnect"}, {"input", {{"target", "mixer"}}}});
  ASSERT_OK(reconnect);
  EXPECT_EQ((*reconnect)["title"], "Dezelfde mixer opnieuw verbinden");

  // The other way out. This overview reads the mixer afresh, and that turns the row into
  // "uncertain_observed", which no longer blocks.
  const auto overview = native(json{{"op", "read"}, {"tool", "read_admin_overview"}, {"input", {{"area", "mixen"}}}});
  ASSERT_OK(overview);
  EXPECT_EQ((*overview)["source"], "live_x32");
  EXPECT_EQ((*overview)["mixes"].size(), 5u);
  EXPECT_EQ(rows().back()["state"], "uncertain_observed");
  // The live error still refuses every other draft until the mixer is connected again.
  EXPECT_FAILS_WITH(native(backup), "Mixerverbinding onzeker; lees de stand of verbind opnieuw");
}

TEST_F(RuvoTechnical, CleanChangesAreWrittenOnceEachAndLeaveANotice) {
  KORVALA_IN_NAMESPACE();
  for (unsigned channel : {17u, 19u}) set_level(channel, -20);
  ASSERT_OK(connect());
  const auto card = prepare(json::array({send(17, -14), send(19, -16)}));
  ASSERT_OK(card);
  sim->clear_log();
  const auto done = execute(card);
  ASSERT_OK(done);
  EXPECT_EQ((*done)["content"], "Mix van Zeft aangepast en teruggelezen");
  EXPECT_EQ((*done)["verified"], true);
  ASSERT_EQ((*done)["changes"].size(), 2u);
  EXPECT_EQ((*done)["changes"][1]["route_result"]["route"], "change_parameter");
  // Two writes for two changes, in the order of the draft: reading back did not lead to a repeat.
  EXPECT_EQ(level_writes(), (std::vector<unsigned>{17, 19}));
  const json row = rows().back();
  EXPECT_EQ(row["state"], "verified");
  EXPECT_EQ(row["who"], "Beheer via Ruvo");
  // The undo id is the id of the journal row, so the undo works from what was recorded there.
  EXPECT_EQ((*done)["undo_id"], row["id"]);
  EXPECT_EQ(controller->ruvo_actions.notices.at("Zeft")["text"], "Beheer paste via Ruvo je mix aan: 2 wijziging(en).");

  // The card is used up.
  EXPECT_FAILS_WITH(execute(card), "Voorstel verlopen of al gebruikt; vraag een nieuw voorstel");
}

TEST_F(RuvoTechnical, ReconnectKeepsToTheSameMixer) {
  KORVALA_IN_NAMESPACE();
  ASSERT_OK(connect());
  const json body{{"op", "prepare"}, {"tool", "reconnect"}, {"input", {{"target", "mixer"}}}};
  const auto same = execute(native(body));
  ASSERT_OK(same);
  EXPECT_EQ((*same)["content"], "Dezelfde mixer opnieuw alleen-lezen verbonden. Open kaarten zijn vervallen.");
  EXPECT_EQ(rows().back()["state"], "verified");
  ASSERT_TRUE(controller->ruvo_actions.mixer);
  // A copy and not a reference, so that it still holds the first identity after the attempts
  // below.
  const json verified = controller->ruvo_actions.mixer->identity;

  // Drawn while the right mixer still answers. The identity changes after that, which shows that
  // it is compared when the card is executed.
  const auto card = native(body);
  ASSERT_OK(card);
  x32sim::Identity other;
  other.firmware = "4.13";
  other.host = kMixerHost;
  sim->set_identity(other);
  EXPECT_FAILS_WITH(execute(card), "Op dit adres antwoordt een andere mixer. Alleen gelezen; niets gewijzigd.");
  // The refused mixer is not kept as a connection, and the row stays "uncertain" because the
  // reconnect did not reach its goal.
  EXPECT_FALSE(controller->mixer_connected());
  EXPECT_EQ(rows().back()["state"], "uncertain");

  // The mixer that answered never becomes the one a reconnect looks for: asked again, the
  // reconnect refuses it again, and the verified mixer back at the address is the same again.
  EXPECT_FAILS_WITH(execute(native(body)), "Op dit adres antwoordt een andere mixer. Alleen gelezen; niets gewijzigd.");
  EXPECT_FALSE(controller->mixer_connected());
  ASSERT_TRUE(controller->ruvo_actions.mixer);
  EXPECT_EQ(controller->ruvo_actions.mixer->address, kMixerHost);
  EXPECT_EQ(controller->ruvo_actions.mixer->port, 10023);
  // Address, port and identity are still those of the verified mixer. Had the stranger's identity
  // been stored, this second attempt would have accepted it.
  EXPECT_EQ(controller->ruvo_actions.mixer->identity, verified);
  // With the default firmware back, the answer matches the stored identity again and the reconnect
  // succeeds.
  other.firmware = x32sim::Identity{}.firmware;
  sim->set_identity(other);
  const auto back = execute(native(body));
  ASSERT_OK(back);
  EXPECT_EQ((*back)["content"], "Dezelfde mixer opnieuw alleen-lezen verbonden. Open kaarten zijn vervallen.");
}

TEST_F(RuvoTechnical, UndoRestoresOnlyWhatStillStandsWhereRuvoLeftIt) {
  KORVALA_IN_NAMESPACE();
  for (unsigned channel : {17u, 19u, 21u}) set_level(channel, -20);
  ASSERT_OK(connect());
  const auto done = execute(prepare(json::array({send(17, -14), send(19, -14), send(21, -14)})));
  ASSERT_OK(done);
  const std::string id = (*done)["undo_id"];
  // Ruvo left channel 19 at -14 dB. At -10 dB it no longer stands where Ruvo put it, so the undo
  // must leave it alone.
  set_level(19, -10);  // moved on the console afterwards

  const auto card = native(json{{"op", "prepare_undo"}, {"id", id}});
  ASSERT_OK(card);
  EXPECT_EQ((*card)["title"], "Gericht terugzetten");
  EXPECT_EQ((*card)["lines"], json::array({"Alleen de gewijzigde parameters die nog op Ruvos laatste stand staan."}));
  sim->clear_log();
  const auto undone = execute(card);
  ASSERT_OK(undone);
  // The three changes are divided into two restored and one kept: channels 17 and 21 were still at
  // -14 dB.
  EXPECT_EQ((*undone)["content"], "2 parameter(s) teruggezet; 1 extern gewijzigde parameter(s) behouden.");
  EXPECT_EQ((*undone)["state"], "undone");
  EXPECT_EQ((*undone)["external_preserved"].size(), 1u);
  EXPECT_EQ((*undone)["external_preserved"][0]["channel"], 19);
  // The undo runs backwards, last change first, and sends nothing for channel 19.
  EXPECT_EQ(level_writes(), (std::vector<unsigned>{21, 17}));
  EXPECT_EQ(rows().back()["state"], "undone");
  // The app's own data follows the undo as well. The tolerance allows for the rounding between
  // position and dB.
  EXPECT_NEAR(controller->data.mixes.at("Zeft").sends.at("17").level_db, -20, 0.1);

  // The row is now "undone", so it holds no confirmed change that a second undo could restore.
  EXPECT_FAILS_WITH(native(json{{"op", "prepare_undo"}, {"id", id}}), "Geen bevestigde parameters om terug te zetten");
}

TEST_F(RuvoTechnical, AnUndoCardLapsesWhenAParameterMovesMeanwhile) {
  KORVALA_IN_NAMESPACE();
  set_level(17, -20);
  ASSERT_OK(connect());
  const auto done = execute(prepare(json::array({send(17, -14)})));
  ASSERT_OK(done);
  const auto card = native(json{{"op", "prepare_undo"}, {"id", (*done)["undo_id"]}});
  ASSERT_OK(card);
  // The fader moves after the card is drawn, unlike in the test above. There the moved channel was
  // left out of the undo; here the card itself no longer matches, and the whole undo is refused.
  set_level(17, -12);
  sim->clear_log();
  EXPECT_FAILS_WITH(execute(card), "Er is intussen iets veranderd. Er is niets uitgevoerd.");
  EXPECT_TRUE(level_writes().empty());
  // The row of the original change keeps its state, since nothing was put back.
  EXPECT_EQ(rows().back()["state"], "verified");
}

// This variable tells the child which data folder to open and also serves as its switch: without
// it the test skips. The ticket file in that folder carries the child's ticket to the parent,
// which cannot ask a killed process for it.
constexpr const char* kChildFolder = "KORVALA_RUVO_CHILD_FOLDER";
constexpr const char* kChildTicketFile = "ticket.txt";

// The child: a Beheer app on the data folder of the parent that prepares and executes a mix
// change of three parameters against the mixer of the namespace, on the real clock. Runs only
// when the parent test asks for it.
TEST(RuvoKillChild, ExecutesThreeChanges) {
  const char* folder = std::getenv(kChildFolder);
  if (folder == nullptr) GTEST_SKIP() << "runs only as the child of RuvoTechnical.KilledMidExecution";
  ChildApp app;
  // A fatal assertion inside the helper leaves only the helper. This wrapper ends the test as
  // well, so it does not go on with an app that failed to open.
  ASSERT_NO_FATAL_FAILURE(open_child_app(folder, app));
  json changes = json::array();
  for (unsigned channel : {17u, 19u, 21u}) changes.push_back({{"kind", "send_level"}, {"channel", channel}, {"value", -14}});
  auto card = app.call("ruvo/native",
                       json{{"op", "prepare"},
                            {"tool", "propose_mix_change"},
                            {"input", {{"member", "Zeft"}, {"changes", changes}, {"reason", "Zeft hoort te weinig"}}}});
  ASSERT_OK(card);
  // Must be written and closed before execute, because the process is killed during that call and
  // would not get to it afterwards.
  std::ofstream(std::filesystem::path(folder) / kChildTicketFile) << (*card)["ticket"].get<std::string>();
  (void)app.call("ruvo/native", json{{"op", "execute"}, {"ticket", (*card)["ticket"]}});
}

TEST_F(RuvoTechnical, KilledMidExecutionLeavesABlockingRowAndNoTicket) {
  KORVALA_IN_NAMESPACE();
  for (unsigned channel : {17u, 19u, 21u}) set_level(channel, -20);
  // Taken while the Controller still exists; from the next line on bus() has nothing else to go
  // by.
  zeft_bus = bus();
  controller.reset();  // the child is the app now

  // The observer has to be in place before the child can write, but the pid is known only after
  // the spawn. The shared value starts at 0 and is filled in later, and the observer's own copy of
  // the pointer keeps it alive.
  auto child = std::make_shared<std::atomic<pid_t>>(0);
  x32sim::after_write(*sim, level_address(19), [child](x32sim::Context&) {
    // The test for a pid above 0 matters: kill() with 0 would signal the parent's own process
    // group.
    if (const pid_t pid = child->load(); pid > 0) ::kill(pid, SIGKILL);
  });
  const pid_t pid =
      veltra_testing::spawn_test_case("RuvoKillChild.ExecutesThreeChanges", {{kChildFolder, dir.path().string()}});
  ASSERT_GT(pid, 0);
  child->store(pid);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Also catches a run in which the write came before the pid was stored: the child would then
  // have ended by itself, and the checks below would prove nothing.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child was not killed mid-execution";
  // Channel 19 had reached the mixer when the child died; channel 21 had not been sent.
  EXPECT_EQ(level_writes(), (std::vector<unsigned>{17, 19}));

  // The restarted app: the journal parses, its row blocks, the card is gone.
  auto made = Controller::create(data_file(), clock);
  ASSERT_OK(made);
  controller = std::make_unique<Controller>(std::move(*made));
  auto paired = controller->api("pair", json{{"pin", "admin"}}, std::nullopt, std::nullopt);
  ASSERT_OK(paired);
  // native() uses the fixture's token, so the new session has to replace the one from before the
  // restart.
  token = (*paired)["token"].get<std::string>();
  json row = rows().back();
  ASSERT_TRUE(row.contains("result")) << row.dump();
  // Nobody was left to end the row, so it is still "running". Its result is there all the same,
  // because progress is stored during the execution: channel 17 as done and channel 19 as under
  // way.
  EXPECT_EQ(row["state"], "running");
  EXPECT_EQ(row["result"]["pending"]["channel"], 19);  // the parameter under way itself
  EXPECT_EQ(row["result"]["changes"].size(), 1u);
  const std::string ticket = veltra_testing::read_file(dir.path() / kChildTicketFile);
  // The journal outlives the process but the card does not: the same ticket that was being
  // executed is unknown to the new app, so the rest cannot be sent by accident.
  EXPECT_FAILS_WITH(native(json{{"op", "execute"}, {"ticket", ticket}}),
                    "Voorstel verlopen of al gebruikt; vraag een nieuw voorstel");
  ASSERT_OK(connect());
  const char* kBlocked =
      "Eerdere Ruvo-uitkomst is onzeker. Lees eerst de actuele mixerstand of verbind opnieuw; niets herhaald.";
  // A row left "running" blocks like an uncertain one, and connecting the mixer does not lift it.
  EXPECT_FAILS_WITH(prepare(json::array({send(17, -20)})), kBlocked);
  ASSERT_OK(native(json{{"op", "read"}, {"tool", "read_admin_overview"}, {"input", {{"area", "mixen"}}}}));
  EXPECT_EQ(rows().back()["state"], "uncertain_observed");
  // After the overview a draft is accepted straight away. No live error stands in the way here,
  // unlike after the failed read-back above, because this app has only just connected.
  EXPECT_OK(prepare(json::array({send(17, -20)})));
}

}  // namespace
}  // namespace korvala_core::testing
