// Phones on the local web server reading "state" through the app's bridge handler and the real
// Controller, live on the simulated mixer on loopback, which pushes its monitor-mix subscriptions
// five times a second as the simulator program does. First one phone alone on a Controller that
// nothing else holds: the median of its views is the floor of building one view, and the median of
// its sends' own protocol floors (the queries and writes the mixer logged for the send, at the
// client's pacing) is the floor of a send. Then 1, 5 and 16 phones of the five members (3 or 4
// each at 16) for 30 s each (LOCAL_WEB_LOAD_SECONDS to change) keep the page's pace: "state" every
// second, a change of their own send every two seconds. For each count N:
//   ratio local_busy_N        share of all requests answered "Korvala tijdelijk bezet"
//   ratio local_state_p99_N   p99 of the answered "state" requests ÷ the floor of one view
//   ratio local_send_p99_N    p99 of the answered sends ÷ the floor of a send
// and, with 5 and 16 phones that only read (15 s each), the mixer queries per second the state
// upkeep costs ÷ the 250 a client may send:
//   ratio local_upkeep_N
// Last, the mixer taking subscriptions but pushing nothing, 5 phones at the page's pace while a
// hand on the console moves channel 18 of every bus every 6 s (straight into the mixer's store):
//   ratio local_quiet_busy_5       share of the requests answered "Korvala tijdelijk bezet"
//   ratio local_quiet_send_p99_5   p99 of the answered sends ÷ the floor of a send
//   ratio local_quiet_view_age_5   p99 from a move to the first view of a phone showing it, less
//                                  the page's 1 s between reads, ÷ 3 s (a move a phone never
//                                  saw before the next one counts with the 6 s between them)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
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
#include "protocol_floor.hpp"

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
  json view;
  std::optional<Clock::time_point> viewed;  // when `context` and `view` came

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
    view = reply["value"];
    context = view["browser_context"];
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

namespace {

// What a run of phones measured.
struct Load {
  std::uint64_t requests = 0;
  std::uint64_t busy = 0;
  std::vector<double> state_s;
  std::vector<double> send_s;
};

// A hand on the console moving channel 18 of every bus, and how long each phone took to see it.
class Hand {
 public:
  static constexpr auto kEvery = std::chrono::seconds(6);

  void move(x32sim::Simulator& sim) {
    std::lock_guard lock(mutex_);
    const double level_db = moves_.size() % 2 == 0 ? -12.5 : -17.5;
    for (int bus = 1; bus <= 16; ++bus) {
      sim.set("/ch/18/mix/" + std::string(bus < 10 ? "0" : "") + std::to_string(bus) + "/level",
              {korvala_core::osc::Arg::Float(static_cast<float>(korvala_core::osc::send_position(level_db)))});
    }
    moves_.emplace_back(Clock::now(), level_db);
  }

  // After each view of a phone: the first view that shows the newest move gives its age; a
  // move the phone never saw before a newer one came counts with the time between the two.
  void viewed(const Phone& phone) {
    std::lock_guard lock(mutex_);
    std::size_t& next = seen_.try_emplace(&phone, moves_.size()).first->second;
    for (; next + 1 < moves_.size(); ++next) ages_s_.push_back(seconds_between(moves_[next].first, moves_[next + 1].first));
    if (next >= moves_.size()) return;
    const json& send = phone.view["mix"]["sends"]["18"];
    if (send.is_object() && std::abs(send.value("level_db", 0.0) - moves_[next].second) < 0.3) {
      ages_s_.push_back(seconds_since(moves_[next].first));
      ++next;
    }
  }

  std::vector<double> ages_s() {
    std::lock_guard lock(mutex_);
    return ages_s_;
  }

 private:
  static double seconds_between(Clock::time_point from, Clock::time_point to) { return std::chrono::duration<double>(to - from).count(); }

