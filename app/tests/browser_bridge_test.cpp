// The app's side of the browser bridge: the bridge service built in the data folder and reached
// through the desktop's app API path "bridge/…", its refusals of a damaged file, the fixed bind of
// headless test runs, sleep and wake through the activity tracker, and the app's Handler.
#include <korvala_app_lib/browser_bridge.hpp>

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <iterator>
#include <sys/stat.h>

#include "core_app.hpp"
#include "profile_service.hpp"
#include "scene_archive.hpp"
#include "web_app_libraries.hpp"
#include <korvala_app_lib/scene_cloud.hpp>
#include <korvala_app_lib/commands.hpp>
#include <korvala_app_lib/runtime.hpp>
#include <korvala_core/controller.hpp>
#include <veltra_browser_bridge/testing/test_browser.hpp>
#include <veltra_browser_bridge/testing/test_pki.hpp>
#include <veltra_ruvo/testing/fake_service.hpp>
#include <veltra_ruvo/web/relay.hpp>
#include <veltra_support/testing/matchers.hpp>

namespace {

namespace fs = std::filesystem;
namespace activity = veltra_browser_bridge::activity;
namespace bridge = korvala_app_lib::browser_bridge;
namespace server = veltra_browser_bridge::server;
using korvala_app_tests::web_claims;
using nlohmann::json;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Runs `work` on another thread while this one holds the Controller lock until `work` is done,
// so the bridge finds it busy however long it waits for its turn.
template <class F>
auto while_controller_held(const korvala_app_lib::ControllerHandle& handle, F work) {
  auto held = handle->lock();
  EXPECT_TRUE(held.has_value());
  return std::async(std::launch::async, work).get();
}

// The bridge runtime built on the app's real Controller, with the dispatcher's app API in front.
class BridgeApp : public korvala_app_tests::CoreApp {
 protected:
  std::shared_ptr<bridge::Runtime> runtime;

  // Builds the bridge runtime on the folder as it is now.
  void start() {
    runtime = bridge::create(data, built.handle);
    use_bridge(runtime);
  }

