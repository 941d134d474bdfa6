// The desktop assistant commands `ruvo_api`, `ruvo_turn` and `ruvo_tool` ("tavendro"), the
// device-role check and the soundcheck exchange worker, against the fake assistant service on
// the developer origin and a stand-in for Tavendro (its tools server and companion listener
// in a fake HOME, started by the launcher hook).
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "fake_tavendro.hpp"
#include "fakes.hpp"
#include <korvala_app_lib/browser_bridge.hpp>
#include <korvala_app_lib/commands.hpp>
#include <korvala_app_lib/onboarding_rights.hpp>
#include <korvala_app_lib/ruvo.hpp>
#include <korvala_app_lib/ruvo_link.hpp>
#include <korvala_app_lib/ruvo_target.hpp>
#include <veltra_network/companion.hpp>
#include <veltra_ruvo/local/link.hpp>
#include <veltra_ruvo/testing/fake_service.hpp>
#include <veltra_support/files.hpp>
#include <veltra_support/testing/matchers.hpp>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using veltra_ruvo::testing::FakeService;
using veltra_ruvo::testing::Reply;
using veltra_ruvo::testing::SeenRequest;
using korvala_app_tests::FakeTavendroTools;
namespace activity = veltra_browser_bridge::activity;
namespace companion = veltra_network::companion;
namespace local = veltra_ruvo::local;

// A lower-case id in the usual 8-4-4-4-12 form. The tests use it as a conversation, as an execute
// ticket and as a device id, so a change here reaches all three, and the upper-case twin in the
// device-role test must change with it.
const std::string kConversation = "0f8e2c1a-5b3d-4e7f-9a6b-1c2d3e4f5a6b";
const json kRead{{"op", "read"}, {"tool", "setlist_read"}, {"input", json::object()}};

// The Controller as the assistant commands see it: the actor of every access check and the
// soundcheck exchange, both set by the test.
class ScriptedCore final : public korvala_app_lib::CoreLink {
 public:
  using Access = korvala_app_lib::Access;
  Access peer_tick() override { return Access::kDone; }
  Access suspend(bool) override { return Access::kDone; }
  Access report_visibility(bool) override { return Access::kDone; }
  // Fails with a text of its own, so a command that strays into this call shows up in the test's
  // message instead of passing on an empty answer.
  Access api(const korvala_app_lib::ApiCall&, veltra_support::Result<json>& answer) override {
    answer = veltra_support::fail("niet nagebootst");
    return Access::kDone;
  }
  Access require_beheer(veltra_support::Status&) override { return Access::kDone; }
  // Ignores the user the caller asks about and gives the scripted actor. It reads under the lock
  // because a service script or a channel hook may change the actor while a command is still
  // running, which is how the tests make a user switch in mid-request.
  Access ruvo_access(const std::optional<std::string>&, veltra_support::Result<std::string>& actor) override {
    std::lock_guard lock(mutex_);
    actor = actor_;
    return Access::kDone;
  }
  Access ruvo_local(const std::string& actor, const json& request, veltra_support::Result<json>& answer) override {
    answer = json{{"actor", actor}, {"request", request}};
    return Access::kDone;
  }
  // Counts the pass even when there is no owner, so that a test can wait for passes in which
  // nothing is sent. Without an owner `outgoing` stays as the caller gave it. The count and the
  // copy of the packet share one lock: a pass counted after set_owner has returned carries the new
  // packet.
  Access soundcheck_outgoing(std::optional<SoundcheckPacket>& outgoing) override {
    std::lock_guard lock(mutex_);
    ++passes_;
    if (owner_) outgoing = SoundcheckPacket{*owner_, packet_};
    return Access::kDone;
  }
  Access soundcheck_incoming(const json& answer) override {
    std::lock_guard lock(mutex_);
    received_.push_back(answer);
    return Access::kDone;
  }

  void set_actor(std::string actor) {
    std::lock_guard lock(mutex_);
    actor_ = std::move(actor);
  }
  // Owner and packet change together under the lock, so a pass never pairs a new owner with the
  // packet of the one before. An empty owner stops the sending but not the passes.
  void set_owner(std::optional<std::string> owner, json packet = json{{"run", 1}}) {
    std::lock_guard lock(mutex_);
    owner_ = std::move(owner);
    packet_ = std::move(packet);
  }
  int passes() {
    std::lock_guard lock(mutex_);
    return passes_;
  }
  std::vector<json> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  std::mutex mutex_;
  std::string actor_ = "Velko:Velko";
  std::optional<std::string> owner_;
  json packet_;
  int passes_ = 0;
  std::vector<json> received_;
};

