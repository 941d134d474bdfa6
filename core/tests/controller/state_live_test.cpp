// The state snapshot's upkeep of a live mixer link, the pause and resume, and the emulator flag,
// against the simulated mixer on loopback and one manual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

#include <korvala_core/controller.hpp>
#include <korvala_core/osc/x32.hpp>
#include <korvala_core/presentation/labels_read.hpp>

#include "controller/live_fixture.hpp"

namespace korvala_core::testing {
namespace {

using json = nlohmann::json;
using std::chrono::seconds;

class StateLive : public LiveTest {
 protected:
  json snapshot(const std::string& role = "admin") {
    auto answer = c().state(role, std::nullopt);
    EXPECT_TRUE(answer.ok()) << (answer.ok() ? "" : answer.error());
    return answer.ok() ? *answer : json();
  }
  std::size_t count(const std::function<bool(const std::string&)>& match) const {
    const auto log = sim->log();
    return static_cast<std::size_t>(
        std::count_if(log.begin(), log.end(), [&](const auto& entry) { return match(entry.address); }));
  }
  std::size_t queries(const std::string& address) const {
    return count([&](const std::string& a) { return a == address; });
  }
};

TEST_F(StateLive, ThrottlesTheSceneCheckTheLiveReadAndTheMasterReads) {
  ASSERT_OK(connect("admin"));
  clock->advance(seconds(1));
  sim->clear_log();

  const json first = snapshot();
  EXPECT_EQ(first["connected"], true);
  EXPECT_EQ(first["mode"], "live");
  EXPECT_EQ(first["live_info"], c().x32->identity());
  EXPECT_EQ(first["global_listen_available"], false);
  EXPECT_EQ(first["scene"].contains("mixes"), true);
  (void)snapshot();  // the same instant: no further mixer traffic

  EXPECT_EQ(queries("/status"), 1u);
  // The shown member is Vrosk (bus 9): its master is read with the live read, so the count of
  // its master queries tells the reads. The others: their master faders once, never a send.
  const std::size_t vrosk_reads = queries("/bus/09/mix/fader");
  EXPECT_GE(vrosk_reads, 1u);
  for (const char* bus : {"01", "03", "05", "11"}) {
    EXPECT_EQ(queries(std::string("/bus/") + bus + "/mix/fader"), 1u) << bus;
    EXPECT_EQ(count([&](const std::string& a) { return a.find(std::string("/mix/") + bus + "/") != std::string::npos; }), 0u)
        << bus;
  }
  sim->clear_log();
  (void)snapshot();
  EXPECT_EQ(sim->log().size(), 0u);

  // A second later the scene check again; the masters come every 3 s.
  clock->advance(seconds(1));
  sim->clear_log();
  (void)snapshot();
  EXPECT_EQ(queries("/status"), 1u);
  EXPECT_EQ(queries("/bus/01/mix/fader"), 0u);
  EXPECT_EQ(queries("/bus/09/mix/fader"), 0u);

  clock->advance(seconds(2));
  sim->clear_log();
  (void)snapshot();
  EXPECT_EQ(queries("/status"), 1u);
  EXPECT_EQ(queries("/bus/01/mix/fader"), 1u);
  EXPECT_EQ(queries("/bus/09/mix/fader"), vrosk_reads);
}

TEST_F(StateLive, MasterReadsStoreTheOtherMembersMasters) {
  ASSERT_OK(connect("admin"));
  sim->set("/bus/01/mix/fader", {osc::Arg::Float(0.5f)});
  sim->set("/bus/02/mix/fader", {osc::Arg::Float(0.5f)});
  clock->advance(seconds(1));
  (void)snapshot();
  EXPECT_EQ(c().data.mixes.at("Tolvane").master_db, -10.0);  // position 0.5 is -10 dB
}

TEST_F(StateLive, FenceStopsAllTrafficAndTheLabelRefreshUntilTheViewIsThirtySecondsOld) {
  ASSERT_OK(connect("admin"));
  clock->advance(seconds(30));
  (void)snapshot();
  ASSERT_TRUE(c().label_refresh);
  // Its result waits unpolled, so for the Controller it still runs; the worker sends no more.
  c().label_refresh->wait();

  c().soundcheck_view = soundcheck::View{json{{"fence", true}}, std::nullopt, clock->steady_now()};
  clock->advance(seconds(10));
  sim->clear_log();
  const json fenced = snapshot();
  EXPECT_EQ(fenced["fx"]["available"], false);
  EXPECT_EQ(fenced["fx"]["error"], "Soundcheck bezig");
  EXPECT_TRUE(fenced["fx"].contains("can_control"));
  EXPECT_FALSE(c().label_refresh);
  EXPECT_EQ(sim->log().size(), 0u);

  clock->advance(seconds(20));  // the view is now 30 s old
  sim->clear_log();
  const json open = snapshot();
  EXPECT_NE(open["fx"]["error"], "Soundcheck bezig");
  EXPECT_EQ(queries("/status"), 1u);
}

TEST_F(StateLive, LabelRefreshRunsInTheBackgroundAtMostEveryThirtySeconds) {
  ASSERT_OK(connect("admin"));
  sim->set("/ch/17/config/name", {osc::Arg::Text("Nieuw")});
  clock->advance(seconds(29));
  (void)snapshot();
  EXPECT_FALSE(c().label_refresh);

  clock->advance(seconds(1));
  (void)snapshot();
  ASSERT_TRUE(c().label_refresh);
  c().label_refresh->wait();
  // The background read comes from a socket of its own.
  const auto client_port = c().x32->local_port();
  const auto log = sim->log();
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const auto& entry) {
    return entry.address == "/ch/17/config/name" && entry.from.port != client_port;
  }));

  const json answer = snapshot();
  EXPECT_FALSE(c().label_refresh);
  EXPECT_EQ(c().data.mixer_labels.channels.at(17).name, "Nieuw");
  EXPECT_NE(answer["scene"].dump().find("Nieuw"), std::string::npos);
  (void)snapshot();
  EXPECT_FALSE(c().label_refresh);  // the next one only 30 s after this result
}

