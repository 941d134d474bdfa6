// The band web app as a phone on the band Wi-Fi meets the app itself: the headless app's bridge
// on its test bind with a certificate of the test band, a local access ticket turned into a
// cookie, and the session socket "/local/ws" whose requests reach the real Controller, live on
// the simulated mixer in the test's own network namespace. The Controller and the mixer run on
// one manual clock, so the age of a view is set, not waited for.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "live_mix.hpp"
#include "scene_archive.hpp"
#include <korvala_app_lib/browser_bridge.hpp>
#include <veltra_browser_bridge/local_access.hpp>
#include <veltra_browser_bridge/server/config.hpp>
#include <veltra_browser_bridge/testing/plain_client.hpp>
#include <veltra_browser_bridge/testing/test_pki.hpp>
#include <veltra_network/updates.hpp>
#include <veltra_ruvo/local/link.hpp>
#include <veltra_support/random.hpp>
#include <veltra_support/record.hpp>

namespace {

namespace bridge = korvala_app_lib::browser_bridge;
namespace server = veltra_browser_bridge::server;
namespace bridge_testing = veltra_browser_bridge::testing;
using korvala_app_tests::channel_17_send;
using nlohmann::json;
using bridge_testing::HeaderLines;
using bridge_testing::PlainReply;
using bridge_testing::PlainSocket;

constexpr const char* kMarker = "KORVALA_APP_TEST_IN_NAMESPACE";

class LocalWebApp : public korvala_app_tests::LiveMixApp {
 protected:
  std::optional<bridge_testing::TestPki> pki;  // the test band's root, once `serve` ran
  std::shared_ptr<bridge::Runtime> runtime;
  std::uint16_t port = 0;
  std::unique_ptr<PlainSocket> socket;
  std::string epoch;
  int seq = 0;

  // The app's bridge with a certificate bundle of the test band, headless on its loopback test
  // bind, once its online and local servers listen.
  void serve() {
    const std::int64_t now_s = veltra_support::system_clock()->unix_seconds();
    pki.emplace(bridge_testing::TestPki::make(now_s - 400 * 86'400, now_s + 400 * 86'400));
    server::Config saved;
    saved.identity = pki->bridge("mix", "admin", now_s);
    ASSERT_OK(server::save(data / bridge::kConfigFile, saved));
    env.set("KORVALA_HEADLESS", "1");
    env.set("VELTRA_BROWSER_TEST_BIND", "127.0.0.1:0");
    runtime = bridge::create(data, built.handle);
    use_bridge(runtime);
    ASSERT_NE(runtime->service, nullptr) << runtime->start_error;
    ASSERT_TRUE(veltra_testing::eventually([&] {
      auto status = api("bridge/status");
      // Ready too: the online server's worker is past its start before the test may end.
      return status.ok() && (*status)["ready"] == true && status->contains("local_port");
    })) << api("bridge/status")->dump();
    port = (*api("bridge/status"))["local_port"].get<std::uint16_t>();
    ASSERT_NE(port, 0);
  }

