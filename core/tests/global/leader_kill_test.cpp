// The leading app as a process of its own, killed with SIGKILL in each phase of the band-wide
// listening lock. The child (this test binary, run as the case below) leads the parent's five
// member apps over the band link and reports every lock phase it reaches; the parent kills it at
// a point the child has reached and reported, or from inside the simulated mixer right after the
// child's first attenuating write was stored. Afterwards the members still hold what they were
// given, the dead app's data file loads whole, no mix is attenuated without a recovery copy on
// the members, a replacement leading app takes over and restores, and no mixer value is written
// twice on the way.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>

#include <korvala_core/osc/message.hpp>
#include <veltra_support/testing/child_process.hpp>
#include <x32sim/outputs.hpp>

#include "global/live_band.hpp"

namespace korvala_core::testing {
namespace {

using nlohmann::json;

constexpr const char* kChildFolder = "KORVALA_LEADER_CHILD_FOLDER";
constexpr const char* kReached = "reached";  // the child's report: one line per point reached
constexpr const char* kStart = "start";      // the parent's go for "mix/duck"

void report(const std::filesystem::path& folder, const std::string& point) {
  const int fd = ::open((folder / kReached).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string line = point + "\n";
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

// The child: the leading app on the folder the parent prepared (Beheer, hosting), connected to
// the mixer of the namespace and ticking as the app's tick thread does. It starts the lock when
// the parent says so and reports each phase after the tick that reached it. Its clock moves only
// with the mixer client's own waits, so nothing in the lock times out while the parent works.
TEST(LeaderKillChild, LeadsTheBandUntilKilled) {
  const char* folder_text = std::getenv(kChildFolder);
  if (folder_text == nullptr) GTEST_SKIP() << "runs only as the child of LeaderKill";
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  const std::filesystem::path folder(folder_text);
  auto made = Controller::create_shared(folder / "mixes.json", std::make_shared<veltra_support::ManualClock>());
  ASSERT_OK(made);
  const ControllerHandle handle = *made;
  std::string token;
  const auto call = [&](const std::string& path, const json& body) {
    auto lock = handle->lock();
    return (*lock)->api(path, body, token.empty() ? std::nullopt : std::optional(token), std::nullopt);
  };
  auto paired = call("pair", json{{"pin", "admin"}});
  ASSERT_OK(paired);
  token = (*paired)["token"].get<std::string>();
  ASSERT_OK(call("live/connect", json{{"confirm", true}, {"host", kBandMixer}}));
  report(folder, "connected");

  bool started = false;
  std::string reported = "none";
  const auto real = veltra_support::system_clock();
  for (int round = 0; round < 60'000; ++round) {  // about two minutes, should the parent not kill
    peer_tick(*handle);
    if (!started && std::filesystem::exists(folder / kStart)) {
      ASSERT_OK(call("mix/duck", json{{"active", true}, {"duck_db", -20}}));
      started = true;
    }
    const std::string phase = [&] {
      auto lock = handle->lock();
      const Controller& c = **lock;
      return c.data.band_lock ? c.data.band_lock->phase : std::string("none");
    }();
    if (phase != reported) {
      report(folder, phase);
      reported = phase;
    }
    real->sleep_for(std::chrono::milliseconds(2));
  }
  FAIL() << "the parent never killed the leading app";
}

// The leading app's process, killed once whatever happens.
class LeaderProcess {
 public:
  explicit LeaderProcess(std::filesystem::path folder) : folder_(std::move(folder)) {
    pid_->store(veltra_testing::spawn_test_case("LeaderKillChild.LeadsTheBandUntilKilled",
                                                {{kChildFolder, folder_.string()}}));
  }
  ~LeaderProcess() { (void)kill(); }
  LeaderProcess(const LeaderProcess&) = delete;
  LeaderProcess& operator=(const LeaderProcess&) = delete;

  std::shared_ptr<std::atomic<pid_t>> pid() const { return pid_; }

  // Waits (real time, bounded) until the child reported `point`; false when it ended first.
  bool reached(const std::string& point) {
    const auto real = veltra_support::system_clock();
    for (int i = 0; i < 12'000; ++i) {
      std::ifstream in(folder_ / kReached);
      for (std::string line; std::getline(in, line);) {
        if (line == point) return true;
      }
      if (ended()) return false;
      real->sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // Kills the child and answers whether SIGKILL ended it.
  bool kill() { return end(true); }
  // Waits until the child ends without sending it anything (the mixer kills it).
  bool killed_by_the_mixer() { return end(false); }

 private:
  bool end(bool send_kill) {
    const pid_t pid = pid_->load();
    if (pid <= 0) return status_ && WIFSIGNALED(*status_) && WTERMSIG(*status_) == SIGKILL;
    if (send_kill) ::kill(pid, SIGKILL);
    int status = 0;
    if (::waitpid(pid, &status, 0) == pid) status_ = status;
    pid_->store(0);
    return status_ && WIFSIGNALED(*status_) && WTERMSIG(*status_) == SIGKILL;
  }

  bool ended() {
    const pid_t pid = pid_->load();
    int status = 0;
    if (pid <= 0 || ::waitpid(pid, &status, WNOHANG) != pid) return false;
    status_ = status;
    pid_->store(0);
    return true;
  }

  std::filesystem::path folder_;
  std::shared_ptr<std::atomic<pid_t>> pid_ = std::make_shared<std::atomic<pid_t>>(0);
  std::optional<int> status_;
};

struct KillPoint {
  const char* name;
  const char* phase;  // the dead leading app's stored phase
  int seconds;        // member exchanges after the start before the kill
  bool copies;        // the members were handed their recovery copies
  bool written;       // the leading app wrote to the mixer
};

std::ostream& operator<<(std::ostream& out, const KillPoint& point) { return out << point.name; }

class LeaderKill : public LiveBand, public ::testing::WithParamInterface<KillPoint> {
 protected:
  // The mix values the lock attenuates and the restore puts back: every input send level and
  // the master of each member's bus.
  std::map<std::string, std::vector<osc::Arg>> mix_values() {
    std::map<std::string, std::vector<osc::Arg>> out;
    for (const auto name : kRoster) {
      const Mix own = member(std::string(name)).with([&](Controller& c) { return c.data.mixes.at(std::string(name)); });
      const auto two = [](unsigned n) { return std::string(n < 10 ? "0" : "") + std::to_string(n); };
      out["/bus/" + two(own.bus) + "/mix/fader"] = *sim->get("/bus/" + two(own.bus) + "/mix/fader");
      for (const auto& [channel, send] : own.sends) {
        const std::string address = "/ch/" + two(std::stoi(channel)) + "/mix/" + two(own.bus) + "/level";
        out[address] = *sim->get(address);
      }
    }
    return out;
  }

  // The mix addresses written since the log was cleared, with how often each was written.
  std::map<std::string, int> written() const {
    std::map<std::string, int> out;
    for (const auto& entry : sim->log()) {
      const bool mix_address = entry.address.rfind("/bus/", 0) == 0 || entry.address.rfind("/ch/", 0) == 0;
      if (mix_address && !entry.args.empty()) ++out[entry.address];
    }
    return out;
  }

  // The sends (and masters) that `addresses` belong to: "/ch/17/mix/03/level" is "/ch/17/mix/03".
  static std::set<std::string> sends_of(const std::set<std::string>& addresses) {
    std::set<std::string> out;
    for (const auto& address : addresses) out.insert(address.substr(0, address.rfind('/')));
    return out;
  }

  static std::set<std::string> differing(const std::map<std::string, std::vector<osc::Arg>>& a,
                                         const std::map<std::string, std::vector<osc::Arg>>& b) {
    std::set<std::string> out;
    for (const auto& [address, value] : a) {
      if (b.at(address) != value) out.insert(address);
    }
    return out;
  }

  bool holds_copy(App& app) {
    return app.with([](Controller& c) { return c.data.recovery_copy.has_value(); });
  }
};

TEST_P(LeaderKill, MembersKeepTheirCopiesAndAReplacementRestores) {
  if (outer()) return;
  const KillPoint point = GetParam();

  // The leading app's folder, made here; its Controller goes before the child takes the folder.
  leader = make_app("admin");
  auto hosted = leader->call("peer/host");
  ASSERT_OK(hosted);
  leader->handle.reset();
  LeaderProcess child(leader->dir.path());
  ASSERT_TRUE(child.reached("connected"));
  ASSERT_NO_FATAL_FAILURE(join_members((*hosted)["codes"]));
  const auto before = mix_values();

  // The first attenuating write: Dirvo-Kast's (bus 3) audible send, the first mix written.
  const std::string first_write = "/ch/17/mix/03/level";
  if (std::string_view(point.name) == "writing") {
    x32sim::after_write(*sim, first_write, [pid = child.pid()](x32sim::Context&) {
      if (const pid_t p = pid->load(); p > 0) ::kill(p, SIGKILL);
    });
  } else if (std::string_view(point.name) == "recovery") {
    x32sim::silence_after_write(*sim, first_write);
  }
  sim->clear_log();
  std::ofstream(leader->dir.path() / kStart).put('1');
  ASSERT_TRUE(child.reached("preparing"));
  // One exchange hands out the lock, the next acknowledges it (the leading app secures), the
  // third hands out the copies, the fourth acknowledges them (the leading app writes).
  for (int i = 1; i <= point.seconds; ++i) {
    second(std::initializer_list<App*>{});
    for (App* app : members()) peer_tick(*app->handle);
    if (i == 2) {
      ASSERT_TRUE(child.reached("securing"));
    }
  }
  if (std::string_view(point.name) == "writing") {
    ASSERT_TRUE(child.killed_by_the_mixer());
  } else {
    ASSERT_TRUE(child.reached(point.phase));
    ASSERT_TRUE(child.kill());
  }
  sim->update_faults([](x32sim::Faults& faults) { faults.silent = false; });

  // Nothing the dead app wrote was written twice, and its data file loads whole.
  const std::map<std::string, int> by_leader = written();
  for (const auto& [address, times] : by_leader) EXPECT_EQ(times, 1) << address;
  {
    auto dead = Controller::create(leader->data_file(), std::make_shared<veltra_support::ManualClock>());
    ASSERT_OK(dead);
    ASSERT_TRUE(dead->data.band_lock);
    EXPECT_EQ(dead->data.band_lock->phase, point.phase);
    EXPECT_EQ(dead->data.recovery_copy.has_value(), std::string_view(point.phase) != "preparing");
  }

  // The members keep the lock and what they were given while the leading app stays away.
  for (int i = 0; i < 2; ++i) {
    second(std::initializer_list<App*>{});
    for (App* app : members()) peer_tick(*app->handle);
  }
  for (App* app : members()) {
    EXPECT_TRUE(app->with([](Controller& c) { return c.data.band_lock.has_value(); }));
    EXPECT_EQ(holds_copy(*app), point.copies);
  }
  const std::set<std::string> attenuated = differing(before, mix_values());
  EXPECT_EQ(!attenuated.empty(), point.written);
  // No mix is attenuated on the mixer without every member holding the recovery point.
  if (!attenuated.empty()) {
    for (App* app : members()) EXPECT_TRUE(holds_copy(*app));
  }
  if (std::string_view(point.name) == "active") {
    EXPECT_EQ(attenuated.size(), 5u);
  }
  for (const auto& address : attenuated) EXPECT_EQ(by_leader.count(address), 1u) << address;
  const std::set<std::string> attenuated_sends = sends_of(attenuated);

  App& velko = member("Velko");
  auto replacement = make_app("admin");
  if (point.copies) {
    // A member offers its copy; a blank Beheer app takes the lead from it and restores.
    auto shared = velko.call("recovery/share", json{{"confirm", true}});
    ASSERT_OK(shared);
    keep_ticking(velko);
    auto fetched = replacement->call(
        "recovery/fetch", json{{"confirm", true}, {"host", "127.0.0.1"}, {"code", (*shared)["share_code"]}});
    stop_ticking();
    ASSERT_OK(fetched);
    EXPECT_EQ((*fetched)["needs_restoration"], true);
    sim->clear_log();
    ASSERT_OK(replacement->call("live/recover", json{{"confirm", true}, {"host", kBandMixer}}));
    // Only the sends the dead app attenuated are written back, each value once.
    std::set<std::string> restored;
    for (const auto& [address, times] : written()) {
      EXPECT_EQ(times, 1) << address;
      restored.insert(address);
    }
    EXPECT_EQ(sends_of(restored), attenuated_sends);
  } else {
    // Nothing was handed out or written: a member's plain packet starts the replacement.
    auto exported = velko.call("recovery/export");
    ASSERT_OK(exported);
    EXPECT_TRUE((*exported)["payload"]["checkpoint"].is_null());
    auto imported = replacement->call("recovery/import", json{{"confirm", true}, {"data", *exported}});
    ASSERT_OK(imported);
    EXPECT_EQ((*imported)["needs_restoration"], false);
  }
  EXPECT_TRUE(differing(before, mix_values()).empty());

  // Every member proves its monitor is back and controls its own mix again.
  sim->clear_log();
  const json release{{"confirm", true}, {"host", kBandMixer}, {"confirm_scene", true}};
  for (App* app : members()) {
    auto released = app->call("recovery/release", release);
    ASSERT_OK(released);
    EXPECT_EQ(*released, (json{{"released", true}, {"simulated", true}, {"mixer_written", false}}));
    EXPECT_FALSE(app->with([](Controller& c) { return c.data.band_lock.has_value(); }));
  }
  EXPECT_TRUE(written().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Phases, LeaderKill,
    ::testing::Values(KillPoint{"preparing", "preparing", 1, false, false},
                      KillPoint{"securing", "securing", 2, false, false},
                      KillPoint{"securing_with_copies", "securing", 3, true, false},
                      KillPoint{"writing", "writing", 4, true, true},
                      KillPoint{"active", "active", 4, true, true},
                      KillPoint{"recovery", "recovery", 4, true, true}),
    [](const ::testing::TestParamInfo<KillPoint>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvala_core::testing