// Keeps what a turn sends, in order, and lets a test act in the middle of the stream through
// `on_send`. It reports each send as delivered, so a turn that stops early here stops for another
// reason than a closed channel.
class RecordingChannel final : public korvala_app_lib::Channel {
 public:
  bool send(const json& message) override {
    std::lock_guard lock(mutex_);
    messages_.push_back(message);
    // The hook runs after the message is stored and with the mutex still held, so it must not call
    // `send` or `messages` on this channel: the mutex is not recursive. It may change the core,
    // which has a lock of its own.
    if (on_send) on_send(message);
    return true;
  }
  std::vector<json> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  // Set it before the command that sends, since the member itself is assigned without the lock.
  std::function<void(const json&)> on_send;

 private:
  std::mutex mutex_;
  std::vector<json> messages_;
};

// Runs the commands against a fake HOME with two manual clocks: `clock_` for the commands and the
// activity tracker, `worker_clock_` for the soundcheck worker and the launcher. Time that passes
// for one is not seen by the other, so putting the app to sleep does not shift the worker's
// pauses. A test prepares the service, Tavendro and the launcher first and calls start_link after
// that, because the worker begins its passes at once.
class RuvoCommands : public ::testing::Test {
 protected:
  RuvoCommands() {
    // Tavendro's endpoint file is looked up below HOME, so this keeps the tests away from an
    // installed app. The developer variables are cleared below for the same reason: a value from
    // the surrounding shell would give a target to tests that need to have none.
    env_.set("HOME", home_.path().string());
    env_.set("KORVALA_NATIVE_DATA", (home_.path() / "korvala").string());
    env_.unset("VELTRA_RUVO_DEV_ORIGIN");
    env_.unset("VELTRA_RUVO_DEV_TOKEN");
    core_ = std::make_shared<ScriptedCore>();
    tracker_ = activity::Activity::create([](bool) {}, clock_);
    // On the worker's clock, so that its pause after a failed start passes with the worker's.
    launcher_ = std::make_shared<companion::Launcher>(worker_clock_, [this](companion::App app) {
      std::lock_guard lock(mutex_);
      // Noted before the outcome is known, so failed starts count as launches too, and stamped
      // with the worker's clock so that the distance between attempts can be checked.
      launches_.push_back(worker_clock_->steady_now());
      if (app == companion::App::kTavendro && start_on_launch_) {
        // The tools server comes up inside the launch call, so a caller that probes after a
        // successful start can find it straight away.
        tavendro_ = std::make_unique<FakeTavendroTools>(tavendro_answer_);
        return veltra_support::Status{};
      }
      return veltra_support::Status(veltra_support::fail("Tavendro is niet geïnstalleerd"));
    });
  }
  ~RuvoCommands() override {
    // The link goes first, as it was given the core and the tracker and would otherwise stand in
    // the way of the wait below.
    link_.reset();
    // The soundcheck worker holds the core and the tracker while it makes a pass, and a pass may
    // call the launcher, which writes into this fixture: the fixture outlives every pass.
    std::weak_ptr<ScriptedCore> core = core_;
    // Both weak pointers are taken before the resets. Once the fixture's own references are gone
    // they expire only when a pass still under way has let go of its references, which is what the
    // wait looks for.
    std::weak_ptr<activity::Activity> tracker = tracker_;
    core_.reset();
    tracker_.reset();
    EXPECT_TRUE(veltra_testing::eventually([&] { return core.expired() && tracker.expired(); }));
  }