  std::mutex mutex_;
  std::vector<std::pair<Clock::time_point, double>> moves_;
  std::map<const Phone*, std::size_t> seen_;  // each phone's first move not yet seen
  std::vector<double> ages_s_;
};

// `count` phones of the members in turn, each at the page's pace for `run_s`: "state" every
// second and, with `sends`, a change of its own channel's send every second second. Each view
// goes to `hand`, when there is one.
Load run_phones(const bridge_testing::TestPki& pki, std::uint16_t port, int count, double run_s, bool sends,
                Hand* hand = nullptr) {
  std::vector<std::unique_ptr<Phone>> phones;
  for (int i = 0; i < count; ++i) phones.push_back(std::make_unique<Phone>(pki, port, kMembers[static_cast<std::size_t>(i) % kMembers.size()]));
  std::mutex mutex;
  Load load;
  // The phones start spread over one second, as phones of a band do not tick together.
  const auto begin = Clock::now();
  const auto end = begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(run_s));
  {
    std::vector<std::jthread> threads;
    for (int p = 0; p < count; ++p) {
      threads.emplace_back([&, p] {
        std::this_thread::sleep_until(begin + std::chrono::milliseconds(1000 * p / count));
        Phone& phone = *phones[static_cast<std::size_t>(p)];
        const int channel = 17 + p / static_cast<int>(kMembers.size());
        Load mine;
        for (int tick = 0; Clock::now() < end; ++tick) {
          const auto next = Clock::now() + std::chrono::seconds(1);
          const auto asked = Clock::now();
          ++mine.requests;
          if (phone.state()) {
            ++mine.busy;
          } else {
            mine.state_s.push_back(seconds_since(asked));
            if (hand != nullptr) hand->viewed(phone);
          }
          // As the page does, a change goes out only on a recent view (a context lives 5 s).
          if (sends && tick % 2 == 1 && phone.viewed && Clock::now() - *phone.viewed < std::chrono::seconds(2)) {
            const auto sent = Clock::now();
            ++mine.requests;
            if (phone.change(channel, -30.0 + (tick * 7 + p) % 20)) {
              ++mine.busy;
            } else {
              mine.send_s.push_back(seconds_since(sent));
            }
          }
          std::this_thread::sleep_until(next);
        }
        std::lock_guard lock(mutex);
        load.requests += mine.requests;
        load.busy += mine.busy;
        load.state_s.insert(load.state_s.end(), mine.state_s.begin(), mine.state_s.end());
        load.send_s.insert(load.send_s.end(), mine.send_s.begin(), mine.send_s.end());
      });
    }
  }
  return load;
}

std::size_t queries_in(const std::vector<x32sim::LogEntry>& log) {
  return static_cast<std::size_t>(std::count_if(log.begin(), log.end(), [](const x32sim::LogEntry& entry) { return entry.args.empty(); }));
}

std::size_t node_requests_in(const std::vector<x32sim::LogEntry>& log) {
  return static_cast<std::size_t>(
      std::count_if(log.begin(), log.end(), [](const x32sim::LogEntry& entry) { return entry.address == "/node"; }));
}

}  // namespace