  fs::path config() const { return data / bridge::kConfigFile; }
};

TEST_F(BridgeApp, AFreshFolderGetsItsBridgeAndTheStatusNamesItsHost) {
  start();
  ASSERT_NE(runtime->service, nullptr) << runtime->start_error;
  EXPECT_EQ(runtime->start_error, "");

  const std::string text = read_file(config());
  const auto file = json::parse(text);
  // Compact, in the file's key order, without a certificate bundle yet.
  EXPECT_EQ(nlohmann::ordered_json::parse(text).dump(), text);
  EXPECT_EQ(text.rfind(R"({"identity":{)", 0), 0u);
  EXPECT_NE(text.find(R"("bundle":null},"enabled":true,"issued":{},"revoked":[]})"), std::string::npos) << text;
  EXPECT_EQ(fs::status(config()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  const std::string id = file["identity"]["id"];

  auto status = api("bridge/status");
  ASSERT_OK(status);
  EXPECT_EQ((*status)["ready"], false);
  EXPECT_EQ((*status)["enabled"], true);
  EXPECT_EQ((*status)["sleeping"], false);
  EXPECT_EQ((*status)["id"], id);
  EXPECT_EQ((*status)["service"], "mix");
  EXPECT_EQ((*status)["host"], id + ".mix.veltra.local");
  EXPECT_EQ((*status)["port"], 0);
  EXPECT_EQ((*status)["clients"], 0);
  EXPECT_EQ((*status)["error"], "");
  EXPECT_EQ((*status)["devices"], json::array());
  for (const char* key : {"expires_at", "profile_url", "root_hash", "role"}) EXPECT_TRUE((*status)[key].is_null()) << key;

  // The next start reads the same bridge back.
  runtime.reset();
  context = {};
  tracker.reset();
  start();
  ASSERT_OK(api("bridge/status"));
  EXPECT_EQ((*api("bridge/status"))["id"], id);
  EXPECT_EQ(read_file(config()), text);
}

TEST_F(BridgeApp, TheDesktopsCommandsReachTheService) {
  start();
  auto off = api("bridge/enable", {{"enabled", false}});
  ASSERT_OK(off);
  EXPECT_EQ((*off)["enabled"], false);
  EXPECT_EQ(json::parse(read_file(config()))["enabled"], false);
  EXPECT_EQ((*api("bridge/status"))["enabled"], false);
  EXPECT_FAILS_WITH(api("bridge/enable", {{"enabled", "true"}}), "Kies aan of uit");
  EXPECT_FAILS_WITH(api("bridge/pair", {{"member", "Velko"}}),
                    "Verbind deze app thuis eenmaal met de online bibliotheek om de webbrug in te richten");
  EXPECT_FAILS_WITH(api("bridge/revoke", {{"id", "0b6f2a52-64f4-4a55-9a3e-2d7f0c1e5a01"}}), "Onbekende webkoppeling");
  EXPECT_FAILS_WITH(api("bridge/nope"), "Onbekende webbrugfunctie");
  ASSERT_OK(api("bridge/enable", {{"enabled", true}}));
  EXPECT_EQ((*api("bridge/status"))["enabled"], true);
}

// A file the bridge cannot use stops only the bridge: the desktop hears why, the file stays.
TEST_F(BridgeApp, ARefusedFileIsKeptAndItsTextAnswersEveryBridgeRequest) {
  start();
  const std::string good = read_file(config());
  runtime.reset();
  context = {};
  tracker.reset();

  // A bridge identity of the Tavendro app, made by a bridge of that namespace.
  const fs::path other = temp.path() / "tavendro" / bridge::kConfigFile;
  {
    auto made = server::Service::create("tavendro", other, std::make_shared<bridge::Mixer>(temp.path(), std::weak_ptr<korvala_app_lib::ControllerHandle::element_type>()));
    ASSERT_OK(made);
  }
  json extra = json::parse(good);
  extra["paired"] = true;
  struct Case {
    std::string name, bytes, text;
  };
  const std::vector<Case> cases = {
      {"one byte over the limit", good + std::string(server::kMaxConfigBytes + 1 - good.size(), ' '),
       "Bruggegevens te groot; origineel bewaard"},
      {"an extra key", extra.dump(), "Bruggegevens beschadigd; bestaand vertrouwen is bewaard"},
      {"not JSON", good.substr(0, good.size() - 1), "Bruggegevens beschadigd; bestaand vertrouwen is bewaard"},
      {"a tavendro identity", read_file(other), "Brugidentiteit ongeldig; origineel bewaard"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(config(), c.bytes);
    start();
    EXPECT_EQ(runtime->service, nullptr);
    EXPECT_EQ(runtime->start_error, c.text);
    auto status = api("bridge/status");
    ASSERT_OK(status);
    EXPECT_EQ(*status, (json{{"devices", json::array()}, {"enabled", false}, {"error", c.text}, {"ready", false}}));
    EXPECT_FAILS_WITH(api("bridge/enable", {{"enabled", true}}), c.text);
    EXPECT_FAILS_WITH(api("bridge/pair", {{"member", "Velko"}}), c.text);
    EXPECT_EQ(read_file(config()), c.bytes);
  }

  // Exactly at the limit the file is read.
  write_file(config(), good + std::string(server::kMaxConfigBytes - good.size(), ' '));
  start();
  ASSERT_NE(runtime->service, nullptr) << runtime->start_error;
  EXPECT_EQ((*api("bridge/status"))["id"], json::parse(good)["identity"]["id"]);
}

TEST_F(BridgeApp, OnlyAHeadlessRunBindsTheBridgeToItsTestAddress) {
  struct Case {
    std::optional<std::string> headless, bind;
    std::optional<server::BindAddress> expected;
  };
  const std::vector<Case> cases = {
      {"1", "127.0.0.1:17772", server::BindAddress{"127.0.0.1", 17772}},
      {"1", "192.168.50.2:443", server::BindAddress{"192.168.50.2", 443}},
      {std::nullopt, "127.0.0.1:17772", std::nullopt},
      {"true", "127.0.0.1:17772", std::nullopt},
      {"1 ", "127.0.0.1:17772", std::nullopt},
      {"1", std::nullopt, std::nullopt},
      {"1", "", std::nullopt},
      {"1", "127.0.0.1", std::nullopt},
      {"1", "127.0.0.1:", std::nullopt},
      {"1", "localhost:17772", std::nullopt},
      {"1", "127.0.0.1:65536", std::nullopt},
      {"1", "127.0.0.1:+80", std::nullopt},
      {"1", "127.0.0.1:80 ", std::nullopt},
      {"1", "[::1]:17772", std::nullopt},
      {"1", "127.0.0.01:17772", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headless.value_or("(unset)") + " / " + c.bind.value_or("(unset)"));
    if (c.headless) env.set("KORVALA_HEADLESS", *c.headless);
    else env.unset("KORVALA_HEADLESS");
    if (c.bind) env.set("VELTRA_BROWSER_TEST_BIND", *c.bind);
    else env.unset("VELTRA_BROWSER_TEST_BIND");
    EXPECT_EQ(bridge::fixed_bind(), c.expected);
    start();
    ASSERT_NE(runtime->service, nullptr) << runtime->start_error;
    EXPECT_EQ(runtime->service->inner()->bind, c.expected);
  }
}

// The app's own start of the bridge runs the online server: with a certificate bundle, a
// headless run on its test bind serves a browser that pairs with the code of the desktop's
// "bridge/pair", and the app's Handler answers its requests.
TEST_F(BridgeApp, WithItsCertificateTheBridgeServesABrowserPairedByTheDesktopsCode) {
  const std::int64_t now_s = veltra_support::system_clock()->unix_seconds();
  const auto pki = veltra_browser_bridge::testing::TestPki::make(now_s - 400 * 86'400, now_s + 400 * 86'400);
  server::Config saved;
  saved.identity = pki.bridge("mix", "admin", now_s);
  ASSERT_OK(server::save(config(), saved));
  env.set("KORVALA_HEADLESS", "1");
  env.set("VELTRA_BROWSER_TEST_BIND", "127.0.0.1:0");
  start();
  ASSERT_NE(runtime->service, nullptr) << runtime->start_error;
  ASSERT_TRUE(veltra_testing::eventually([&] {
    auto status = api("bridge/status");
    return status.ok() && (*status)["ready"] == true;
  }));
  const json status = *api("bridge/status");

  auto answer = api("bridge/pair", {{"member", "Velko"}});
  ASSERT_OK(answer);
  EXPECT_EQ(veltra_browser_bridge::testing::pairing_code((*answer)["url"].get<std::string>())[3], status["port"]);
  veltra_browser_bridge::testing::Browser browser;
  browser.connect({status["port"].get<std::uint16_t>(), pki.root_pem(), status["host"].get<std::string>(),
                   std::string(server::web_origin())});
  browser.introduce(browser.pair_frame(veltra_browser_bridge::testing::pairing_token(*answer)));
  EXPECT_EQ(browser.ready["type"], "ready") << browser.ready.dump();
  EXPECT_EQ(browser.ready["member"], "Velko");
  EXPECT_EQ(browser.ready["notifications"], false);
  EXPECT_EQ(browser.ready["features"], json::array());
  const auto devices = (*api("bridge/status"))["devices"];
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0]["name"], "Webapparaat");
  EXPECT_EQ(devices[0]["member"], "Velko");

  const auto request = browser.request("mix/send");
  ASSERT_OK(browser.socket->send(request));
  const auto reply = browser.socket->read();
  ASSERT_OK(reply);
  EXPECT_EQ((*reply)["id"], request["id"]);
  EXPECT_EQ((*reply)["ok"], false);
  // The request reached the Controller, which wants a fresh view of the mix first.
  EXPECT_EQ((*reply)["error"], "Lees eerst de actuele mix terug");
}

TEST_F(BridgeApp, InstallingACertificateChecksItsRoleFirst) {
  // Headless, the bridge's certificate worker asks for no provisioning: elsewhere it tries the
  // Controller for the role once a second, and a try that meets it, or the handle it keeps for
  // that moment, would stand in for the busy and the stopped Controller this test makes itself.
  env.set("KORVALA_HEADLESS", "1");
  start();
  const std::string other_user = "Brugcertificaat hoort bij een andere app-gebruiker";
  const std::string invalid = "Brugcertificaat ongeldig";  // the service's own check comes next
  auto install = [&](const json& body) { return api("bridge/install-certificate", body); };

  // Without a bundle the expected role is the Controller's.
  set_role("Velko");
  EXPECT_FAILS_WITH(install({{"role", "Zeft"}}), other_user);
  EXPECT_FAILS_WITH(install(json::object()), other_user);
  EXPECT_FAILS_WITH(install({{"role", 7}}), other_user);
  EXPECT_FAILS_WITH(install({{"role", "Velko"}}), invalid);
  set_role(std::nullopt);
  EXPECT_FAILS_WITH(install({{"role", "Velko"}}), other_user);
  EXPECT_FAILS_WITH(install(json::object()), invalid);

  // The Controller is only tried.
  auto busy = while_controller_held(built.handle, [&] { return runtime->api("bridge/install-certificate", json::object()); });
  EXPECT_FAILS_WITH(busy, "Korvala bezet");
  EXPECT_OK(runtime->api("bridge/status", json::object()));  // other paths do not touch it
  context.objects.controller.reset();
  built.handle.reset();
  EXPECT_FAILS_WITH(runtime->api("bridge/install-certificate", json::object()), "Korvala gestopt");
}

// A CoreLink that, when the Controller is suspended or resumed, notes whether the bridge
// already sleeps.
class WitnessCore final : public korvala_app_lib::CoreLink {
 public:
  std::weak_ptr<bridge::Runtime> bridge;
  std::vector<std::pair<bool, json>> seen;  // the Controller's flag, the bridge's "sleeping"

  korvala_app_lib::Access suspend(bool asleep) override {
    auto runtime = bridge.lock();
    auto status = runtime ? runtime->api("bridge/status", json::object()) : veltra_support::fail("gone");
    seen.emplace_back(asleep, status ? (*status)["sleeping"] : json("no status"));
    return korvala_app_lib::Access::kDone;
  }
  korvala_app_lib::Access peer_tick() override { return korvala_app_lib::Access::kDone; }
  korvala_app_lib::Access report_visibility(bool) override { return korvala_app_lib::Access::kDone; }
  korvala_app_lib::Access api(const korvala_app_lib::ApiCall&, veltra_support::Result<json>&) override {
    return korvala_app_lib::Access::kDone;
  }
  korvala_app_lib::Access require_beheer(veltra_support::Status&) override { return korvala_app_lib::Access::kDone; }
  korvala_app_lib::Access ruvo_access(const std::optional<std::string>&, veltra_support::Result<std::string>&) override {
    return korvala_app_lib::Access::kDone;
  }
  korvala_app_lib::Access ruvo_local(const std::string&, const json&, veltra_support::Result<json>&) override {
    return korvala_app_lib::Access::kDone;
  }
};

TEST(BridgeRuntime, SleepSuspendsTheBridgeBeforeTheControllerAndWakingResumesIt) {
  veltra_testing::TempDir temp;
  korvala_app_tests::Env env;
  env.set("HOME", temp.path().string());
  auto witness = std::make_shared<WitnessCore>();
  auto clock = std::make_shared<veltra_support::ManualClock>();
  korvala_app_lib::RuntimeOptions options;
  options.clock = clock;
  options.start_monitor = false;
  options.make_core = [&](const fs::path&) -> veltra_support::Result<korvala_app_lib::BuiltCore> {
    return korvala_app_lib::BuiltCore{nullptr, witness};
  };
  auto record = korvala_app_lib::build_runtime(temp.path(), options);
  ASSERT_OK(record);
  auto& app = **record;
  ASSERT_NE(app.bridge->service, nullptr) << app.bridge->start_error;
  witness->bridge = app.bridge;

  clock->advance(activity::kIdleLimit);
  ASSERT_TRUE(app.activity->expire());
  auto asleep = app.bridge->api("bridge/status", json::object());
  ASSERT_OK(asleep);
  EXPECT_EQ((*asleep)["sleeping"], true);
  EXPECT_EQ((*asleep)["ready"], false);

  ASSERT_TRUE(app.activity->touch());
  EXPECT_EQ((*app.bridge->api("bridge/status", json::object()))["sleeping"], false);
  // The bridge had changed already each time the Controller was told.
  EXPECT_EQ(witness->seen, (std::vector<std::pair<bool, json>>{{true, true}, {false, false}}));
}

// The app's Handler on the real Controller: the band web app's files, web requests handed to
// the Controller after the checks of the session's claims, the member profile online, and the
// assistant's requests through the web relay and the Controller's member tools.
class MixerHandler : public BridgeApp {
 protected:
  std::shared_ptr<bridge::Mixer> mixer;
  void SetUp() override {
    BridgeApp::SetUp();
    mixer = std::make_shared<bridge::Mixer>(data, built.handle);
  }
  // The Controller's own web answer, without the context that differs from call to call.
  static json comparable(const veltra_support::Result<json>& answer) {
    if (!answer.ok()) return json{{"error", answer.error()}};
    json out = *answer;
    out.erase("browser_context");
    return out;
  }
  veltra_support::Result<json> controller_answer(const std::string& member, bool writable, const std::string& path) {
    veltra_support::Result<json> out = veltra_support::fail("no answer");
    with_core([&](korvala_core::Controller& c) { out = c.browser_api(member, writable, path, json::object(), std::nullopt); });
    return out;
  }
};

TEST_F(MixerHandler, ServesTheBandWebAppsFilesByTheirExactPaths) {
  const std::string js = "text/javascript; charset=utf-8", css = "text/css; charset=utf-8";
  const std::vector<std::pair<std::string, std::string>> files = {
      {"/activity.js", js}, {"/auto-follow.js", js}, {"/bridge.js", js}, {"/channel-order.js", js},
      {"/cloud.js", js}, {"/compat.css", css}, {"/compat.js", js}, {"/details-accordion.js", js},
      {"/icon-192.png", "image/png"}, {"/iem-recovery.js", js}, {"/iem-ui.js", js},
      {"/index.html", "text/html; charset=utf-8"}, {"/ruvo-core.js", js}, {"/ruvo-cross-web.js", js},
      {"/ruvo-mix.js", js}, {"/ruvo-shared.js", js}, {"/ruvo-storingskaart.js", js}, {"/ruvo-ui.js", js},
      {"/ruvo-web.js", js}, {"/ruvo.css", css}, {"/local-access.js", js}, {"/local-bridge.js", js},
      {"/manifest.webmanifest", "application/json"}, {"/member-profile-ui.js", js}, {"/member-profile.js", js},
      {"/mix-notice.js", js}, {"/mix-offline.js", js}, {"/mix.js", js}, {"/mixer-presentation.js", js},
      {"/mixer-theme.js", js}, {"/onboarding-scan.js", js}, {"/onboarding-ui.js", js}, {"/onboarding.css", css},
      {"/onboarding.js", js}, {"/parameter-edits.js", js}, {"/password-access.js", js}, {"/recorder-ui.js", js},
      {"/settings-layout.js", js}, {"/settings.css", css}, {"/song-colors.js", js}, {"/song-info.js", js},
      {"/soundcheck.css", css}, {"/stable-controls.js", js}, {"/startmix-ui.js", js},
      {"/morvendal-help-content.js", js}, {"/morvendal-help.css", css}, {"/morvendal-help.js", js},
      {"/storage.js", js}, {"/style.css", css}, {"/support-ui.css", css}, {"/support-ui.js", js},
      {"/updates.js", js}, {"/vendor-jsqr.LICENSE.txt", "text/plain; charset=utf-8"}, {"/vendor-jsqr.js", js},
      {"/vendor-qrcode.LICENSE.txt", "text/plain; charset=utf-8"}, {"/vendor-qrcode.js", js}, {"/web.css", css},
  };
  // The web app's own files come from webapp/ with the build's online web origin in their
  // scripts; the shared modules are the desktop page's files of web/, and the QR-code libraries
  // the installed packages' files, byte for byte.
  const std::string origin_mark = "@VELTRA_WEB_ORIGIN@";
  const auto libraries = korvala_app_tests::served_libraries();
  for (const auto& [path, type] : files) {
    SCOPED_TRACE(path);
    const auto asset = mixer->local_asset(path);
    ASSERT_TRUE(asset.has_value());
    EXPECT_EQ(asset->content_type, type);
    const fs::path own = fs::path(KORVALA_WEB_APP_DIR) / path.substr(1);
    const auto library = libraries.find(path);
    std::string expected = read_file(library != libraries.end() ? library->second
                                     : fs::exists(own)          ? own
                                                                : fs::path(KORVALA_WEB_DIR) / path.substr(1));
    if (fs::exists(own) && path.ends_with(".js")) {
      for (auto at = expected.find(origin_mark); at != std::string::npos; at = expected.find(origin_mark, at))
        expected.replace(at, origin_mark.size(), KORVALA_WEB_ORIGIN);
    }
    EXPECT_EQ(asset->bytes, expected);
    EXPECT_EQ(asset->bytes.find(origin_mark), std::string::npos);
  }
  EXPECT_NE(mixer->local_asset("/compat.js")->bytes.find(std::string("\"") + KORVALA_WEB_ORIGIN + "\""), std::string::npos);
  EXPECT_EQ(mixer->local_asset("/"), mixer->local_asset("/index.html"));
  for (const char* path : {"", "/INDEX.HTML", "/index.html/", "index.html", "/index.html?v=2", "/a/../index.html",
                           "/./index.html", "//index.html", "/webapp/index.html", "/local", "/%69ndex.html",
                           "/Mix.js", "/mix.js ", "/index.htm"}) {
    EXPECT_EQ(mixer->local_asset(path), std::nullopt) << path;
  }
}

// A browser connection's outbound queue that keeps every frame and wakes its waiters.
class RecordedFrames final : public veltra_browser_bridge::stream::Outbound {
 public:
  bool send(json frame) override {
    std::lock_guard held(mutex_);
    frames_.push_back(std::move(frame));
    changed_.notify_all();
    return true;
  }
  bool closed() const override { return false; }
  // The frames of `stream` once its "end" or "failed" came (what there is after a minute).
  std::vector<json> finished(const std::string& stream) const {
    std::unique_lock held(mutex_);
    std::vector<json> found;
    changed_.wait_for(held, std::chrono::seconds(60), [&] {
      found.clear();
      for (const auto& frame : frames_) {
        if (frame["stream"] == stream) found.push_back(frame);
      }
      return !found.empty() && (found.back()["event"] == "end" || found.back()["event"] == "failed");
    });
    return found;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<json> frames_;
};

// The service answers and the streams the relay makes of them; the web app's page tests send
// these streams from their fake band device.
json ruvo_web_fixture() { return json::parse(read_file(KORVALA_RUVO_WEB_FIXTURE)); }

// The Handler with the fake assistant service as the developer origin.
class MixerRelay : public MixerHandler {
 protected:
  static constexpr const char* kPrefix = "/api/grupelo/v1/assistant";
  void SetUp() override {
    MixerHandler::SetUp();
    const json answers = ruvo_web_fixture().at("service");
    service = std::make_unique<veltra_ruvo::testing::FakeService>([answers](const veltra_ruvo::testing::SeenRequest& seen) {
      using veltra_ruvo::testing::Reply;
      if (seen.method == "GET" && seen.target == kPrefix) return Reply::json(200, answers.at("status").dump());
      if (seen.method == "POST" && seen.target == std::string(kPrefix) + "/conversations") {
        return Reply::json(200, answers.at("conversation").dump());
      }
      return Reply::json(404, R"({"error":"onbekend"})");
    });
    env.set("VELTRA_RUVO_DEV_ORIGIN", service->origin());
    env.set("VELTRA_RUVO_DEV_TOKEN", "testcode-1");
  }
  void TearDown() override {
    mixer.reset();
    service.reset();
    MixerHandler::TearDown();
  }
  veltra_support::Status start(const std::string& stream, const std::string& kind) {
    return mixer->ruvo({web_claims("mix", "Velko", true), "Zaaltablet", kind, json::object()},
                       veltra_browser_bridge::stream::RuvoSink(stream, std::make_shared<std::atomic<bool>>(false), frames));
  }
  // The client keys of the conversations "ruvo-web.json" keeps.
  std::vector<std::string> stored_keys() const {
    const json stored = json::parse(read_file(data / "ruvo-web.json"));
    std::vector<std::string> keys;
    for (const auto& [key, record] : stored.at("records").items()) keys.push_back(key);
    return keys;
  }

  std::unique_ptr<veltra_ruvo::testing::FakeService> service;
  std::shared_ptr<RecordedFrames> frames = std::make_shared<RecordedFrames>();
};

TEST_F(MixerRelay, AssistantRequestsReachTheRelayWhichStreamsTheServicesAnswer) {
  EXPECT_EQ(mixer->features(), std::vector<std::string>{"ruvo-1"});
  ASSERT_OK(start("st", "ruvo/status"));
  const auto status = frames->finished("st");
  ASSERT_EQ(status.size(), 2u);
  EXPECT_EQ(status[0].dump(),
            R"({"data":{"knowledge_version":3,"max_rounds":8,"ready":true,"role":"member","via":"Korvala test"},)"
            R"("event":"result","n":1,"stream":"st","type":"ruvo"})");
  EXPECT_EQ(status[1].dump(), R"({"data":{},"event":"end","n":2,"stream":"st","type":"ruvo"})");
  // The page tests' fake band device streams exactly what this relay streams.
  const json streams = ruvo_web_fixture().at("streams");
  EXPECT_EQ(json(status), streams.at("ruvo/status"));
  ASSERT_OK(start("open", "ruvo/open"));
  EXPECT_EQ(json(frames->finished("open")), streams.at("ruvo/open"));
  const auto seen = service->requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].target, kPrefix);
  EXPECT_EQ(seen[0].headers.at("authorization"), "Bearer testcode-1");

  // A paused bridge pauses the relay: no feature, no request, until it goes on.
  mixer->ruvo_pause(true);
  EXPECT_TRUE(mixer->features().empty());
  EXPECT_FAILS_WITH(start("p", "ruvo/status"), "App gepauzeerd; open de app opnieuw");
  mixer->ruvo_pause(false);
  EXPECT_EQ(mixer->features(), std::vector<std::string>{"ruvo-1"});

  // Without a service target the relay stays, but offers nothing.
  env.unset("VELTRA_RUVO_DEV_ORIGIN");
  env.unset("VELTRA_RUVO_DEV_TOKEN");
  EXPECT_TRUE(mixer->features().empty());
}

// The bridge's grant list and its revocations end the conversations of the grants they drop.
TEST_F(MixerRelay, DroppedGrantsLoseTheirConversation) {
  const auto velko = web_claims("mix", "Velko", true);
  const std::string key = veltra_ruvo::web::client_key(velko.issuer, velko.id);
  const std::vector<std::pair<std::string, std::function<void()>>> drops = {
      {"another grant listed", [&] { mixer->ruvo_grants(velko.issuer, {"7c1d9e20-3b4a-4f5e-8d6c-2a1b0c9d8e7f"}); }},
      {"the grant revoked", [&] { mixer->ruvo_revoke(velko.issuer, velko.id); }},
  };
  for (const auto& [what, drop] : drops) {
    SCOPED_TRACE(what);
    ASSERT_OK(start("open-" + what, "ruvo/open"));
    ASSERT_EQ(frames->finished("open-" + what).front()["event"], "result");
    // Still listed, or another grant revoked: the conversation stays.
    mixer->ruvo_grants(velko.issuer, {velko.id});
    mixer->ruvo_revoke(velko.issuer, "7c1d9e20-3b4a-4f5e-8d6c-2a1b0c9d8e7f");
    EXPECT_EQ(stored_keys(), std::vector<std::string>{key});
    drop();
    EXPECT_TRUE(stored_keys().empty());
  }
}

TEST_F(MixerHandler, AnUnreadableRelayStoreLeavesTheAssistantOffAndTheFileAsItIs) {
  const std::string damaged = R"({"records":{},"deleted":[)";
  write_file(data / "ruvo-web.json", damaged);
  mixer = std::make_shared<bridge::Mixer>(data, built.handle);
  EXPECT_TRUE(mixer->features().empty());
  veltra_browser_bridge::stream::RuvoRequest request{web_claims("mix", "Velko", true), "Zaaltablet", "ruvo/status", json::object()};
  veltra_browser_bridge::stream::RuvoSink sink("stream-1", std::make_shared<std::atomic<bool>>(false), nullptr);
  EXPECT_FAILS_WITH(mixer->ruvo(request, sink), "Ruvo is niet beschikbaar via dit toestel");
  EXPECT_EQ(sink.count(), 0u);
  // Notifications for the assistant are taken and change nothing.
  mixer->ruvo_grants("5f0c2a4e-8d1b-4c6a-9e3f-7b2d1a0c9e84", {});
  mixer->ruvo_revoke("5f0c2a4e-8d1b-4c6a-9e3f-7b2d1a0c9e84", "0b6f2a52-64f4-4a55-9a3e-2d7f0c1e5a01");
  mixer->ruvo_pause(true);
  EXPECT_EQ(read_file(data / "ruvo-web.json"), damaged);
  // Mix control goes on.
  const auto velko = web_claims("mix", "Velko", true);
  EXPECT_EQ(comparable(mixer->call(velko, "state", json::object(), std::nullopt)),
            comparable(controller_answer("Velko", true, "state")));
}

// A tool body is checked before the Controller is waited for; a valid one finds it busy past its
// turn.
TEST_F(MixerHandler, AssistantToolBodiesAreCheckedBeforeTheControllerIsTried) {
  const auto velko = web_claims("mix", "Velko", true);
  const std::vector<std::pair<json, std::string>> cases = {
      {json{{"op", "ping"}, {"x", 1}}, "Ongeldige Ruvo-functie"},
      {json::object(), "Ongeldige Ruvo-functie"},
      {json{{"op", "read"}, {"tool", "read_my_mix"}, {"input", json::object()}}, "Korvala tijdelijk bezet"},
  };
  for (const auto& [body, text] : cases) {
    SCOPED_TRACE(body.dump());
    EXPECT_FAILS_WITH(while_controller_held(built.handle, [&] { return mixer->call(velko, "assistant/tool", body, std::nullopt); }),
                      text);
  }
  built.handle->poison();
  EXPECT_FAILS_WITH(mixer->call(velko, "assistant/tool", cases[2].first, std::nullopt), "Korvala tijdelijk bezet");
  context.objects.controller.reset();
  built.handle.reset();
  EXPECT_FAILS_WITH(mixer->call(velko, "assistant/tool", cases[2].first, std::nullopt), "Korvala gestopt");
  EXPECT_FAILS_WITH(mixer->call(velko, "assistant/tool", cases[0].first, std::nullopt), "Ongeldige Ruvo-functie");
}

TEST_F(MixerHandler, WebRequestsAreCheckedThenHandedToTheController) {
  struct Case {
    std::string what;
    veltra_browser_bridge::grants::Claims claims;
    std::string path;
    std::optional<std::string> call_text;  // none: the Controller's own answer
    std::string profile_text, lan_text;
  };
  const std::string no_tavendro = "Koppel eerst de online bibliotheek in Tavendro";  // the target's own text
  const std::string profiles = "Ongeldige profieluitwisseling";  // the exchange's own check of the body
  const std::string only_personal = "Alleen een bestaande persoonlijke appkoppeling heeft profieltoegang";
  const std::string need_personal = "Een persoonlijke Korvala-koppeling is nodig";
  const std::vector<Case> cases = {
      {"a member's writable mix", web_claims("mix", "Velko", true), "state", std::nullopt, no_tavendro, profiles},
      {"a member's send", web_claims("mix", "Velko", true), "mix/send", std::nullopt, no_tavendro, profiles},
      {"a read-only mix", web_claims("mix", "Velko", false), "state", std::nullopt, only_personal, need_personal},
      {"a mix without member", web_claims("mix", std::nullopt, true), "state", "Persoonlijke mix ontbreekt",
       "Persoonlijke mix ontbreekt", "Persoonlijke gebruiker ontbreekt"},
      {"a member outside the roster", web_claims("mix", "velko", true), "state", std::nullopt, no_tavendro,
       "Persoonlijke gebruiker ontbreekt"},
      {"a Tavendro read session", web_claims("tavendro", std::nullopt, false), "state",
       "Gebruik een persoonlijke Korvala-koppeling", no_tavendro, need_personal},
      {"a Tavendro session with member", web_claims("tavendro", "Velko", false), "state",
       "Gebruik een persoonlijke Korvala-koppeling", only_personal, need_personal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto answer = mixer->call(c.claims, c.path, json::object(), std::nullopt);
    if (c.call_text) {
      EXPECT_FAILS_WITH(answer, *c.call_text);
    } else {
      EXPECT_EQ(comparable(answer), comparable(controller_answer(*c.claims.member, c.claims.writable, c.path)));
    }
    EXPECT_FAILS_WITH(mixer->member_profile(c.claims, std::nullopt, json::object()), c.profile_text);
    EXPECT_FAILS_WITH(mixer->member_profile_lan(c.claims, std::nullopt, json::object()), c.lan_text);
  }
}

TEST_F(MixerHandler, AControllerBusyPastTheTurnOrGoneIsReported) {
  const auto velko = web_claims("mix", "Velko", true);
  for (const char* path : {"state", "mix/send", "profile/compare"}) {
    SCOPED_TRACE(path);
    EXPECT_FAILS_WITH(while_controller_held(built.handle, [&] { return mixer->call(velko, path, json::object(), std::nullopt); }),
                      "Korvala tijdelijk bezet");
  }
  built.handle->poison();
  EXPECT_FAILS_WITH(mixer->call(velko, "state", json::object(), std::nullopt), "Korvala tijdelijk bezet");
  context.objects.controller.reset();
  built.handle.reset();
  EXPECT_FAILS_WITH(mixer->call(velko, "state", json::object(), std::nullopt), "Korvala gestopt");
}

// The profile goes to the maker's origin with this computer's device code and the session's
// ticket; the Controller is not needed for it.
TEST_F(MixerHandler, MemberProfilesGoOnlineWithTheSessionsTicket) {
  korvala_app_tests::ProfileService service;
  const std::string code = korvala_app_tests::device_code('d');
  korvala_app_tests::write_cloud_settings(temp.path(), json{{"enabled", true}, {"origin", service.origin()}, {"token", code}}.dump());
  const json document = {{"protocol", "veltra-member-profile-1"}, {"namespace", "veltra"}, {"member", "Velko"},
                         {"revision", 4}, {"data", {{"ab", {{"slot", "A"}}}}}};
  const auto ticket = korvala_app_tests::ticket_of(korvala_app_tests::mix_claims());
  service.answer(200, document);
  const auto velko = web_claims("mix", "Velko", true);
  auto got = while_controller_held(built.handle, [&] { return mixer->member_profile(velko, ticket, {{"method", "GET"}}); });
  ASSERT_OK(got);
  EXPECT_EQ(*got, (json{{"status", 200}, {"value", document}, {"via_bridge", false}}));
  auto seen = service.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/api/grupelo/v1/member-profile");
  EXPECT_EQ(seen[0].headers.at("authorization"), "Bearer " + code);
  EXPECT_EQ(seen[0].headers.at("x-veltra-profile-grant"), ticket.profile_grant_header().value());

  // The assistant's developer origin in the environment does not move the request.
  env.set("VELTRA_RUVO_DEV_ORIGIN", "https://127.0.0.1:1");
  env.set("VELTRA_RUVO_DEV_TOKEN", "ontwikkelcode");
  ASSERT_OK(mixer->member_profile(velko, ticket, {{"method", "GET"}}));
  seen = service.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].headers.at("authorization"), "Bearer " + code);