  // May be called more than once in a test. The new service replaces the old one together with its
  // list of seen requests, so a count taken afterwards starts from zero.
  void developer_service(FakeService::Script script) {
    service_ = std::make_unique<FakeService>(std::move(script));
    env_.set("VELTRA_RUVO_DEV_ORIGIN", service_->origin());
    env_.set("VELTRA_RUVO_DEV_TOKEN", "testcode-1");
  }
  // The assistant link with the worker on its own manual clock.
  void start_link() {
    // The runtime receives the launcher as it is now: a test that wants another launcher must
    // replace it before this call. The function returns void because ASSERT_OK can only be used in
    // such a function.
    auto created = korvala_app_lib::ruvo_link::create(home_.path() / "korvala", core_, tracker_,
                                                      {.clock = clock_, .worker_clock = worker_clock_, .launcher = launcher_});
    ASSERT_OK(created);
    link_ = *created;
  }
  // Built anew for each command, so it carries the current link, launcher and channel. `link_` is
  // null in tests that never call start_link. The channel factory ignores its argument, so
  // whatever `onEvent` holds, the messages arrive in `channel_`.
  korvala_app_lib::CallContext context() {
    korvala_app_lib::SharedObjects objects;
    objects.core = core_;
    objects.activity = tracker_;
    objects.launcher = launcher_;
    objects.ruvo_link = link_;
    return korvala_app_lib::CallContext{objects, nullptr, [this](const json&) { return channel_; }};
  }
  korvala_app_lib::Answer command(const std::string& name, const json& arguments) {
    return korvala_app_tests::call(context(), name, arguments.dump());
  }
  // Moves only the commands' clock. The assertion on expire makes sure that the seven hours did
  // put the app to sleep, so that a later refusal can be laid to the pause.
  void fall_asleep() {
    clock_->advance(7h);
    ASSERT_TRUE(tracker_->expire());
  }
  std::size_t launches() {
    std::lock_guard lock(mutex_);
    return launches_.size();
  }

  // Members are destroyed in reverse order, so the directory and the environment outlast the fake
  // servers, the link and the launcher declared after them.
  veltra_testing::TempDir home_;
  korvala_app_tests::Env env_;
  std::shared_ptr<veltra_support::ManualClock> clock_ = std::make_shared<veltra_support::ManualClock>();
  std::shared_ptr<veltra_support::ManualClock> worker_clock_ = std::make_shared<veltra_support::ManualClock>();
  std::shared_ptr<ScriptedCore> core_;
  std::shared_ptr<activity::Activity> tracker_;
  std::shared_ptr<companion::Launcher> launcher_;
  std::shared_ptr<korvala_app_lib::ruvo_link::Runtime> link_;
  std::shared_ptr<RecordingChannel> channel_ = std::make_shared<RecordingChannel>();
  std::unique_ptr<FakeService> service_;
  // Guards `launches_`, which the worker's launches fill while the test reads it.
  // `start_on_launch_` is read under it as well, but tests write it without the lock and so must
  // do that before start_link.
  std::mutex mutex_;
  std::vector<veltra_support::Clock::SteadyPoint> launches_;
  bool start_on_launch_ = true;
  // Echoes the tool's name, so the answer to kRead is {"tool":"setlist_read"} and shows that the
  // request reached this server.
  FakeTavendroTools::Answer tavendro_answer_ = [](const std::string&, const json& body) -> veltra_support::Result<json> {
    return json{{"tool", body.value("tool", "")}};
  };
  std::unique_ptr<FakeTavendroTools> tavendro_;
};

TEST_F(RuvoCommands, ApiSendsTheRequestAndDropsAReplyForAnotherUser) {
  developer_service([this](const SeenRequest& seen) {
    // The user changes after the request has left and before its reply is back. The reply is a
    // good 200, so only a second look at the actor can refuse it.
    if (seen.target.ends_with("/usage")) core_->set_actor("Zeft:Zeft");
    return Reply::json(200, R"({"turns":3})");
  });
  EXPECT_EQ(*command("ruvo_api", {{"method", "GET"}, {"path", "/memory"}, {"body", nullptr}}), (json{{"turns", 3}}));
  EXPECT_FAILS_WITH(command("ruvo_api", {{"method", "GET"}, {"path", "/usage"}}),
                    "Gebruiker gewijzigd; open een nieuw gesprek");
  // The slash at the end is enough to refuse the path. The refusal comes before anything is sent:
  // the service sees two requests, /memory and /usage, and the latter counts although its reply
  // was dropped.
  EXPECT_FAILS_WITH(command("ruvo_api", {{"method", "GET"}, {"path", "/memory/"}}),
                    "Deze Ruvo-aanvraag is niet toegestaan");
  const auto requests = service_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer testcode-1");
  EXPECT_TRUE(requests[0].body.empty());
  // A null body must send neither content nor a content type; an encoded "null" would fail both
  // this check and the one above.
  EXPECT_EQ(requests[0].headers.count("content-type"), 0u);
}

