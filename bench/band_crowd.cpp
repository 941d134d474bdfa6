// The band tick beside a crowd on the band port: a leading app and four member apps on
// 127.0.0.1, each ticking every 100 ms on its own thread as the app does, inside a network
// namespace of their own (the program runs itself again under `unshare -rn`). After a quiet
// phase, 8 peers that drip a byte every half second and 200 idle connections, all dialled again
// whenever the leading app closes them, crowd the port for 60 s (the first argument sets other
// seconds). Prints the longest member contact of the crowded phase against the quiet phase's and
// against the member's budget for one exchange (1.5 s), and the share of member-seconds in which
// "peer/status" showed the member connected without an error.
#include <korvala_core/controller.hpp>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "peer/crowd.hpp"

namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using korvala_core::ControllerHandle;

constexpr const char* kInner = "inner";
constexpr std::uint16_t kBandPort = 17765;
constexpr std::chrono::seconds kQuiet{8};
constexpr double kExchangeBudgetSeconds = 1.5;

int fail(const std::string& what) {
  std::fprintf(stderr, "bench_band_crowd: %s\n", what.c_str());
  return 1;
}

struct App {
  ControllerHandle handle;
  std::string token;

  veltra_support::Result<json> call(const std::string& path, json body = json::object()) {
    auto lock = handle->lock();
    return (*lock)->api(path, std::move(body), token, std::nullopt);
  }
};

veltra_support::Result<App> make_app(const std::filesystem::path& folder, const std::string& pin) {
  std::filesystem::create_directories(folder);
  VELTRA_ASSIGN(ControllerHandle handle, korvala_core::Controller::create_shared(folder / "mixes.json"));
  App app{std::move(handle), {}};
  auto lock = app.handle->lock();
  korvala_core::Controller& c = **lock;
  if (pin == "admin") {
    c.data.device_role = "admin";
    VELTRA_TRY(c.save());
  }
  VELTRA_ASSIGN(json paired, c.api("pair", json{{"pin", pin}}, std::nullopt, std::nullopt));
  app.token = paired["token"].get<std::string>();
  return app;
}

// The longest contact a member's tick took, per phase.
struct Longest {
  std::mutex mutex;
  std::chrono::steady_clock::duration value{};
  void note(std::chrono::steady_clock::duration taken) {
    std::lock_guard hold(mutex);
    value = std::max(value, taken);
  }
  std::chrono::steady_clock::duration take() {
    std::lock_guard hold(mutex);
    const auto seen = value;
    value = {};
    return seen;
  }
};

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

int inner(std::chrono::seconds crowded_for) {
  char pattern[] = "/tmp/korvala-band-crowd-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return fail("no temporary folder");
  const std::filesystem::path root = pattern;
  const auto clock = veltra_support::system_clock();

  auto leader = make_app(root / "leader", "admin");
  if (!leader) return fail(leader.error());
  auto hosted = leader->call("peer/host");
  if (!hosted) return fail(hosted.error());
  std::vector<App> members;
  for (const char* name : {"Tolvane", "Dirvo-Kast", "Velko", "Vrosk"}) {
    auto member = make_app(root / name, name);
    if (!member) return fail(member.error());
    auto joined = member->call("peer/join", json{{"host", "127.0.0.1"}, {"code", (*hosted)["codes"][name]}});
    if (!joined) return fail(joined.error());
    members.push_back(std::move(*member));
  }

  std::atomic<bool> stop{false};
  Longest longest;
  std::vector<std::thread> tickers;
  tickers.emplace_back([&] {
    while (!stop.load()) {
      clock->sleep_for(milliseconds(100));
      korvala_core::peer_tick(*leader->handle);
    }
  });
  for (auto& member : members) {
    tickers.emplace_back([&, handle = member.handle] {
      while (!stop.load()) {
        clock->sleep_for(milliseconds(100));
        const auto begun = clock->steady_now();
        korvala_core::peer_tick(*handle);
        longest.note(clock->steady_now() - begun);
      }
    });
  }
  // Member-seconds with the member connected and without an error, of all member-seconds.
  const auto watch = [&](std::chrono::seconds phase, int& connected, int& all) {
    const auto end = clock->steady_now() + phase;
    while (clock->steady_now() < end) {
      clock->sleep_for(std::chrono::seconds(1));
      for (auto& member : members) {
        const auto status = member.call("peer/status");
        ++all;
        if (status && (*status)["connected"] == true && (*status)["error"].is_null()) ++connected;
      }
    }
  };

  int quiet_connected = 0;
  int quiet_all = 0;
  watch(kQuiet, quiet_connected, quiet_all);
  const auto quiet = longest.take();
  int crowded_connected = 0;
  int crowded_all = 0;
  int crowd_open = 0;
  {
    korvala_core::testing::Crowd crowd(kBandPort);
    watch(crowded_for, crowded_connected, crowded_all);
    crowd_open = crowd.connections();
  }
  const auto crowded = longest.take();
  stop.store(true);
  for (auto& ticker : tickers) ticker.join();
  members.clear();
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);

  std::printf("# %d drippers and %d idle connections (%d open at the end) for %lld s; longest contact "
              "%.3f s crowded, %.3f s quiet; members connected %d of %d member-seconds crowded, %d of %d quiet\n",
              korvala_core::testing::kDrippers, korvala_core::testing::kIdle, crowd_open,
              static_cast<long long>(crowded_for.count()), seconds(crowded), seconds(quiet), crowded_connected,
              crowded_all, quiet_connected, quiet_all);
  std::printf("ratio band_crowd_longest_exchange_vs_budget %.3f\n", seconds(crowded) / kExchangeBudgetSeconds);
  std::printf("ratio band_crowd_longest_exchange_vs_quiet %.3f\n",
              seconds(quiet) > 0 ? seconds(crowded) / seconds(quiet) : 0.0);
  std::printf("ratio band_crowd_members_connected %.3f\n",
              crowded_all > 0 ? static_cast<double>(crowded_connected) / crowded_all : 0.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string seconds_text = argc > 2 ? argv[2] : (argc > 1 && std::string(argv[1]) != kInner ? argv[1] : "60");
  const std::chrono::seconds crowded_for(std::max(1, std::atoi(seconds_text.c_str())));
  if (argc > 1 && std::string(argv[1]) == kInner) return inner(crowded_for);
  // Again, alone, in a network namespace with only its loopback.
  const std::string count = std::to_string(crowded_for.count());
  std::error_code error;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", error).string();
  if (error) return fail("own path unknown");
  ::execlp("unshare", "unshare", "-rn", "sh", "-c", "ip link set lo up && exec \"$0\" \"$@\"", self.c_str(), kInner,
           count.c_str(), static_cast<char*>(nullptr));
  return fail("unshare could not be started");
}