TEST_F(StateLive, RefreshOfAMixerAddressNoLongerConnectedIsDroppedUnread) {
  ASSERT_OK(connect("admin"));
  sim->set("/ch/17/config/name", {osc::Arg::Text("Oude mixer")});
  clock->advance(seconds(30));
  (void)snapshot();
  ASSERT_TRUE(c().label_refresh);
  c().label_refresh->wait();  // its labels of the first mixer wait in the channel

  // The Controller's client now talks to another mixer (same host, another port).
  x32sim::Options options;
  options.clock = clock;
  auto started = x32sim::Simulator::start(options);
  ASSERT_OK(started);
  auto other = std::move(*started);
  other->set("/ch/17/config/name", {osc::Arg::Text("Nieuwe mixer")});
  auto client = osc::X32::create(osc::Ipv4::loopback(), other->port(), clock);
  ASSERT_OK(client);
  ASSERT_OK(client->connect(c().config()));
  c().x32 = std::make_unique<osc::X32>(std::move(*client));

  const json answer = snapshot();
  EXPECT_FALSE(c().label_refresh);  // dropped before its channel was polled; no new one yet
  EXPECT_NE(c().data.mixer_labels.channels.at(17).name, "Oude mixer");
  EXPECT_EQ(answer["scene"].dump().find("Oude mixer"), std::string::npos);

  // Thirty seconds after the dropped one started, the next refresh reads the connected mixer.
  clock->advance(seconds(30));
  (void)snapshot();
  ASSERT_TRUE(c().label_refresh);
  EXPECT_EQ(c().label_refresh->port(), other->port());
  c().label_refresh->wait();
  (void)snapshot();
  EXPECT_EQ(c().data.mixer_labels.channels.at(17).name, "Nieuwe mixer");
  c().x32.reset();  // before the other mixer goes
}

TEST_F(StateLive, DisconnectedSnapshotStopsTheRefresh) {
  ASSERT_OK(connect("admin"));
  clock->advance(seconds(30));
  (void)snapshot();
  ASSERT_TRUE(c().label_refresh);
  c().disconnect_mixer();
  const json answer = snapshot();
  EXPECT_FALSE(c().label_refresh);
  EXPECT_EQ(answer["connected"], false);
}

TEST_F(StateLive, FailedSceneCheckBlocksTheLinkInTheSameSnapshot) {
  ASSERT_OK(connect("admin"));
  x32sim::Identity other;
  other.model = "XR18";
  sim->set_identity(other);
  clock->advance(seconds(1));
  const json answer = snapshot();
  EXPECT_EQ(answer["connected"], false);
  EXPECT_EQ(answer["mode"], "disconnected");
  ASSERT_TRUE(answer["live_error"].is_string());
  EXPECT_EQ(answer["live_error"].get<std::string>().rfind("Verbinding geblokkeerd: ", 0), 0u);
  EXPECT_EQ(answer["mix"]["master_db"], -90.0);
}

// A snapshot built from the same mixes as the last one copies the last one's; the mixes are
// compared bit for bit, so a value that turns from 0 into -0 or back shows as it now is.
TEST_F(StateLive, ASignedZeroIsAChangeOfTheShownMix) {
  ASSERT_OK(connect("admin"));
  struct Case {
    const char* what;
    double& (*field)(Mix&);
    const char* shown_at;
    double before;
    double after;
    const char* written;  // the value's text in the answer
  };
  const std::vector<Case> cases = {
      {"pan turns into -0", [](Mix& m) -> double& { return m.sends.at("17").pan; }, "/sends/17/pan", 0.0, -0.0,
       "-0.0"},
      {"pan turns into 0", [](Mix& m) -> double& { return m.sends.at("17").pan; }, "/sends/17/pan", -0.0, 0.0,
       "0.0"},
      {"send level turns into -0", [](Mix& m) -> double& { return m.sends.at("18").level_db; },
       "/sends/18/level_db", 0.0, -0.0, "-0.0"},
      {"master turns into -0", [](Mix& m) -> double& { return m.master_db; }, "/master_db", 0.0, -0.0, "-0.0"},
  };
  // The first snapshot of Velko's view reads his mix; within the same instant none reads again.
  ASSERT_OK(c().state("admin", std::string("Velko")));
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const json::json_pointer at(k.shown_at);
    k.field(c().data.mixes.at("Velko")) = k.before;
    auto first = c().state("admin", std::string("Velko"));
    ASSERT_OK(first);
    ASSERT_EQ(std::signbit((*first)["mix"].at(at).get<double>()), std::signbit(k.before));

    k.field(c().data.mixes.at("Velko")) = k.after;
    auto second = c().state("admin", std::string("Velko"));
    ASSERT_OK(second);
    for (const json* mix : {&(*second)["mix"], &(*second)["mixes"]["Velko"]}) {
      EXPECT_EQ(std::signbit(mix->at(at).get<double>()), std::signbit(k.after));
      EXPECT_EQ(mix->at(at).dump(), k.written);
    }
  }
}