TEST_F(RuvoCommands, TheDeveloperOriginNeedsItsToken) {
  developer_service([](const SeenRequest&) { return Reply::json(200, "{}"); });
  env_.unset("VELTRA_RUVO_DEV_TOKEN");
  EXPECT_FAILS_WITH(command("ruvo_api", {{"method", "GET"}, {"path", ""}}), "Ruvo-testcode ontbreekt");
  EXPECT_FAILS_WITH(korvala_app_lib::ruvo::target(), "Ruvo-testcode ontbreekt");
  env_.set("VELTRA_RUVO_DEV_TOKEN", "t");
  ASSERT_OK(korvala_app_lib::ruvo::target());
  EXPECT_EQ(korvala_app_lib::ruvo::target()->client, "Korvala test");
  // Neither the refused command nor finding the target may contact the service.
  EXPECT_TRUE(service_->requests().empty());
}

TEST_F(RuvoCommands, ATurnStreamsToTheChannelAndEnds) {
  developer_service([](const SeenRequest&) {
    // Three blocks that become four messages: the text event, a ping with an empty object for the
    // comment line, the done event, and an "end" that is not in the stream but is added when it
    // closes. The command itself returns null, since all content goes through the channel.
    return Reply::stream("event: text\ndata: {\"delta\":\"hoi\"}\n\n: keep\n\nevent: done\ndata: {}\n\n");
  });
  EXPECT_EQ(*command("ruvo_turn", {{"conversation", kConversation}, {"body", {{"text", "hoi"}}}, {"onEvent", json::object()}}),
            json(nullptr));
  EXPECT_EQ(channel_->messages(), (std::vector<json>{{{"event", "text"}, {"data", {{"delta", "hoi"}}}},
                                                      {{"event", "ping"}, {"data", json::object()}},
                                                      {{"event", "done"}, {"data", json::object()}},
                                                      {{"event", "end"}}}));
  EXPECT_EQ(service_->requests().at(0).target,
            "/api/grupelo/v1/assistant/conversations/" + kConversation + "/turn");
}

TEST_F(RuvoCommands, ATurnStopsForAnotherUserAndStillEnds) {
  developer_service([](const SeenRequest&) { return Reply::stream("data: 1\n\ndata: 2\n\ndata: 3\n\n"); });
  // The switch happens while the first event is being delivered, so that event still arrives and 2
  // and 3 do not. The "end" must follow even then, or the receiver would wait for more. A block
  // without an event name is passed on as "message".
  channel_->on_send = [this](const json&) { core_->set_actor("Zeft:Zeft"); };
  EXPECT_EQ(*command("ruvo_turn", {{"conversation", kConversation}, {"body", json::object()}, {"onEvent", json::object()}}),
            json(nullptr));
  EXPECT_EQ(channel_->messages(),
            (std::vector<json>{{{"event", "message"}, {"data", 1}}, {{"event", "end"}}}));
}

TEST_F(RuvoCommands, ATurnRefusedOrWithoutTarget) {
  // Without a developer origin and without Tavendro's online settings there is no target.
  EXPECT_EQ(*command("ruvo_turn", {{"conversation", kConversation}, {"body", json::object()}, {"onEvent", json::object()}}),
            json(nullptr));
  ASSERT_EQ(channel_->messages().size(), 1u);
  EXPECT_EQ(channel_->messages()[0]["event"], "failed");
  // Compared with the error of target() itself, so the text shown to the user is the cause and not
  // a general failure. The command still succeeds with null: a turn that cannot start is reported
  // on the channel.
  EXPECT_EQ(channel_->messages()[0]["data"]["error"], korvala_app_lib::ruvo::target().error());

  developer_service([](const SeenRequest&) { return Reply::stream("data: 1\n\n"); });
  EXPECT_EQ(*command("ruvo_turn", {{"conversation", "gesprek"}, {"body", json::object()}, {"onEvent", json::object()}}),
            json(nullptr));
  EXPECT_EQ(channel_->messages().back(), (json{{"event", "failed"}, {"data", {{"error", "Onbekend gesprek"}}}}));

  // While asleep the rule is the other way round: the command itself fails and nothing is put on
  // the channel, so the message count must stay as it is here.
  const std::size_t before = channel_->messages().size();
  fall_asleep();
  EXPECT_FAILS_WITH(
      command("ruvo_turn", {{"conversation", kConversation}, {"body", json::object()}, {"onEvent", json::object()}}),
      "Korvala is gepauzeerd");
  EXPECT_FAILS_WITH(command("ruvo_api", {{"method", "GET"}, {"path", ""}}), "Korvala is gepauzeerd");
  EXPECT_EQ(channel_->messages().size(), before);
  // The service was up for both the bad conversation id and the sleeping app, so this shows that
  // each was refused before a request went out.
  EXPECT_TRUE(service_->requests().empty());
}

