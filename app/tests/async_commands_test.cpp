// Async commands and their blocking work: a call whose blocking part waits (here a connection
// attempt to a mixer that never answers) must not hold a command task while it waits, or the
// routes answered on the task itself queue behind it.
#include <korvala_app_lib/commands.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

#include "fakes.hpp"
#include "namespace_mixer.hpp"
#include <korvala_app_lib/runtime.hpp>
#include <veltra_support/testing/matchers.hpp>

namespace {

using nlohmann::json;
namespace activity = veltra_browser_bridge::activity;

using korvala_app_tests::kMixerHost;

// The app's commands beside the simulated mixer of the test's namespace, made silent, so each
// "live/connect" waits out its receive windows (over a second) with the Controller lock held.
class SilentMixerApp {
 public:
  struct Connects {
    std::mutex mutex;
    std::vector<korvala_app_lib::Answer> answers;
    std::promise<void> all;
  };

  SilentMixerApp() {
    env_.set("HOME", temp_.path().string());
    env_.set("KORVALA_NATIVE_DATA", temp_.path().string());
  }

  // Starts the mixer and the core and pairs a member; false (with the failure recorded) when
  // one of them does not come up.
  bool start() {
    auto sim = korvala_app_tests::start_namespace_mixer();
    if (!sim.ok()) {
      ADD_FAILURE() << sim.error().message;
      return false;
    }
    sim_ = std::move(sim).value();
    sim_->update_faults([](x32sim::Faults& faults) { faults.silent = true; });
    auto built = korvala_app_lib::build_core(temp_.path().string());
    if (!built.ok()) {
      ADD_FAILURE() << built.error();
      return false;
    }
    auto tracker = activity::Activity::create(korvala_app_lib::sleep_wake_callback(nullptr, built->link),
                                              std::make_shared<veltra_support::ManualClock>());
    context_ = korvala_app_lib::CallContext{
        {built->handle, built->link, nullptr, tracker, std::make_shared<veltra_network::companion::Launcher>()},
        nullptr, nullptr};
    auto paired = korvala_app_tests::call(context_, "app_api", R"({"path":"pair","body":{"pin":"Velko"}})");
    if (!paired.ok()) {
      ADD_FAILURE() << paired.error();
      return false;
    }
    token_ = (*paired)["token"].get<std::string>();
    return true;
  }

  // Sends `count` connection attempts without waiting; all of them answer into the result.
  std::shared_ptr<Connects> connect(std::size_t count) {
    auto connects = std::make_shared<Connects>();
    const std::string call =
        json{{"path", "live/connect"}, {"body", {{"confirm", true}, {"host", kMixerHost}}}, {"token", token_}}.dump();
    for (std::size_t i = 0; i < count; ++i) {
      korvala_app_lib::dispatch_text("app_api", call, context_, [connects, count](korvala_app_lib::Answer answer) {
        std::lock_guard lock(connects->mutex);
        connects->answers.push_back(std::move(answer));
        if (connects->answers.size() == count) connects->all.set_value();
      });
    }
    return connects;
  }

  // Sends `count` connection attempts, then calls `path`: it must answer `expected` before any
  // of the attempts has answered. Answers the attempts, which go on.
  std::shared_ptr<Connects> expect_answered_first(const std::string& path, std::size_t count, const json& expected) {
    auto connects = connect(count);
    auto answer = korvala_app_tests::call(context_, "app_api", json{{"path", path}}.dump());
    std::size_t answered_before = 0;
    {
      std::lock_guard lock(connects->mutex);
      answered_before = connects->answers.size();
    }
    if (answer.ok()) {
      EXPECT_EQ(*answer, expected);
    } else {
      ADD_FAILURE() << path << ": " << answer.error();
    }
    EXPECT_EQ(answered_before, 0u) << path << " waited behind the connection attempts";
    return connects;
  }

  x32sim::Simulator& mixer() { return *sim_; }

 private:
  veltra_testing::TempDir temp_;
  korvala_app_tests::Env env_;
  std::unique_ptr<x32sim::Simulator> sim_;
  korvala_app_lib::CallContext context_;
  std::string token_;
};

TEST(AsyncCommands, StatusAnswersWhileSixConnectsWaitForASilentMixer) {
  if (!korvala_app_tests::in_mixer_namespace("KORVALA_APP_TEST_IN_NAMESPACE")) return;
  SilentMixerApp app;
  ASSERT_TRUE(app.start());
  // The status is answered on the command task itself and must not wait for any of them.
  auto connects = app.expect_answered_first("activity/status", 6, json{{"epoch", 0}, {"sleeping", false}});
  connects->all.get_future().wait();
  std::lock_guard lock(connects->mutex);
  for (const auto& answer : connects->answers) EXPECT_FALSE(answer.ok()) << "a silent mixer counted as connected";
}

// More queued connection attempts than the blocking pool has threads (16): they wait for the
// activity gate one behind the other without holding a thread each, so "activity/touch", whose
// blocking task needs a thread, answers before the first of them.
TEST(AsyncCommands, TouchAnswersWhileMoreConnectsThanBlockingThreadsWait) {
  if (!korvala_app_tests::in_mixer_namespace("KORVALA_APP_TEST_IN_NAMESPACE")) return;
  SilentMixerApp app;
  ASSERT_TRUE(app.start());
  auto connects =
      app.expect_answered_first("activity/touch", 20, json{{"epoch", 0}, {"resumed", false}, {"sleeping", false}});
  // The mixer answers again, so the attempts still queued end quickly.
  app.mixer().update_faults([](x32sim::Faults& faults) { faults.silent = false; });
  connects->all.get_future().wait();
}

}  // namespace
