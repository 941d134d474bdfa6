// The recording link's worker against a REAPER double on 127.0.0.1:8080, inside a network
// namespace of the test's own. A stepping clock lets the test run the worker cycle by cycle
// (ten 50 ms slices each), so the 3 s, 15 s and 2 s rules are exact without waiting.
#include <gtest/gtest.h>

#include <regex>

#include "recorder/worker_fixture.hpp"

namespace korvala_core::testing {
namespace {

using nlohmann::json;

TEST_F(RecorderWorkerTest, ConnectsAtOnceAndJudgesVersionAndALiveScript) {
  if (outer_) return;
  json first = state();
  EXPECT_EQ(first["connected"], true) << first.dump();
  EXPECT_EQ(first["can_start"], true);
  EXPECT_EQ(first["remote_state"], "ready");
  EXPECT_FALSE(first["context"].get<std::string>().empty());
  EXPECT_EQ(controller->diagnostic_snapshot("0.8.50")["recorder"],
            (json{{"connected", true}, {"last_error", ""}, {"prepared", true}}));

  reaper->change([](json& status) { status["version"] = "0.2.0"; });
  clock->cycles(1);
  EXPECT_EQ(state()["error"], "Quenmar-script ontbreekt of heeft een andere versie");
  EXPECT_EQ(state()["connected"], false);
  EXPECT_EQ(state()["context"], "");
  EXPECT_EQ(controller->diagnostic_snapshot("0.8.50")["recorder"],
            (json{{"connected", false}, {"last_error", "Quenmar-script ontbreekt of heeft een andere versie"},
                  {"prepared", true}}));

  reaper->change([](json& status) { status["version"] = "0.1.0"; });
  clock->cycles(1);
  EXPECT_EQ(state()["connected"], true);
  reaper->set_frozen(true);
  clock->cycles(5);  // 2.5 s without change
  EXPECT_EQ(state()["connected"], true);
  const std::string context = state()["context"];
  clock->cycles(1);  // 3 s
  const json stale = state();
  EXPECT_EQ(stale["connected"], false);
  EXPECT_EQ(stale["error"], "Quenmar-script reageert niet. Controleer of er in Reaper een venster op bevestiging wacht");
  EXPECT_NE(stale["context"], context);
}

TEST_F(RecorderWorkerTest, StartIsSentOnceAfterItsNumberIsStoredAndHeartbeatsFollow) {
  if (outer_) return;
  json stored_at_command;
  reaper->on_command([&](const json& command, json& status) {
    stored_at_command = settings();
    status["client"] = command["client"];
    status["seq"] = command["seq"];
    status["state"] = "recording";
    status["song"] = command["title"];
  });
  const json shown = start_command();
  EXPECT_EQ(settings()["seq"], 1);
  // The same context again is refused: the hand-over emptied it.
  EXPECT_FAILS_WITH(call("recorder/control", json{{"action", "start"}, {"song", "Opener"}, {"context", shown["context"]}}),
                    "Lees eerst de actuele Quenmar-status; deze bediening is vervallen");
  EXPECT_EQ(state()["busy"], true);

  clock->cycles(1);
  const auto commands = reaper->targets_starting("SET/EXTSTATE/VELTRA/cmd/");
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(stored_at_command["seq"], 1);
  const std::string encoded = commands[0].substr(std::string("SET/EXTSTATE/VELTRA/cmd/").size());
  EXPECT_TRUE(std::regex_search(encoded, std::regex("%7B%22action%22%3A%22song_start%22%2C%22client%22")));
  EXPECT_FALSE(std::regex_search(encoded, std::regex("%[0-9A-F]?[a-f]")));
  const json sent = json::parse(FakeReaper::decode(encoded));
  EXPECT_EQ(FakeReaper::decode(encoded), sent.dump());  // compact, keys sorted
  EXPECT_EQ(sent["title"], "Opener");
  EXPECT_EQ(sent["index"], 2);
  EXPECT_EQ(sent["duration_s"], 0);
  EXPECT_EQ(sent["seq"], 1);
  EXPECT_FALSE(sent.contains("expected"));

  clock->cycles(1);  // the status shows the command: confirmed, recording
  json recording = state();
  EXPECT_EQ(recording["busy"], false);
  EXPECT_EQ(recording["recording"], true);
  EXPECT_EQ(recording["can_stop"], true);
  EXPECT_EQ(controller->recorder.confirmation(controller->recorder.command_identity())["state"], "verified");

  const std::size_t before = reaper->targets_starting("SET/EXTSTATE/VELTRA/heartbeat/").size();
  clock->cycles(16);  // 8 s: a heartbeat every fourth cycle
  const auto beats = reaper->targets_starting("SET/EXTSTATE/VELTRA/heartbeat/");
  EXPECT_EQ(beats.size() - before, 4u);
  const json beat = json::parse(FakeReaper::decode(beats.back().substr(std::string("SET/EXTSTATE/VELTRA/heartbeat/").size())));
  EXPECT_EQ(beat["client"], sent["client"]);
  EXPECT_EQ(beat["session"], sent["session"]);
  EXPECT_NE(beat["tick"], json::parse(FakeReaper::decode(beats.front().substr(30)))["tick"]);
  EXPECT_EQ(reaper->targets_starting("SET/EXTSTATE/VELTRA/cmd/").size(), 1u);
}

TEST_F(RecorderWorkerTest, AnUnconfirmedCommandTurnsUncertainAndIsNeverRepeated) {
  if (outer_) return;
  start_command();
  clock->cycles(31);  // sent in the first cycle, now exactly 15 s later: not yet overdue
  EXPECT_EQ(state()["uncertain"], false);
  clock->cycles(1);
  const json open = state();
  EXPECT_EQ(open["uncertain"], true);
  EXPECT_EQ(open["busy"], false);
  EXPECT_EQ(open["can_start"], false);
  EXPECT_EQ(open["can_stop"], true);
  EXPECT_EQ(open["error"], "Opdracht niet bevestigd; niet herhaald. Controleer Quenmar");
  EXPECT_EQ(reaper->targets_starting("SET/EXTSTATE/VELTRA/cmd/").size(), 1u);
  EXPECT_EQ(controller->recorder.confirmation(controller->recorder.command_identity())["state"], "uncertain");

  // A status that changed under a handed-over command: the worker drops it.
  const json shown = state();
  ASSERT_OK(call("recorder/control", json{{"action", "stop"}, {"song", "Opener"}, {"context", shown["context"]}}));
  reaper->change([](json& status) { status["state"] = "stopped"; });
  clock->cycles(1);
  EXPECT_EQ(state()["error"], "Quenmar-status is veranderd; opdracht niet verstuurd");
  EXPECT_EQ(reaper->targets_starting("SET/EXTSTATE/VELTRA/cmd/").size(), 1u);
  EXPECT_EQ(settings()["seq"], 2);  // the number stays used
}

}  // namespace
}  // namespace korvala_core::testing