TEST_F(RuvoCommands, TheDeviceRoleComesFromTheManifestAndTheStatus) {
  // The same id as kConversation in capitals. The first row accepts it when no id is expected; the
  // row "another device" expects the lower-case form and fails, which shows that the comparison
  // heeds letter case.
  const std::string upper = "0F8E2C1A-5B3D-4E7F-9A6B-1C2D3E4F5A6B";
  const struct {
    const char* name;
    std::string manifest;
    std::string status;
    // The device id the caller already knows; without one the manifest's id is not compared with
    // anything.
    std::optional<std::string> expected;
    // When set, the check must fail with this text and `beheer` is not looked at. A role that is
    // no string and a role with an unknown word have separate texts: 1 gives "geen beheervlag",
    // "Beheer" gives "onbekende beheervlag".
    std::optional<std::string> error;
    bool beheer;
  } cases[] = {
      {"an upper-case id", R"({"device_id":")" + upper + "\"}", R"({"protocol":"veltra-ruvo-1","role":"beheer"})",
       std::nullopt, std::nullopt, true},
      {"a member", R"({"device_id":")" + kConversation + "\"}", R"({"protocol":"veltra-ruvo-1","role":"member"})",
       kConversation, std::nullopt, false},
      {"a capital B", R"({"device_id":")" + kConversation + "\"}", R"({"protocol":"veltra-ruvo-1","role":"Beheer"})",
       std::nullopt, "Ruvo-status bevat een onbekende beheervlag", false},
      {"no role", R"({"device_id":")" + kConversation + "\"}", R"({"protocol":"veltra-ruvo-1","role":1})",
       std::nullopt, "Ruvo-status bevat geen beheervlag", false},
      {"another protocol", R"({"device_id":")" + kConversation + "\"}", R"({"protocol":"veltra-ruvo-2","role":"member"})",
       std::nullopt, "Ruvo-status heeft een onbekend protocol", false},
      {"another device", R"({"device_id":")" + upper + "\"}", R"({"protocol":"veltra-ruvo-1","role":"member"})",
       kConversation, "Online apparaatcode komt niet overeen met het bestaande suite-profiel", false},
      {"no id", R"({"device_id":"x"})", R"({"protocol":"veltra-ruvo-1","role":"member"})", std::nullopt,
       "Apparaatmanifest bevat geen geldige apparaatcode", false},
      {"no JSON", "<html>", "{}", std::nullopt, "Apparaatmanifest onleesbaar", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    developer_service([&](const SeenRequest& seen) {
      // Any path other than the manifest gets the status, so each row can break one of the two
      // documents and leave the other good.
      return Reply::json(200, seen.target == "/api/grupelo/v1/manifest" ? c.manifest : c.status);
    });
    auto role = korvala_app_lib::ruvo::authenticated_device_role(c.expected);
    if (c.error) {
      EXPECT_FAILS_WITH(role, *c.error);
    } else {
      ASSERT_OK(role);
      EXPECT_EQ(role->beheer, c.beheer);
    }
  }
  developer_service([](const SeenRequest&) { return Reply::json(503, "{}"); });
  EXPECT_FAILS_WITH(korvala_app_lib::ruvo::authenticated_device_role(std::nullopt), "Apparaatmanifest gaf HTTP 503");
  const auto seen = service_->requests();
  // One request: when the manifest fails, the status is not asked for.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].headers.at("authorization"), "Bearer testcode-1");
  EXPECT_EQ(seen[0].headers.at("accept"), "application/json");
}

