// A meter test cut off by the end of its process: a separate process (this test binary, run as
// the child case below) runs the meter test against the simulated mixer of the namespace and is
// killed with SIGKILL once its meter worker subscribed. A new Controller on the same data folder
// must show the run paused behind the fence, send the mixer nothing of the old run, and resume
// only on Beheer's word with a newer revision.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <korvala_core/soundcheck/files.hpp>
#include <veltra_support/testing/child_process.hpp>
#include <x32sim/meters.hpp>

#include "soundcheck/meter_namespace_fixture.hpp"

namespace korvala_core::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kChildFolder = "KORVALA_METER_KILL_FOLDER";

// The child: the app's Controller on the real clock, paired as Beheer and connected through the
// app API, starts the meter test and runs the band tick's soundcheck step every 100 ms, with
// the page's foreground report, until it is killed. Runs only when the parent test asks for it.
TEST(MeterKillChild, RunsTheMeterTestUntilKilled) {
  const char* folder = std::getenv(kChildFolder);
  if (folder == nullptr) GTEST_SKIP() << "runs only as the child of MeterKill";
  ChildApp app;
  ASSERT_NO_FATAL_FAILURE(open_child_app(folder, app));
  ASSERT_OK(app.call("soundcheck/meter/start", json{{"confirm", true}}));
  const auto real = veltra_support::system_clock();
  const auto give_up = real->steady_now() + 50s;  // well inside the test's 60 s
  while (real->steady_now() < give_up) {
    ASSERT_OK(app.call("soundcheck/foreground", json{{"visible", true}}));
    app.controller->soundcheck.tick(app.controller->scenes);
    real->sleep_for(100ms);
  }
  ADD_FAILURE() << "not killed";
}

class MeterKill : public MeterNamespaceTest {
 protected:
  std::filesystem::path soundcheck_folder() const { return dir.path() / "soundcheck"; }
  json stored_run() const {
    const json pointer = json::parse(veltra_testing::read_file(soundcheck_folder() / "run.json"));
    return json::parse(
        veltra_testing::read_file(soundcheck_folder() / "runs" / (pointer["id"].get<std::string>() + ".json")));
  }
};

TEST_F(MeterKill, AKilledMeterTestComesBackPausedBehindTheFenceAndRepeatsNothing) {
  KORVALA_IN_NAMESPACE();
  controller.reset();  // the child is the app now
  x32sim::set_meter_value(*sim, 16, 1.0f);

  const pid_t pid =
      veltra_testing::spawn_test_case("MeterKillChild.RunsTheMeterTestUntilKilled", {{kChildFolder, dir.path().string()}});
  ASSERT_GT(pid, 0);
  // Killed while metering: the mixer saw the meter worker's subscription. A child that ends
  // before (its output is above) is not waited for.
  int wait_status = 0;
  bool ended = false;
  const bool subscribed = eventually([&] {
    if (!subscriptions().empty()) return true;
    ended = ::waitpid(pid, &wait_status, WNOHANG) == pid;
    return ended;
  }) && !ended;
  if (!ended) {
    ::kill(pid, SIGKILL);
    ASSERT_EQ(::waitpid(pid, &wait_status, 0), pid);
  }
  ASSERT_TRUE(subscribed) << "the child never started its meter worker";
  ASSERT_TRUE(WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == SIGKILL) << "the child ended by itself";

  const json killed = stored_run();
  EXPECT_EQ(killed["phase"], "meters");
  EXPECT_EQ(killed["mode"], "meters");
  const auto killed_rev = killed["rev"].get<std::uint64_t>();

  // The app starts again on the same folder.
  sim->clear_log();
  auto made = Controller::create(data_file(), clock);
  ASSERT_OK(made);
  controller = std::make_unique<Controller>(std::move(*made));
  auto paired = controller->api("pair", json{{"pin", "admin"}}, std::nullopt, std::nullopt);
  ASSERT_OK(paired);
  token = (*paired)["token"].get<std::string>();

  auto reopened = status();
  EXPECT_EQ(reopened["run"], killed["id"]);
  EXPECT_EQ(reopened["phase"], "paused");
  EXPECT_EQ(reopened["fence"], true);
  EXPECT_EQ(reopened["message"], soundcheck::kInterruptedMessage);
  EXPECT_GT(reopened["rev"].get<std::uint64_t>(), killed_rev);
  EXPECT_TRUE(controller->soundcheck_fenced());
  EXPECT_FAILS_WITH(call("mix/send", json{{"channel", 17}, {"patch", {{"pan", 10}}}}, "Velko"), kSoundcheckFence);

  // A paused run lets the mixer link come back; the band tick then sends the mixer nothing.
  ASSERT_NO_FATAL_FAILURE(connect_quietly());
  const auto after_connect = sim->log().size();
  for (int tick = 0; tick < 50; ++tick) {
    clock->advance(100ms);
    page_tick();
  }
  EXPECT_EQ(phase(), "paused");
  EXPECT_EQ(sim->log().size(), after_connect);
  EXPECT_TRUE(subscriptions().empty());
  EXPECT_EQ(setting_writes(), std::vector<std::string>{});
  EXPECT_FAILS_WITH(call("mix/send", json{{"channel", 17}, {"patch", {{"pan", 10}}}}, "Velko"), kSoundcheckFence);

  // Beheer resumes: the meter test starts over from the read, at a newer revision.
  auto resumed = call("soundcheck/resume");
  ASSERT_OK(resumed);
  EXPECT_EQ((*resumed)["phase"], "preparing");
  EXPECT_GT((*resumed)["rev"].get<std::uint64_t>(), reopened["rev"].get<std::uint64_t>());
  ASSERT_OK(call("soundcheck/stop"));
  EXPECT_FALSE(controller->soundcheck_fenced());
}

}  // namespace
}  // namespace korvala_core::testing