  // Another band member's document is not this session's profile.
  json zeft = document;
  zeft["member"] = "Zeft";
  service.answer(200, zeft);
  EXPECT_FAILS_WITH(mixer->member_profile(velko, ticket, {{"method", "GET"}}),
                    "Online profiel hoort bij een andere gebruiker of brug");
}

TEST_F(MixerHandler, NameAndProvisioningTryTheController) {
  const auto service = korvala_app_lib::scene_cloud::service();
  const std::string code = service.device_code_prefix + std::string(64, 'a');
  korvala_app_tests::write_cloud_settings(temp.path(), json{{"enabled", true}, {"origin", service.origin}, {"token", code}}.dump());

  EXPECT_EQ(mixer->name(), "Korvala");
  EXPECT_EQ(mixer->provisioning(), std::nullopt);  // no role yet
  set_role("Velko");
  EXPECT_EQ(mixer->name(), "Korvala · Velko");
  EXPECT_EQ(mixer->provisioning(), (server::Provisioning{code, "Velko"}));

  // A busy Controller is not waited for.
  EXPECT_EQ(while_controller_held(built.handle, [&] { return mixer->name(); }), "Korvala");
  EXPECT_EQ(while_controller_held(built.handle, [&] { return mixer->provisioning(); }), std::nullopt);
  // Tavendro's settings decide: switched off, another origin, a code of another form.
  for (const json& settings : {json{{"enabled", false}, {"origin", service.origin}, {"token", code}},
                               json{{"enabled", true}, {"origin", service.origin + "/"}, {"token", code}},
                               json{{"enabled", true}, {"origin", service.origin}, {"token", code + "a"}}}) {
    korvala_app_tests::write_cloud_settings(temp.path(), settings.dump());
    EXPECT_EQ(mixer->provisioning(), std::nullopt) << settings.dump();
  }
  korvala_app_tests::write_cloud_settings(temp.path(), json{{"enabled", true}, {"origin", service.origin}, {"token", code}}.dump());
  env.set("KORVALA_HEADLESS", "1");
  EXPECT_EQ(mixer->provisioning(), std::nullopt);
  env.unset("KORVALA_HEADLESS");
  EXPECT_EQ(mixer->provisioning(), (server::Provisioning{code, "Velko"}));
  context.objects.controller.reset();
  built.handle.reset();
  EXPECT_EQ(mixer->name(), "Korvala");
  EXPECT_EQ(mixer->provisioning(), std::nullopt);
}

}  // namespace