TEST_F(RuvoCommands, ToolsOfTavendroStartItOnlyForWhatIsNoExecute) {
  start_link();
  // An execute must not start a closed Tavendro, so it fails with a request to open the app and
  // the launch count stays zero. The read below is the contrast: it launches once and is then
  // answered by the server that came up.
  EXPECT_FAILS_WITH(command("ruvo_tool", {{"target", "tavendro"}, {"body", {{"op", "execute"}, {"ticket", kConversation}}}}),
                    "Open de andere VELTRA-app op dit toestel");
  EXPECT_EQ(launches(), 0u);

  auto read = command("ruvo_tool", {{"target", "tavendro"}, {"body", kRead}});
  ASSERT_OK(read);
  EXPECT_EQ(*read, (json{{"tool", "setlist_read"}}));
  EXPECT_EQ(launches(), 1u);
  ASSERT_EQ(tavendro_->seen().size(), 1u);
  // The actor Tavendro sees is built from the link's instance and the core's actor, here
  // "korvala:", the instance, then ":Velko:Velko".
  EXPECT_EQ(tavendro_->seen()[0]["actor"], "korvala:" + link_->instance + ":Velko:Velko");

  EXPECT_FAILS_WITH(command("ruvo_tool", {{"target", "quenmar"}, {"body", kRead}}), "Onbekende app");
  EXPECT_FAILS_WITH(command("ruvo_tool", {{"target", "tavendro"}, {"body", {{"op", "ping"}}}}), "Ongeldige Ruvo-functie");
}

TEST_F(RuvoCommands, ATavendroThatNeverGetsReadyIsReportedAfterItsWait) {
  // Started, but its tools server's file is withdrawn: the probes find nothing to ask.
  launcher_ = std::make_shared<companion::Launcher>(worker_clock_, [this](companion::App) {
    tavendro_ = std::make_unique<FakeTavendroTools>(tavendro_answer_);
    // Must come after the fake is made, as the fake puts the file there. The start itself still
    // counts as successful, so the command goes on to wait for readiness instead of reporting a
    // failed launch.
    std::filesystem::remove(*companion::platform_dir(companion::App::kTavendro) / local::kEndpointFile);
    return veltra_support::Status{};
  });
  start_link();
  const auto started = clock_->steady_now();
  EXPECT_FAILS_WITH(command("ruvo_tool", {{"target", "tavendro"}, {"body", kRead}}),
                    "De andere app is gestart, maar Ruvo is nog niet gereed. Controleer daar de koppeling.");
  // The command waits on `clock_`, which nothing else moves here, so the difference is its own
  // waiting time: at least 3 s and less than 3.2 s.
  EXPECT_GE(clock_->steady_now() - started, 3s);
  EXPECT_LT(clock_->steady_now() - started, 3s + 200ms);
}

TEST_F(RuvoCommands, TheWorkerSendsTheOwnersSoundcheckToTavendro) {
  tavendro_ = std::make_unique<FakeTavendroTools>([this](const std::string&, const json&) -> veltra_support::Result<json> {
    // The answer carries the worker's time in milliseconds. It comes back through the core, so the
    // distance between two exchanges can be read from what was received.
    return json{{"at", (worker_clock_->steady_now().time_since_epoch() / 1ms)}};
  });
  start_link();
  ASSERT_TRUE(veltra_testing::eventually([&] { return core_->passes() >= 3; }));
  EXPECT_TRUE(tavendro_->seen().empty());  // without an owner nothing is sent

  core_->set_owner("Velko", json{{"run", 7}});
  ASSERT_TRUE(veltra_testing::eventually([&] { return core_->received().size() >= 3; }));
  const auto seen = tavendro_->seen();
  // The first request seen is already the full exchange: the owner has become `member` and the
  // packet {"run":7} sits under `exchange`. The actor is fixed and does not name the user.
  EXPECT_EQ(seen[0], (json{{"actor", "korvala-soundcheck:native"},
                           {"body",
                            {{"op", "read"},
                             {"tool", "korvala_soundcheck"},
                             {"input", {{"member", "Velko"}, {"exchange", {{"run", 7}}}}}}}}));
  const auto received = core_->received();
  for (std::size_t i = 1; i < received.size(); ++i) {
    // Measured on the worker's clock: if one answer says 1400, the next may say 2100 or later, not
    // 2099.
    EXPECT_GE(received[i]["at"].get<long long>() - received[i - 1]["at"].get<long long>(), 700);
  }
  EXPECT_EQ(launches(), 0u);
}

