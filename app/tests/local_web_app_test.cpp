// The band web app as a phone on the band Wi-Fi meets the app itself: the headless app's bridge
// on its test bind with a certificate of the test band, a local access ticket turned into a
// cookie, and the session socket "/local/ws" whose requests reach the real Controller, live on
// the simulated mixer in the test's own network namespace. The Controller and the mixer run on
// one manual clock, so the age of a view is set, not waited for.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "live_mix.hpp"
#include "scene_archive.hpp"
#include <korvala_app_lib/browser_bridge.hpp>
#include <korvala_core/osc/message.hpp>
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

  // The mixer in the namespace, this device bound to Velko and live on it, the bridge serving,
  // and Velko's phone signed in on the session socket.
  void go_live() {
    ASSERT_NO_FATAL_FAILURE(connect_velko());
    ASSERT_NO_FATAL_FAILURE(serve());
    std::string cookie;
    ASSERT_NO_FATAL_FAILURE(sign_in("Velko", cookie));
    ASSERT_NO_FATAL_FAILURE(open_session(cookie, "Velko", socket, epoch));
    sim->clear_log();
  }

  // A ticket for `member`'s phone from another bridge of the band, admitted: its cookie as the
  // phone sends it back ("veltra_local_v1=<token>").
  void sign_in(const std::string& member, std::string& cookie) {
    const std::int64_t now_s = veltra_support::system_clock()->unix_seconds();
    const auto issuer = pki->bridge("mix", member, now_s, 30);
    const auto ticket = bridge_testing::signed_ticket(
        issuer, bridge_testing::ticket_claims(issuer, veltra_support::uuid_v4(), member, static_cast<std::uint64_t>(now_s), 3'600));
    namespace record = veltra_support::record;
    const PlainReply admitted =
        request("POST", "/local/session", {}, json{{"ticket", record::to_value(record::write_value(ticket))}}.dump());
    ASSERT_EQ(admitted.status, 200u) << admitted.body;
    const std::string set = admitted.header("set-cookie").value_or("");
    ASSERT_EQ(set.rfind("veltra_local_v1=", 0), 0u) << set;
    cookie = set.substr(0, set.find(';'));
  }

  // The session socket opened with `cookie` and signed in as `member`, with the session's epoch.
  void open_session(const std::string& cookie, const std::string& member, std::unique_ptr<PlainSocket>& opened_socket,
                    std::string& session_epoch) {
    auto opened = PlainSocket::connect(port, "/local/ws", page({{"Cookie", cookie}}));
    ASSERT_OK(opened);
    opened_socket = std::move(opened).value();
    ASSERT_OK(opened_socket->read());  // the challenge
    ASSERT_OK(opened_socket->send({{"type", "auth-local"}}));
    auto ready = opened_socket->read();
    ASSERT_OK(ready);
    ASSERT_EQ((*ready)["type"], "ready") << ready->dump();
    EXPECT_EQ((*ready)["member"], member);
    session_epoch = (*ready)["epoch"];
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
  ASSERT_NO_FATAL_FAILURE(sign_in("Velko", cookie));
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

// A phone's request that comes while another caller holds the Controller waits its turn and is
// answered once the Controller is free; only one that finds it held for the whole second of its
// turn is answered "Korvala tijdelijk bezet". The holder here lets go only once the request
// stands in line, or only after its answer came: neither outcome depends on timing.
TEST_F(LocalWebApp, ARequestWaitsItsTurnForABusyControllerAndIsRefusedOnlyPastIt) {
  ASSERT_NO_FATAL_FAILURE(serve());
  std::string cookie;
  ASSERT_NO_FATAL_FAILURE(sign_in("Velko", cookie));
  ASSERT_NO_FATAL_FAILURE(open_session(cookie, "Velko", socket, epoch));
  const auto state = [&] {
    return socket->send({{"id", veltra_support::uuid_v4()}, {"path", "state"}, {"body", json::object()},
                         {"context", nullptr}, {"epoch", epoch}, {"seq", ++seq}});
  };
  {
    auto held = built.handle->lock();
    ASSERT_TRUE(held.has_value());
    ASSERT_OK(state());
    ASSERT_TRUE(veltra_testing::eventually([&] { return built.handle->waiting() == 1; }));
  }
  const json answered = socket->read().value();
  EXPECT_EQ(answered["ok"], true) << answered.dump();
  EXPECT_EQ(answered["value"]["device_owner"], "Velko") << answered.dump();

  auto held = built.handle->lock();
  ASSERT_TRUE(held.has_value());
  ASSERT_OK(state());
  const json refused = socket->read().value();
  EXPECT_EQ(refused["ok"], false) << refused.dump();
  EXPECT_EQ(refused["error"], "Korvala tijdelijk bezet") << refused.dump();
}

// Sixteen phones of the five members, three or four each, on the session socket for two
// minutes: each reads "state" every second and every two seconds changes its own send (its own
// channel on its member's bus), every fifth change naming another member instead. Every frame
// is answered within the 12 s a page waits; a busy Controller may answer "Korvala tijdelijk
// bezet", nothing else goes wrong; every confirmed change is on the mixer, and nothing is
// written to a mix that no phone of its member changed. Run on its own by ctest. The Controller
// runs on the real clock here: on the manual one every wait for the mixer moves time on, and
// the views of all phones would age with each other's changes.
class LocalWebLoad : public LocalWebApp {
 protected:
  LocalWebLoad() { controller_on_clock = false; }
  static constexpr auto kRun = std::chrono::minutes(2);
  static constexpr auto kAnswerLimit = std::chrono::seconds(12);
  static constexpr auto kRecentView = std::chrono::seconds(2);

  struct Phone {
    std::string member;
    std::string other;  // the member a refused change names
    int channel = 0;    // the send this phone changes, on its member's bus
    std::unique_ptr<PlainSocket> socket;
    std::string epoch;
    int seq = 0;
    // What the run saw: faults in words, the confirmed levels in order, the answers counted.
    std::vector<std::string> faults;
    std::vector<double> confirmed_db;
    int busy = 0;
    int refused_other = 0;
  };

  // One frame and its reply within the limit; pushes of the session ("changed") are passed by.
  static std::optional<json> exchange(Phone& phone, const std::string& path, const json& body, const json& context) {
    const std::string id = veltra_support::uuid_v4();
    if (auto sent = phone.socket->send({{"id", id}, {"path", path}, {"body", body}, {"context", context},
                                        {"epoch", phone.epoch}, {"seq", ++phone.seq}});
        !sent.ok()) {
      phone.faults.push_back(path + ": not sent: " + sent.error());
      return std::nullopt;
    }
    const auto deadline = std::chrono::steady_clock::now() + kAnswerLimit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto frame = phone.socket->read(std::max(left, std::chrono::milliseconds(1)));
      if (!frame.ok()) {
        phone.faults.push_back(path + ": no answer within 12 s: " + frame.error());
        return std::nullopt;
      }
      if ((*frame)["type"] == "changed") continue;
      if ((*frame)["type"] != "reply" || (*frame)["id"] != id) {
        phone.faults.push_back(path + ": not its reply: " + frame->dump());
        return std::nullopt;
      }
      return *frame;
    }
  }

  static bool busy(const json& reply) {
    return reply.value("ok", true) == false && reply.value("error", "") == "Korvala tijdelijk bezet";
  }

  // The phone's run from `start`: a state read every second, a change every second one of them.
  static void run(Phone& phone, std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point end) {
    std::this_thread::sleep_until(start);
    json context;
    std::optional<std::chrono::steady_clock::time_point> viewed;
    int changes = 0;
    for (int tick = 0; std::chrono::steady_clock::now() < end; ++tick) {
      const auto next = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      if (auto view = exchange(phone, "state", json::object(), nullptr)) {
        if ((*view)["ok"] == true && (*view)["value"]["device_owner"] == phone.member) {
          context = (*view)["value"]["browser_context"];
          viewed = std::chrono::steady_clock::now();
        } else if (busy(*view)) {
          ++phone.busy;
        } else {
          phone.faults.push_back("state: " + view->dump());
        }
      }
      // As the page does, a change goes out only on a recent view (a context lives 5 s).
      if (tick % 2 == 1 && viewed && std::chrono::steady_clock::now() - *viewed < kRecentView) {
        ++changes;
        const bool foreign = changes % 5 == 0;
        const double level = -30.0 + ((changes * 7 + phone.channel) % 20);
        const json sent = {{"channel", phone.channel},
                           {"patch", {{"level_db", level}}},
                           {"member", foreign ? phone.other : phone.member}};
        if (auto answer = exchange(phone, "mix/send", sent, context)) {
          if (busy(*answer)) {
            ++phone.busy;
          } else if (foreign && (*answer)["error"] == "Deze webkoppeling bedient alleen je eigen mix") {
            ++phone.refused_other;
          } else if (!foreign && (*answer)["ok"] == true && (*answer)["value"]["result"]["verified"] == true) {
            phone.confirmed_db.push_back(level);
          } else {
            phone.faults.push_back("mix/send " + sent.dump() + ": " + answer->dump());
          }
        }
      }
      std::this_thread::sleep_until(next);  // the page's own pace, not a wait for anything
    }
  }
};

TEST_F(LocalWebLoad, SixteenPhonesForTwoMinutesGetAnswersAndChangeOnlyTheirOwnSends) {
  if (!korvala_app_tests::in_mixer_namespace(kMarker)) return;
  ASSERT_NO_FATAL_FAILURE(connect_velko());
  ASSERT_NO_FATAL_FAILURE(serve());
  const std::vector<std::string> members{"Velko", "Zeft", "Vrosk", "Tolvane", "Dirvo-Kast"};
  std::map<std::string, int> bus;
  with_core([&](korvala_core::Controller& c) {
    for (const auto& member : members) bus[member] = c.data.mixes.at(member).bus;
  });
  std::vector<Phone> phones(16);
  for (std::size_t i = 0; i < phones.size(); ++i) {
    Phone& phone = phones[i];
    phone.member = members[i % members.size()];
    phone.other = members[(i + 1) % members.size()];
    phone.channel = 17 + static_cast<int>(i / members.size());
    std::string cookie;
    ASSERT_NO_FATAL_FAILURE(sign_in(phone.member, cookie));
    ASSERT_NO_FATAL_FAILURE(open_session(cookie, phone.member, phone.socket, phone.epoch));
  }
  sim->clear_log();

  // The phones start spread over one second, as phones of a band do not tick together.
  const auto begin = std::chrono::steady_clock::now();
  const auto end = begin + kRun;
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < phones.size(); ++i) {
      const auto start = begin + std::chrono::milliseconds(1000 * i / phones.size());
      threads.emplace_back([&phone = phones[i], start, end] { run(phone, start, end); });
    }
  }

  const auto log = sim->log();
  std::set<std::string> changed;  // the sends some phone changed: "/ch/<channel>/mix/<bus>/"
  int refused_other = 0;
  std::set<std::string> confirmed;  // the members some of whose changes were confirmed
  for (const auto& phone : phones) {
    SCOPED_TRACE(phone.member + " on channel " + std::to_string(phone.channel));
    std::printf("%s, channel %d: %zu changes confirmed, %d refused for naming %s, %d busy answers\n", phone.member.c_str(),
                phone.channel, phone.confirmed_db.size(), phone.refused_other, phone.other.c_str(), phone.busy);
    EXPECT_EQ(phone.faults, std::vector<std::string>{});
    refused_other += phone.refused_other;
    if (phone.confirmed_db.empty()) continue;  // busy each time: nothing of it to find
    confirmed.insert(phone.member);
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "/ch/%02d/mix/%02d/", phone.channel, static_cast<int>(bus[phone.member]));
    changed.insert(prefix);
    const std::string level = std::string(prefix) + "level";
    // Every confirmed level was written to the mixer, and the last one is what it holds.
    const auto at = [&](double db) {
      const double position = korvala_core::osc::send_position(db);
      return [position](const std::vector<korvala_core::osc::Arg>& args) {
        return args.size() == 1 && args[0].kind() == korvala_core::osc::Arg::Kind::kFloat &&
               std::abs(args[0].as_float() - position) < 1e-6;
      };
    };
    for (const double db : phone.confirmed_db) {
      EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const auto& e) { return e.address == level && at(db)(e.args); }))
          << level << " " << db;
    }
    const auto held = sim->get(level);
    ASSERT_TRUE(held.has_value()) << level;
    EXPECT_TRUE(at(phone.confirmed_db.back())(*held)) << level << " " << phone.confirmed_db.back();
    with_core([&](korvala_core::Controller& c) {
      EXPECT_NEAR(c.data.mixes.at(phone.member).sends.at(std::to_string(phone.channel)).level_db,
                  phone.confirmed_db.back(), 0.01);
    });
  }
  // Busy answers aside, the members get through.
  EXPECT_EQ(confirmed.size(), members.size());
  EXPECT_GT(refused_other, 0);
  // Nothing reached a send that no phone of its member changed, nor anything else of a mix.
  for (const auto& entry : log) {
    if (entry.args.empty() || entry.address.find("/mix") == std::string::npos) continue;
    EXPECT_TRUE(std::any_of(changed.begin(), changed.end(), [&](const auto& p) { return entry.address.starts_with(p); }))
        << entry.address;
  }
}

}  // namespace
