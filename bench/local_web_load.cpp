// Phones on the local web server reading "state" through the app's bridge handler and the real
// Controller, live on the simulated mixer on loopback. First one phone alone asks "state" one
// request after another; then sixteen phones of the five members for 60 s (LOCAL_WEB_LOAD_SECONDS
// to change) keep the page's pace: "state" every second, a change of their own send every two
// seconds. Prints the p99 of the loaded "state" answers over the median of the phone alone,
// measured first in the same run, `ratio local_state_p99 VALUE`, and the share of all loaded
// requests answered "Korvala tijdelijk bezet", `ratio local_busy VALUE`.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <korvala_app_lib/browser_bridge.hpp>
#include <korvala_app_lib/core_link.hpp>
#include <korvala_core/controller.hpp>
#include <veltra_browser_bridge/server/config.hpp>
#include <veltra_browser_bridge/server/service.hpp>
#include <veltra_browser_bridge/testing/plain_client.hpp>
#include <veltra_browser_bridge/testing/test_pki.hpp>
#include <veltra_support/random.hpp>
#include <veltra_support/record.hpp>
#include <x32sim/simulator.hpp>

#include "bridge_bench.hpp"

namespace {

namespace server = veltra_browser_bridge::server;
namespace bridge_testing = veltra_browser_bridge::testing;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using bridge_bench::percentile;
using bridge_bench::seconds_since;

constexpr const char* kBusy = "Korvala tijdelijk bezet";
const std::vector<std::string> kMembers{"Velko", "Zeft", "Vrosk", "Tolvane", "Dirvo-Kast"};

// Ends the run at once, also from a phone's thread while the others still run.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_local_web_load: %s\n", what.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

// The headers of the page the local server serves: its own Host and Origin.
bridge_testing::HeaderLines page(std::uint16_t port, bridge_testing::HeaderLines more = {}) {
  const std::string host = "127.0.0.1:" + std::to_string(port);
  bridge_testing::HeaderLines lines{{"Host", host}, {"Origin", "http://" + host}};
  lines.insert(lines.end(), more.begin(), more.end());
  return lines;
}

// A member's phone on the session socket, signed in with a ticket of another bridge of the band.
struct Phone {
  std::string member;
  std::unique_ptr<bridge_testing::PlainSocket> socket;
  std::string epoch;
  std::uint64_t seq = 0;
  json context;
  std::optional<Clock::time_point> viewed;  // when `context` came