  // Velko's phone signs in with a ticket from another bridge of the band: its cookie.
  void sign_in(std::string& cookie) {
    const std::int64_t now_s = veltra_support::system_clock()->unix_seconds();
    const auto issuer = pki->bridge("mix", "Velko", now_s, 30);
    const auto ticket = bridge_testing::signed_ticket(
        issuer, bridge_testing::ticket_claims(issuer, veltra_support::uuid_v4(), "Velko", static_cast<std::uint64_t>(now_s), 3'600));
    namespace record = veltra_support::record;
    const PlainReply admitted =
        request("POST", "/local/session", {}, json{{"ticket", record::to_value(record::write_value(ticket))}}.dump());
    ASSERT_EQ(admitted.status, 200u) << admitted.body;
    const std::string set = admitted.header("set-cookie").value_or("");
    ASSERT_EQ(set.rfind("veltra_local_v1=", 0), 0u) << set;
    cookie = set.substr(0, set.find(';'));
  }

  // The mixer in the namespace, this device bound to Velko and live on it, the bridge serving,
  // and Velko's phone signed in on the session socket.
  void go_live() {
    ASSERT_NO_FATAL_FAILURE(connect_velko());
    ASSERT_NO_FATAL_FAILURE(serve());
    std::string cookie;
    ASSERT_NO_FATAL_FAILURE(sign_in(cookie));

    auto opened = PlainSocket::connect(port, "/local/ws", page({{"Cookie", cookie}}));
    ASSERT_OK(opened);
    socket = std::move(opened).value();
    ASSERT_OK(socket->read());  // the challenge
    ASSERT_OK(socket->send({{"type", "auth-local"}}));
    auto ready = socket->read();
    ASSERT_OK(ready);
    ASSERT_EQ((*ready)["type"], "ready") << ready->dump();
    EXPECT_EQ((*ready)["member"], "Velko");
    epoch = (*ready)["epoch"];
    sim->clear_log();
  }

  // The headers of the page this bridge serves: its own Host and Origin.
  HeaderLines page(HeaderLines more = {}) const {
    const std::string host = "127.0.0.1:" + std::to_string(port);
    HeaderLines lines{{"Host", host}, {"Origin", "http://" + host}};
    lines.insert(lines.end(), more.begin(), more.end());
    return lines;
  }
  PlainReply request(const std::string& method, const std::string& target, const HeaderLines& more = {},
                     const std::string& body = "") {
    auto reply = bridge_testing::plain_request(port, bridge_testing::request_text(method, target, page(more), body));
    EXPECT_OK(reply);
    return reply.ok() ? *reply : PlainReply{};
  }

  // One request frame on the session socket and its reply.
  json ask(const std::string& path, const json& body, const json& context = nullptr) {
    const std::string id = veltra_support::uuid_v4();
    const auto sent = socket->send({{"id", id}, {"path", path}, {"body", body}, {"context", context},
                                    {"epoch", epoch}, {"seq", ++seq}});
    EXPECT_OK(sent);
    auto reply = socket->read();
    EXPECT_OK(reply);
    if (!reply.ok()) return json{{"read", reply.error()}};
    EXPECT_EQ((*reply)["type"], "reply") << reply->dump();
    EXPECT_EQ((*reply)["id"], id) << reply->dump();
    return *reply;
  }
  std::string context_now() {
    const json reply = ask("state", json::object());
    EXPECT_EQ(reply["ok"], true) << reply.dump();
    return reply["value"].value("browser_context", std::string());
  }
};

TEST_F(LocalWebApp, APhonesSendOverTheSocketWritesOnlyTheOwnBusSendAndIsReadBack) {
  if (!korvala_app_tests::in_mixer_namespace(kMarker)) return;
  ASSERT_NO_FATAL_FAILURE(go_live());
  const json view = ask("state", json::object());
  ASSERT_EQ(view["ok"], true) << view.dump();
  EXPECT_EQ(view["value"]["device_owner"], "Velko");
  const std::string context = view["value"]["browser_context"];
  EXPECT_TRUE(std::regex_match(context, std::regex("^[0-9]+\\.[A-Za-z0-9_-]{43}$"))) << context;
  EXPECT_EQ(writes(), std::vector<std::string>{});

  sim->clear_log();
  const json answer = ask("mix/send", channel_17_send(-10), context);
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  std::vector<std::string> keys;
  for (const auto& [key, value] : answer["value"].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"result", "state"}));
  EXPECT_EQ(answer["value"]["result"]["verified"], true);
  EXPECT_EQ(answer["value"]["state"]["device_owner"], "Velko");
  // One write of the level, and nothing outside channel 17's send to bus 5.
  const auto sent = writes();
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "/ch/17/mix/05/level"), 1) << ::testing::PrintToString(sent);
  for (const auto& address : sent) EXPECT_TRUE(address.starts_with("/ch/17/mix/05/")) << address;
  EXPECT_EQ(velko_level_db(), -10.0);
  // The write was asked back from the mixer after it was sent.
  EXPECT_TRUE(korvala_app_tests::read_back_after_write(*sim, "/ch/17/mix/05/level"));
}