TEST_F(RuvoCommands, TheWorkerWakesAClosedTavendroAtOnceThenEvery30Seconds) {
  start_on_launch_ = false;
  core_->set_owner("Velko");
  // Taken before the link exists, because the worker moves this clock as soon as it runs.
  const auto start = worker_clock_->steady_now();
  start_link();
  ASSERT_TRUE(veltra_testing::eventually([&] { return core_->passes() >= 150; }));  // over 100 s of passes
  std::vector<veltra_support::Clock::SteadyPoint> at;
  {
    std::lock_guard lock(mutex_);
    at = launches_;
  }
  // At 700 ms a pass, 150 passes span about 105 s. With a first launch near 0.7 s and 30 s between
  // attempts, a third falls near 61 s, well inside that span.
  ASSERT_GE(at.size(), 3u);
  EXPECT_LE(at[0] - start, 700ms + 1ms);
  for (std::size_t i = 1; i < at.size(); ++i) EXPECT_GE(at[i] - at[i - 1], 30s);
}

TEST_F(RuvoCommands, TheWorkerWakesNoTavendroThatRuns) {
  // Tavendro answers with an error, or the packet is too large for a tool request: it runs, so
  // it is not woken.
  tavendro_ = std::make_unique<FakeTavendroTools>(
      [](const std::string&, const json&) -> veltra_support::Result<json> { return veltra_support::fail("Geen run"); });
  core_->set_owner("Velko");
  start_link();
  ASSERT_TRUE(veltra_testing::eventually([&] { return tavendro_->seen().size() >= 3; }));
  core_->set_owner("Velko", json{{"x", std::string(5000, 'a')}});
  // Read after the packet was changed, so the passes counted from here on all carry the large one.
  // Waiting for three of them gives the earlier ones time to finish before the checks below.
  const int passes = core_->passes();
  ASSERT_TRUE(veltra_testing::eventually([&] { return core_->passes() >= passes + 3; }));
  EXPECT_EQ(launches(), 0u);
  EXPECT_EQ(tavendro_->wakes(), 0);
  // An error from Tavendro is not an answer: it must not be handed to the core.
  EXPECT_TRUE(core_->received().empty());
}

TEST_F(RuvoCommands, TheWorkerDropsAnAnswerThatArrivesAfterTheAppFellAsleep) {
  tavendro_ = std::make_unique<FakeTavendroTools>([this](const std::string&, const json&) -> veltra_support::Result<json> {
    // Runs before the answer is returned, so the app is already asleep when the worker receives
    // it.
    clock_->advance(7h);
    (void)tracker_->expire();
    return json(1);
  });
  core_->set_owner("Velko");
  start_link();
  // Each answer puts the app to sleep, so nothing is sent between the sleep and the next touch:
  // the count taken then is the one the next send must pass.
  std::size_t count = 0;
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(veltra_testing::eventually([&] { return tavendro_->seen().size() > count; }));
    // A request that has been seen does not prove that its handler has finished, so the sleep is
    // awaited as well. A touch before it would be undone by the expiry and the next round would
    // wait in vain.
    ASSERT_TRUE(veltra_testing::eventually([&] { return tracker_->sleeping(); }));
    count = tavendro_->seen().size();
    tracker_->touch();
  }
  // Three rounds account for three requests; the fourth shows that the worker takes up again after
  // the last touch, although each answer so far was dropped.
  ASSERT_TRUE(veltra_testing::eventually([&] { return tavendro_->seen().size() >= 4; }));
  EXPECT_TRUE(core_->received().empty());
}