  Phone(const bridge_testing::TestPki& pki, std::uint16_t port, std::string name) : member(std::move(name)) {
    namespace record = veltra_support::record;
    const std::int64_t now_s = veltra_support::system_clock()->unix_seconds();
    const auto issuer = pki.bridge("mix", member, now_s, 30);
    const auto ticket = bridge_testing::signed_ticket(
        issuer, bridge_testing::ticket_claims(issuer, veltra_support::uuid_v4(), member, static_cast<std::uint64_t>(now_s), 3'600));
    const auto admitted = bridge_testing::plain_request(
        port, bridge_testing::request_text("POST", "/local/session", page(port),
                                           json{{"ticket", record::to_value(record::write_value(ticket))}}.dump()));
    if (!admitted.ok() || admitted->status != 200) die("admission: " + (admitted.ok() ? admitted->body : admitted.error()));
    const std::string cookie = admitted->header("set-cookie").value_or("");
    auto opened = bridge_testing::PlainSocket::connect(port, "/local/ws", page(port, {{"Cookie", cookie.substr(0, cookie.find(';'))}}));
    if (!opened.ok()) die("socket: " + opened.error());
    socket = std::move(*opened);
    if (!socket->read().ok()) die("no challenge");
    check(socket->send({{"type", "auth-local"}}));
    const auto ready = socket->read();
    if (!ready.ok() || ready->value("type", "") != "ready") die("not ready: " + (ready.ok() ? ready->dump() : ready.error()));
    epoch = ready->at("epoch");
  }

  // One request and its reply; dies unless the reply answers exactly this request.
  json ask(const std::string& path, const json& body) {
    const std::string id = veltra_support::uuid_v4();
    check(socket->send({{"id", id}, {"path", path}, {"body", body}, {"context", context}, {"epoch", epoch}, {"seq", ++seq}}));
    for (;;) {
      const auto reply = socket->read();
      if (!reply.ok()) die(path + ": " + reply.error());
      if (reply->value("type", "") == "changed") continue;
      if (reply->value("type", "") != "reply" || reply->value("id", "") != id) die("not its reply: " + reply->dump());
      return *reply;
    }
  }

  static bool busy(const json& reply) { return reply.value("ok", true) == false && reply.value("error", "") == kBusy; }

  // "state"; answers whether the Controller was busy. A view's context is kept for changes.
  bool state() {
    const json reply = ask("state", json::object());
    if (busy(reply)) return true;
    if (reply.value("ok", false) != true) die("state: " + reply.dump());
    context = reply["value"]["browser_context"];
    viewed = Clock::now();
    return false;
  }

  bool change(int channel, double level_db) {
    const json reply = ask("mix/send", {{"channel", channel}, {"patch", {{"level_db", level_db}}}, {"member", member}});
    if (busy(reply)) return true;
    if (reply.value("ok", false) != true) die("mix/send: " + reply.dump());
    return false;
  }

  static void check(const veltra_support::Status& status) {
    if (!status.ok()) die(status.error());
  }
};

}  // namespace

int main() {
  const char* seconds_text = std::getenv("LOCAL_WEB_LOAD_SECONDS");
  const double run_s = seconds_text != nullptr ? std::atof(seconds_text) : 60.0;
  constexpr int kPhones = 16;

  char folder_template[] = "/tmp/bench_local_web_load.XXXXXX";
  if (::mkdtemp(folder_template) == nullptr) die("no temporary folder");
  const std::filesystem::path folder(folder_template);
  ::setenv("HOME", folder.c_str(), 1);
  ::setenv("KORVALA_NATIVE_DATA", folder.c_str(), 1);

  // The Controller and the mixer on the real clock, as in the app: the phones' views age in
  // real time, not with every wait of the Controller for the mixer.
  auto sim = x32sim::Simulator::start(x32sim::Options{});
  if (!sim.ok()) die(sim.error().message);
  auto core = korvala_app_lib::build_core(folder.string());
  if (!core.ok()) die(core.error());
  {
    auto held = core->handle->lock();
    if (!held) die("Controller lock");
    auto connected = (**held).connect_target("admin", "127.0.0.1", korvala_core::osc::Ipv4::loopback(), (*sim)->port(), false);
    if (!connected.ok()) die(connected.error());
  }

  const std::int64_t now_s = veltra_support::system_clock()->unix_seconds();
  const auto pki = bridge_testing::TestPki::make(now_s - 86'400, now_s + 400 * 86'400);
  server::Config config;
  config.identity = pki.bridge("mix", "admin", now_s);
  if (auto saved = server::save(folder / "browser-bridge.json", config); !saved.ok()) die(saved.error());
  auto created = server::Service::create("mix", folder / "browser-bridge.json",
                                         std::make_shared<korvala_app_lib::browser_bridge::Mixer>(folder, core->handle),
                                         server::BindAddress{"127.0.0.1", 0});
  if (!created.ok()) die(created.error());
  std::optional<server::Service> service(std::move(*created));
  const auto inner = service->inner();
  for (int i = 0; i < 2000 && inner->local_port.load() == 0; ++i) {
    veltra_support::system_clock()->sleep_for(std::chrono::milliseconds(5));
  }
  const auto port = static_cast<std::uint16_t>(inner->local_port.load());
  if (port == 0) die("local server did not start");

  // The phone alone: its views only (the Controller's own work may hold it now and then).
  std::vector<double> alone_s;
  {
    Phone phone(pki, port, "Velko");
    for (int views = 0; views < 1200;) {
      const auto start = Clock::now();
      if (phone.state()) continue;
      if (views++ >= 200) alone_s.push_back(seconds_since(start));
    }
  }

  std::vector<std::unique_ptr<Phone>> phones;
  for (int i = 0; i < kPhones; ++i) phones.push_back(std::make_unique<Phone>(pki, port, kMembers[i % kMembers.size()]));
  std::mutex mutex;
  std::vector<double> loaded_s;
  std::atomic<std::uint64_t> requests{0};
  std::atomic<std::uint64_t> busy{0};
  // The phones start spread over one second, as phones of a band do not tick together.
  const auto begin = Clock::now();
  const auto end = begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(run_s));
  {
    std::vector<std::jthread> threads;
    for (int p = 0; p < kPhones; ++p) {
      threads.emplace_back([&, p] {
        std::this_thread::sleep_until(begin + std::chrono::milliseconds(1000 * p / kPhones));
        Phone& phone = *phones[static_cast<std::size_t>(p)];
        const int channel = 17 + p / static_cast<int>(kMembers.size());
        std::vector<double> mine;
        for (int tick = 0; Clock::now() < end; ++tick) {
          const auto next = Clock::now() + std::chrono::seconds(1);
          const auto sent = Clock::now();
          const bool state_busy = phone.state();
          if (state_busy) {
            busy.fetch_add(1);
          } else {
            mine.push_back(seconds_since(sent));
          }
          requests.fetch_add(1);
          // As the page does, a change goes out only on a recent view (a context lives 5 s).
          if (tick % 2 == 1 && phone.viewed && Clock::now() - *phone.viewed < std::chrono::seconds(2)) {
            if (phone.change(channel, -30.0 + (tick * 7 + p) % 20)) busy.fetch_add(1);
            requests.fetch_add(1);
          }
          std::this_thread::sleep_until(next);
        }
        std::lock_guard lock(mutex);
        loaded_s.insert(loaded_s.end(), mine.begin(), mine.end());
      });
    }
  }
  phones.clear();
  service.reset();
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);

  const double alone_median = percentile(alone_s, 0.5);
  const double p99 = percentile(loaded_s, 0.99);
  const double busy_share = requests.load() == 0 ? 0.0 : static_cast<double>(busy.load()) / static_cast<double>(requests.load());
  std::printf("# %zu state views under load, %llu requests, %llu busy, alone median %.1f us, loaded p99 %.1f us\n",
              loaded_s.size(), static_cast<unsigned long long>(requests.load()),
              static_cast<unsigned long long>(busy.load()), alone_median * 1e6, p99 * 1e6);
  std::printf("ratio local_state_p99 %.3f\n", alone_median > 0 ? p99 / alone_median : 0.0);
  std::printf("ratio local_busy %.4f\n", busy_share);
  return 0;
}
