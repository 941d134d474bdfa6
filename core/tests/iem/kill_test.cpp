// A listen-along switch killed in the middle: a separate process (this test binary, run as the
// child case below) starts or stops Zeft's listen-along to Velko and is killed with SIGKILL by
// the simulated mixer right after it stored one of the routing writes. A new Controller on the
// same data folder must then find the journal and bring Zeft's own routing back.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>

#include <veltra_support/testing/child_process.hpp>
#include <x32sim/outputs.hpp>

#include "iem/listen_along_fixture.hpp"

namespace korvala_core::testing {
namespace {

using nlohmann::json;

constexpr const char* kChildFolder = "KORVALA_IEM_CHILD_FOLDER";
constexpr const char* kChildStep = "KORVALA_IEM_CHILD_STEP";

// The child: one listen-along step for Zeft against the mixer of the namespace, on the real
// clock, as the app would do it. Runs only when the parent test asks for it.
TEST(IemKillChild, RunsOneListenAlongStep) {
  const char* folder = std::getenv(kChildFolder);
  const char* step = std::getenv(kChildStep);
  if (folder == nullptr || step == nullptr) GTEST_SKIP() << "runs only as the child of IemKill";
  auto made = Controller::create(std::filesystem::path(folder) / "mixes.json");
  ASSERT_OK(made);
  Controller& c = *made;
  auto paired = c.api("pair", json{{"pin", "Zeft"}}, std::nullopt, std::nullopt);
  ASSERT_OK(paired);
  const std::string token = (*paired)["token"].get<std::string>();
  ASSERT_OK(c.api("live/connect", json{{"confirm", true}, {"host", kMixerHost}}, token, std::nullopt));
  if (std::string_view(step) == "start") {
    auto plan = c.api("iem/prepare", json{{"target", "Velko"}}, token, std::nullopt);
    ASSERT_OK(plan);
    (void)c.api("iem/start", json{{"target", "Velko"}, {"ticket", (*plan)["ticket"]}, {"confirm", true}}, token,
                std::nullopt);
  } else {
    (void)c.api("iem/stop", json{{"confirm", true}}, token, std::nullopt);
  }
}

class IemKill : public ListenAlongTest {
 protected:
  // Runs the child for `step` and kills it right after the mixer stored a write to `trigger`;
  // true when the child died of that signal.
  bool run_child_killed_at(const std::string& step, const std::string& trigger) {
    auto child = std::make_shared<std::atomic<pid_t>>(0);
    x32sim::after_write(*sim, trigger, [child](x32sim::Context&) {
      if (const pid_t pid = child->load(); pid > 0) ::kill(pid, SIGKILL);
    });
    const pid_t pid = veltra_testing::spawn_test_case("IemKillChild.RunsOneListenAlongStep",
                                                     {{kChildFolder, dir.path().string()}, {kChildStep, step}});
    if (pid < 0) return false;
    child->store(pid);
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return false;
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

  // A new app finds the journal, shows the recovery and its stop restores Zeft's own routing.
  void expect_the_way_back() {
    restart("Zeft");
    ASSERT_TRUE(controller->iem.session) << journal_text();
    ASSERT_OK(connect());
    expect_zeft_returns();
  }
};

TEST_F(IemKill, AKilledStartOrStopLeavesAJournalThatFinishesTheReturn) {
  KORVALA_IN_NAMESPACE();
  become("Zeft");
  controller.reset();  // the child is the app now

  for (const char* trigger : {"/outputs/aux/03/src", "/outputs/aux/04/src"}) {
    SCOPED_TRACE(trigger);
    ASSERT_TRUE(run_child_killed_at("start", trigger));
    EXPECT_EQ(routed(trigger), std::string(trigger).ends_with("03/src") ? 8 : 9);
    expect_the_way_back();
    controller.reset();
  }

  // Killed on the way back after the first restoring write: the journal says "returning" and
  // the next stop writes only the side that is still switched.
  restart("Zeft");
  ASSERT_OK(connect());
  ASSERT_OK(listen_to("Velko"));
  controller.reset();
  ASSERT_TRUE(run_child_killed_at("stop", "/outputs/aux/03/src"));
  EXPECT_EQ(journal_json()["session"]["phase"], "returning");
  EXPECT_EQ(routed("/outputs/aux/03/src"), 14);
  EXPECT_EQ(routed("/outputs/aux/04/src"), 9);
  sim->clear_log();
  expect_the_way_back();
  std::vector<std::string> restoring;
  for (const std::string& line : routing_writes()) restoring.push_back(line);
  EXPECT_EQ(restoring, (std::vector<std::string>{"/outputs/aux/04/src 15"}));
}

}  // namespace
}  // namespace korvala_core::testing