TEST_F(RuvoCommands, TheProfileExchangeChecksItsBodyAndAsksTavendro) {
  tavendro_ = std::make_unique<FakeTavendroTools>(
      [](const std::string&, const json& body) -> veltra_support::Result<json> { return body["input"]; });
  using korvala_app_lib::ruvo_link::member_profile_exchange;
  const json snapshot{{"namespace", "band-1"}, {"member", "Velko"}, {"mix", 1}};
  // A key besides `snapshot` is refused, even when the snapshot is null.
  EXPECT_FAILS_WITH(member_profile_exchange("band-1", "Velko", {{"snapshot", nullptr}, {"x", 1}}, false),
                    "Ongeldige profieluitwisseling");
  EXPECT_FAILS_WITH(member_profile_exchange("band-1", "Velkoo", {{"snapshot", nullptr}}, false),
                    "Profielidentiteit ontbreekt");
  EXPECT_FAILS_WITH(member_profile_exchange(std::string(81, 'n'), "Velko", {{"snapshot", nullptr}}, false),
                    "Profielidentiteit ontbreekt");
  // The snapshot names its own member, Velko, and that must match the member asked for.
  EXPECT_FAILS_WITH(member_profile_exchange("band-1", "Zeft", {{"snapshot", snapshot}}, false),
                    "Profielwijziging hoort bij een andere gebruiker");
  // With a null snapshot there is no change whose owner could differ, so Zeft may ask. The last
  // argument picks the actor: true gives "korvala-profile-web:verified", false
  // "korvala-profile:native".
  EXPECT_OK(member_profile_exchange("band-1", "Zeft", {{"snapshot", nullptr}}, true));
  EXPECT_EQ(*member_profile_exchange("band-1", "Velko", {{"snapshot", snapshot}}, false),
            (json{{"namespace", "band-1"}, {"member", "Velko"}, {"snapshot", snapshot}}));
  const auto seen = tavendro_->seen();
  // Six calls, two requests: the four refusals above never reach Tavendro. No link is started
  // either, so the exchange finds the tools server by itself.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["actor"], "korvala-profile-web:verified");
  EXPECT_EQ(seen[1]["actor"], "korvala-profile:native");
  EXPECT_EQ(seen[1]["body"]["tool"], "korvala_member_profile");
}

// The bridge handler's profile exchange: a personal writable session's member, asked as a
// verified web request with the session's namespace.
TEST_F(RuvoCommands, TheBridgeHandlersProfileExchangeAsksTavendroForTheSessionsMember) {
  tavendro_ = std::make_unique<FakeTavendroTools>(
      [](const std::string&, const json& body) -> veltra_support::Result<json> { return body["input"]; });
  korvala_app_lib::browser_bridge::Mixer mixer(home_.path() / "korvala", {});
  veltra_browser_bridge::grants::Claims claims;
  claims.id = "0b6f2a52-64f4-4a55-9a3e-2d7f0c1e5a01";
  claims.issuer = "5f0c2a4e-8d1b-4c6a-9e3f-7b2d1a0c9e84";
  claims.service = "mix";
  claims.member = "Velko";
  claims.writable = true;
  claims.namespace_ = "band-1";
  const json snapshot{{"namespace", "band-1"}, {"member", "Velko"}, {"mix", 1}};
  // Namespace and member come from the claims and not from the body, which brings only the
  // snapshot. That is why the snapshot for Zeft is refused next: these claims are Velko's.
  auto answer = mixer.member_profile_lan(claims, std::nullopt, {{"snapshot", snapshot}});
  ASSERT_OK(answer);
  EXPECT_EQ(*answer, (json{{"namespace", "band-1"}, {"member", "Velko"}, {"snapshot", snapshot}}));
  EXPECT_FAILS_WITH(mixer.member_profile_lan(claims, std::nullopt, {{"snapshot", {{"namespace", "band-1"}, {"member", "Zeft"}}}}),
                    "Profielwijziging hoort bij een andere gebruiker");
  // Without write permission even a null snapshot, which changes nothing, is refused.
  claims.writable = false;
  EXPECT_FAILS_WITH(mixer.member_profile_lan(claims, std::nullopt, {{"snapshot", nullptr}}),
                    "Een persoonlijke Korvala-koppeling is nodig");
  const auto seen = tavendro_->seen();
  ASSERT_EQ(seen.size(), 1u);
  // The operation is "read" although the snapshot carries a change, so code that tells reads from
  // writes by `op` cannot rely on it for this tool.
  EXPECT_EQ(seen[0], (json{{"actor", "korvala-profile-web:verified"},
                           {"body",
                            {{"op", "read"},
                             {"tool", "korvala_member_profile"},
                             {"input", {{"namespace", "band-1"}, {"member", "Velko"}, {"snapshot", snapshot}}}}}}));
}

}  // namespace