TEST_F(StateLive, EmulatorInTheIdentityInAnyCase) {
  x32sim::Identity identity;
  identity.name = "Korvala-EmUlAtOr";
  sim->set_identity(identity);
  ASSERT_OK(connect("admin"));
  EXPECT_EQ(snapshot()["emulator"], true);
}

TEST_F(StateLive, SleepAndWakeReconnectWithFreshChecks) {
  ASSERT_OK(connect("admin"));
  c().live_reads["Vrosk"] = clock->steady_now();
  c().suspend(true);
  EXPECT_FALSE(c().x32);
  EXPECT_TRUE(c().paused);
  EXPECT_TRUE(c().live_reads.empty());
  ASSERT_TRUE(c().resume_target);
  EXPECT_EQ(c().resume_target->port, sim->port());
  EXPECT_FAILS_WITH(c().api("state", json::object(), std::nullopt, std::nullopt),
                    "App gepauzeerd na zes uur; open de app opnieuw");

  c().suspend(true);  // a second sleep changes nothing more
  EXPECT_TRUE(c().paused);

  c().live_error = "oud";
  sim->clear_log();
  c().suspend(false);
  EXPECT_FALSE(c().paused);
  ASSERT_TRUE(c().x32);
  EXPECT_FALSE(c().live_error);
  EXPECT_FALSE(c().resume_target);
  EXPECT_GE(queries("/info"), 1u);
  EXPECT_GE(queries("/status"), 1u);
  // A device without Beheer right or fixed user reads no member mix, but reads the labels.
  EXPECT_EQ(count([](const std::string& a) { return a.rfind("/ch/17/mix/", 0) == 0; }), 0u);
  EXPECT_EQ(queries("/ch/17/config/name"), 1u);
}

// Waking reads the mixes again; the next save stores the pans their mixer positions stand for.
TEST_F(StateLive, WakingStoresThePansAsEvenWholeNumbers) {
  c().data.device_role = "admin";  // a Beheer device reads every member's mix on waking
  ASSERT_OK(connect("admin"));
  ASSERT_OK(c().change_selected("Velko", json{{"channel", 25}, {"patch", {{"pan", 34}}}}, false));
  c().suspend(true);
  c().suspend(false);
  ASSERT_TRUE(c().x32);
  EXPECT_EQ(c().data.mixes.at("Velko").sends.at("25").pan, 34.0);
  ASSERT_OK(c().change_selected("Velko", json{{"channel", 17}, {"patch", {{"on", false}}}}, false));
  EXPECT_EQ(file_json()["mixes"]["Velko"]["sends"]["25"]["pan"], 34.0);
}

TEST_F(StateLive, WakingWithAStoredDuckWaitsForConfirmation) {
  ASSERT_OK(connect("admin"));
  c().data.duck = Duck{};
  c().suspend(true);
  sim->clear_log();
  c().suspend(false);
  EXPECT_FALSE(c().x32);
  EXPECT_EQ(c().live_error, "Herstelgegevens bewaard; bevestig herstel om verder te gaan");
  EXPECT_TRUE(c().confirm_pending);
  EXPECT_EQ(queries("/info"), 0u);
  EXPECT_EQ(snapshot()["idle_recovery"], true);
}

TEST_F(StateLive, WakingWhenTheMixerIsGoneLeavesTheErrorDisconnected) {
  ASSERT_OK(connect("admin"));
  c().suspend(true);
  sim.reset();
  c().suspend(false);
  EXPECT_FALSE(c().x32);
  EXPECT_TRUE(c().live_error);
}

TEST_F(StateLive, DiagnosticSnapshotShowsTheConnectedMixer) {
  ASSERT_OK(connect("admin"));
  const json record = c().diagnostic_snapshot("0.8.50");
  EXPECT_EQ(record["mixer"]["connected"], true);
  EXPECT_EQ(record["mixer"]["firmware"], c().x32->identity()["firmware"]);
  EXPECT_EQ(record["mixer"]["model"], c().x32->identity()["model_name"]);
}

}  // namespace
}  // namespace korvala_core::testing