int main() {
  const char* seconds_text = std::getenv("LOCAL_WEB_LOAD_SECONDS");
  const double run_s = seconds_text != nullptr ? std::atof(seconds_text) : 30.0;
  const double upkeep_s = run_s / 2;

  char folder_template[] = "/tmp/bench_local_web_load.XXXXXX";
  if (::mkdtemp(folder_template) == nullptr) die("no temporary folder");
  const std::filesystem::path folder(folder_template);
  ::setenv("HOME", folder.c_str(), 1);
  ::setenv("KORVALA_NATIVE_DATA", folder.c_str(), 1);

  // The Controller and the mixer on the real clock, as in the app: the phones' views age in
  // real time, not with every wait of the Controller for the mixer.
  auto sim = x32sim::Simulator::start(x32sim::Options{});
  if (!sim.ok()) die(sim.error().message);
  // As the simulator program pushes (tools/x32sim/main.cpp).
  (*sim)->set_push_interval(std::chrono::milliseconds(200));
  auto core = korvala_app_lib::build_core(folder.string());
  if (!core.ok()) die(core.error());
  {
    auto held = core->handle->lock();
    if (!held) die("Controller lock");
    auto connected = (**held).connect_target("admin", "127.0.0.1", korvala_core::osc::Ipv4::loopback(), (*sim)->port(), !korvala_core::kRecover);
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

  // The phone alone: its views and sends only (the Controller's own work may hold it now and then).
  std::vector<double> alone_s;
  std::vector<double> send_floor_ms;
  {
    Phone phone(pki, port, "Velko");
    for (int views = 0; views < 600;) {
      const auto start = Clock::now();
      if (phone.state()) continue;
      if (views++ >= 100) alone_s.push_back(seconds_since(start));
    }
    for (int sent = 0; sent < 40;) {
      if (phone.state()) continue;
      (*sim)->clear_log();
      if (phone.change(17, -30.0 + sent % 20)) continue;
      send_floor_ms.push_back(bench::floor_ms((*sim)->log()));
      ++sent;
    }
  }
  const double view_floor_s = percentile(alone_s, 0.5);
  const double send_floor_s = percentile(send_floor_ms, 0.5) / 1000.0;
  std::printf("# alone: view median %.1f us, send floor median %.1f ms\n", view_floor_s * 1e6, send_floor_s * 1e3);

  for (const int count : {1, 5, 16}) {
    const Load load = run_phones(pki, port, count, run_s, true);
    const double p99_state = percentile(load.state_s, 0.99);
    const double p99_send = percentile(load.send_s, 0.99);
    const double busy_share = load.requests == 0 ? 0.0 : static_cast<double>(load.busy) / static_cast<double>(load.requests);
    std::printf("# %d phones: %llu requests, %llu busy, %zu views (p99 %.1f ms), %zu sends (p99 %.1f ms)\n", count,
                static_cast<unsigned long long>(load.requests), static_cast<unsigned long long>(load.busy),
                load.state_s.size(), p99_state * 1e3, load.send_s.size(), p99_send * 1e3);
    std::printf("ratio local_busy_%d %.4f\n", count, busy_share);
    std::printf("ratio local_state_p99_%d %.3f\n", count, view_floor_s > 0 ? p99_state / view_floor_s : 0.0);
    std::printf("ratio local_send_p99_%d %.3f\n", count, send_floor_s > 0 ? p99_send / send_floor_s : 0.0);
    std::fflush(stdout);
  }

  // The upkeep: phones that only read, every query the mixer logged in their run counted.
  for (const int count : {5, 16}) {
    (*sim)->clear_log();
    const auto begin = Clock::now();
    (void)run_phones(pki, port, count, upkeep_s, false);
    const double counted_s = seconds_since(begin);
    const std::size_t queries = queries_in((*sim)->log());
    std::printf("# upkeep of %d phones: %zu queries in %.1f s\n", count, queries, counted_s);
    std::printf("ratio local_upkeep_%d %.3f\n", count, counted_s > 0 ? static_cast<double>(queries) / counted_s / 250.0 : 0.0);
    std::fflush(stdout);
  }

  // A mixer that pushes nothing: the program learns every mix by reading it.
  {
    (*sim)->with_state([](x32sim::SimState& state) { state.subscriptions.faults.no_push = true; });
    Hand hand;
    std::jthread moving([&](std::stop_token stop) {
      for (auto next = Clock::now() + std::chrono::seconds(2); !stop.stop_requested(); next += Hand::kEvery) {
        std::this_thread::sleep_until(next);
        if (!stop.stop_requested()) hand.move(**sim);
      }
    });
    (*sim)->clear_log();
    const auto begin = Clock::now();
    const Load load = run_phones(pki, port, 5, run_s, true, &hand);
    const double counted_s = seconds_since(begin);
    moving.request_stop();
    moving.join();
    const auto log = (*sim)->log();
    std::vector<double> ages_s = hand.ages_s();
    for (double& age : ages_s) age = std::max(0.0, age - 1.0);
    const double busy_share = load.requests == 0 ? 0.0 : static_cast<double>(load.busy) / static_cast<double>(load.requests);
    const double p99_send = percentile(load.send_s, 0.99);
    std::printf("# quiet mixer, 5 phones: %llu requests, %llu busy, %zu sends (p99 %.1f ms), %zu views seen a move, "
                "age p50 %.2f s, p99 %.2f s\n",
                static_cast<unsigned long long>(load.requests), static_cast<unsigned long long>(load.busy),
                load.send_s.size(), p99_send * 1e3, ages_s.size(), percentile(ages_s, 0.5), percentile(ages_s, 0.99));
    std::printf("# quiet mixer, 5 phones: %.1f queries and %.1f node requests a second\n",
                static_cast<double>(queries_in(log)) / counted_s, static_cast<double>(node_requests_in(log)) / counted_s);
    std::printf("ratio local_quiet_busy_5 %.4f\n", busy_share);
    std::printf("ratio local_quiet_send_p99_5 %.3f\n", send_floor_s > 0 ? p99_send / send_floor_s : 0.0);
    std::printf("ratio local_quiet_view_age_5 %.3f\n", percentile(ages_s, 0.99) / 3.0);
    std::fflush(stdout);
  }

  service.reset();
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return 0;
}
