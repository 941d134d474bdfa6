// A basis run killed in each of its phases: a separate process (this test binary, run as the
// child case below) drives a new basis on the real clock against the simulated mixer, stops
// driving once its run record on disk shows the phase, and is killed there with SIGKILL. A new Controller on the same
// data folder must find the run paused with the interruption message, repeat nothing on the
// mixer, and find the basis store whole: no active basis, or one that is stored and valid.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>

#include <korvala_core/controller.hpp>
#include <korvala_core/soundcheck/files.hpp>
#include <veltra_support/testing/child_process.hpp>
#include <veltra_support/testing/matchers.hpp>
#include <x32sim/input_map.hpp>
#include <x32sim/meters.hpp>
#include <x32sim/simulator.hpp>

namespace korvala_core::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kChildFolder = "KORVALA_SOUNDCHECK_CHILD_FOLDER";
constexpr const char* kChildPort = "KORVALA_SOUNDCHECK_CHILD_PORT";
constexpr const char* kChildTarget = "KORVALA_SOUNDCHECK_CHILD_TARGET";

float linear(double db) { return static_cast<float>(std::pow(10.0, db / 20.0)); }

// The phase of the run named by "run.json", as the last phase change stored it.
std::string stored_phase(const std::filesystem::path& folder) {
  auto pointer = soundcheck::read_json<json>(folder / "run.json");
  if (!pointer.ok() || !pointer->is_object() || !(*pointer)["id"].is_string()) return "";
  auto record = soundcheck::read_json<json>(folder / "runs" / ((*pointer)["id"].get<std::string>() + ".json"));
  if (!record.ok() || !record->is_object() || !(*record)["phase"].is_string()) return "";
  return (*record)["phase"].get<std::string>();
}

// The child: Beheer measures a new basis of one step, as the desktop page drives it (the
// foreground report and the band tick every 10 ms, each waiting phase answered after 300 ms).
// Once the stored phase is the target it drives nothing more, so the run stays in that phase
// (its workers still running) however late the parent looks; the parent kills it there.
TEST(SoundcheckKillChild, RunsOneBasisRun) {
  const char* folder = std::getenv(kChildFolder);
  const char* port = std::getenv(kChildPort);
  const char* target = std::getenv(kChildTarget);
  if (folder == nullptr || port == nullptr || target == nullptr) {
    GTEST_SKIP() << "runs only as the child of SoundcheckKill";
  }
  auto made = Controller::create(std::filesystem::path(folder) / "mixes.json");
  ASSERT_OK(made);
  Controller& c = *made;
  c.data.device_role = "admin";
  auto paired = c.api("pair", json{{"pin", "admin"}}, std::nullopt, std::nullopt);
  ASSERT_OK(paired);
  const std::string token = (*paired)["token"].get<std::string>();
  ASSERT_OK(c.connect_target("admin", "127.0.0.1", osc::Ipv4::loopback(),
                             static_cast<std::uint16_t>(std::stoi(port)), false));
  const json step{{"channels", {17}},  {"name", "Zang"}, {"player", "Velko"}, {"kind", "continu"},
                  {"instruction", "Zing couplet"}, {"tolerance_db", 1.5}};
  ASSERT_OK(c.api("soundcheck/basis/start", json{{"confirm", true}, {"new_basis_model", "X32C"}, {"steps", {step}}},
                  token, std::nullopt));
  auto real = veltra_support::system_clock();
  std::string waiting;
  auto waiting_since = real->steady_now();
  while (true) {
    if (stored_phase(std::filesystem::path(folder) / "soundcheck") == target) {
      real->sleep_for(10ms);
      continue;
    }
    ASSERT_OK(c.api("soundcheck/foreground", json{{"visible", true}}, token, std::nullopt));
    c.soundcheck.tick(c.scenes);
    const std::string phase = c.soundcheck.run->phase;
    if (phase != waiting) {
      waiting = phase;
      waiting_since = real->steady_now();
    }
    if (real->steady_now() - waiting_since >= 300ms) {
      if (phase == "announce") (void)c.api("soundcheck/measure", json{{"allow_offline", true}}, token, std::nullopt);
      // A measurement spoilt by a busy machine is measured again, a pause resumed.
      if (phase == "result" && !c.api("soundcheck/next", json::object(), token, std::nullopt).ok()) {
        (void)c.api("soundcheck/remeasure", json{{"allow_offline", true}}, token, std::nullopt);
      }
      if (phase == "summary") (void)c.api("soundcheck/basis/accept", json::object(), token, std::nullopt);
      if (phase == "paused") (void)c.api("soundcheck/resume", json::object(), token, std::nullopt);
      if (phase == "done") return;
    }
    real->sleep_for(10ms);
  }
}