TEST_F(LocalWebApp, RefusalsOverTheSocketLeaveTheMixerAlone) {
  if (!korvala_app_tests::in_mixer_namespace(kMarker)) return;
  ASSERT_NO_FATAL_FAILURE(go_live());
  struct Case {
    const char* name;
    std::function<json()> run;  // answers the reply frame
    const char* error;
  };
  const Case cases[] = {
      {"a view 5,001 ms old",
       [this] {
         const auto context = context_now();
         clock->set_system(clock->system_now() + std::chrono::milliseconds(5001));
         return ask("mix/send", channel_17_send(-12), context);
       },
       "Mixweergave is verlopen; haal de actuele standen op"},
      {"the context x.y", [this] { return ask("mix/send", channel_17_send(-12), "x.y"); }, "Mixcontext ongeldig"},
      {"another member's view", [this] { return ask("state", {{"member", "Zeft"}}); },
       "Deze webkoppeling bedient alleen je eigen mix"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    const double before = velko_level_db();
    sim->clear_log();
    const json reply = test.run();
    EXPECT_EQ(reply["ok"], false) << reply.dump();
    EXPECT_EQ(reply["error"], test.error) << reply.dump();
    EXPECT_EQ(writes(), std::vector<std::string>{});
    EXPECT_EQ(velko_level_db(), before);
  }
}

// The answers the page tests' band device gives on its profile routes, from the real server:
// the page's own read without an Origin header while the band device has no internet, and the
// band Wi-Fi exchange while Tavendro is not open on it.
TEST_F(LocalWebApp, TheProfileRoutesAnswerAsThePageTestsBandDevice) {
  ASSERT_NO_FATAL_FAILURE(serve());
  std::string cookie;
  ASSERT_NO_FATAL_FAILURE(sign_in(cookie));
  const std::string nowhere = "https://127.0.0.1:1";
  veltra_network::updates::set_origin_for_tests({nowhere, ""});
  korvala_app_tests::write_cloud_settings(
      temp.path(), json{{"enabled", true}, {"origin", nowhere}, {"token", korvala_app_tests::device_code('c')}}.dump());
  const std::string host = "127.0.0.1:" + std::to_string(port);
  auto read = bridge_testing::plain_request(
      port, bridge_testing::request_text("GET", "/local/member-profile", {{"Host", host}, {"Cookie", cookie}}, ""));
  ASSERT_OK(read);
  EXPECT_EQ(read->status, 502u);
  EXPECT_EQ(read->json(), (json{{"error", "Online profielopslag niet bereikbaar; lokale instellingen behouden"}, {"ready", false}}));

  const PlainReply lan = request("POST", "/local/member-profile/lan", {{"Cookie", cookie}}, R"({"snapshot":null})");
  EXPECT_EQ(lan.status, 502u);
  EXPECT_EQ(lan.json(), (json{{"error", veltra_ruvo::local::kNoEndpointText}, {"ready", false}}));
}

TEST_F(LocalWebApp, TheRootServesTheWebAppsIndexFromTheAppsTable) {
  ASSERT_NO_FATAL_FAILURE(serve());
  const auto index = std::make_shared<bridge::Mixer>(data, built.handle)->local_asset("/index.html");
  ASSERT_TRUE(index.has_value());
  ASSERT_FALSE(index->bytes.empty());
  const PlainReply reply = request("GET", "/");
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.all("content-type"), std::vector<std::string>{"text/html; charset=utf-8"});
  EXPECT_EQ(reply.body, index->bytes);
}

}  // namespace