class SoundcheckKill : public ::testing::Test {
 protected:
  void SetUp() override {
    x32sim::Options options;
    options.identity.model = "X32COMPACT";
    options.identity.name = "X32COMPACT-0A-1B-2C";
    auto started = x32sim::Simulator::start(options);
    ASSERT_TRUE(started.ok()) << started.error().message;
    sim = std::move(*started);
    x32sim::set_source(*sim, 17, 1);
    x32sim::set_gain_db(*sim, 0, 30.0);
  }

  void levels(double channel_db) {
    for (std::size_t index = 16; index < 32; ++index) x32sim::set_meter_value(*sim, index, linear(-80.0));
    x32sim::set_meter_value(*sim, 16, linear(channel_db));
  }

  // Runs the child on `folder` and kills it once its stored phase is `target`; the player plays
  // while the child counts down and measures. True when the child died of the signal.
  bool run_child_killed_in(const std::filesystem::path& data, const std::string& target) {
    levels(-80.0);
    const pid_t pid = veltra_testing::spawn_test_case(
        "SoundcheckKillChild.RunsOneBasisRun",
        {{kChildFolder, data.string()}, {kChildPort, std::to_string(sim->port())}, {kChildTarget, target}});
    if (pid < 0) return false;
    auto real = veltra_support::system_clock();
    const auto give_up = real->steady_now() + 120s;
    bool killed = false;
    while (real->steady_now() < give_up) {
      const std::string phase = stored_phase(data / "soundcheck");
      if (phase == "get_ready") levels(-20.0);
      if (phase == "analysing") levels(-80.0);
      if (phase == target) {
        ::kill(pid, SIGKILL);
        killed = true;
        break;
      }
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) return false;  // ended before the phase
      real->sleep_for(1ms);
    }
    if (!killed) ::kill(pid, SIGKILL);
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return false;
    return killed && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

  std::unique_ptr<x32sim::Simulator> sim;
};

TEST_F(SoundcheckKill, AKilledBasisRunComesBackPausedWithTheStoreWhole) {
  for (const char* target : {"preparing", "silence", "announce", "reading", "get_ready", "measuring", "analysing",
                             "result", "summary", "finalising"}) {
    SCOPED_TRACE(target);
    veltra_testing::TempDir dir;
    ASSERT_TRUE(run_child_killed_in(dir.path(), target));
    sim->clear_log();
    auto made = Controller::create(dir.path() / "mixes.json");
    ASSERT_OK(made);
    Controller& c = *made;
    const soundcheck::Runtime& r = c.soundcheck;
    ASSERT_TRUE(r.run);
    EXPECT_EQ(r.run->phase, "paused");
    EXPECT_EQ(r.message, soundcheck::kInterruptedMessage);
    EXPECT_TRUE(c.soundcheck_fenced());
    // A basis file may be stored; it is active only when whole and valid.
    auto index = r.active_index();
    ASSERT_OK(index);
    if (r.active_basis) {
      EXPECT_OK(r.basis_get(r.active_basis->id));
      EXPECT_EQ(index->at("X32 Compact").id, r.active_basis->id);
    } else {
      EXPECT_TRUE(index->empty());
    }
    EXPECT_EQ(sim->log().size(), 0u);  // the restart sends nothing to the mixer
  }
}

}  // namespace
}  // namespace korvala_core::testing
