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

TEST(AsyncCommands, StatusAnswersWhileSixConnectsWaitForASilentMixer) {
  if (!korvala_app_tests::in_mixer_namespace("KORVALA_APP_TEST_IN_NAMESPACE")) return;
  veltra_testing::TempDir temp;
  korvala_app_tests::Env env;
  env.set("HOME", temp.path().string());
  env.set("KORVALA_NATIVE_DATA", temp.path().string());

  auto sim = korvala_app_tests::start_namespace_mixer();
  ASSERT_TRUE(sim.ok()) << sim.error().message;
  (*sim)->update_faults([](x32sim::Faults& faults) { faults.silent = true; });

  auto built = korvala_app_lib::build_core(temp.path().string());
  ASSERT_OK(built);
  auto tracker = activity::Activity::create(korvala_app_lib::sleep_wake_callback(nullptr, built->link),
                                            std::make_shared<veltra_support::ManualClock>());
  korvala_app_lib::CallContext context{
      {built->handle, built->link, nullptr, tracker, std::make_shared<veltra_network::companion::Launcher>()}, nullptr,
      nullptr};
  auto paired = korvala_app_tests::call(context, "app_api", R"({"path":"pair","body":{"pin":"Velko"}})");
  ASSERT_OK(paired);
  const std::string token = (*paired)["token"].get<std::string>();

  struct Connects {
    std::mutex mutex;
    std::vector<korvala_app_lib::Answer> answers;
    std::promise<void> all;
  };
  auto connects = std::make_shared<Connects>();
  const std::string connect =
      json{{"path", "live/connect"}, {"body", {{"confirm", true}, {"host", kMixerHost}}}, {"token", token}}.dump();
  constexpr std::size_t kConnects = 6;
  for (std::size_t i = 0; i < kConnects; ++i) {
    korvala_app_lib::dispatch_text("app_api", connect, context, [connects](korvala_app_lib::Answer answer) {
      std::lock_guard lock(connects->mutex);
      connects->answers.push_back(std::move(answer));
      if (connects->answers.size() == kConnects) connects->all.set_value();
    });
  }
  auto all_answered = connects->all.get_future();

  auto status = korvala_app_tests::call(context, "app_api", R"({"path":"activity/status"})");
  std::size_t connects_before_status = 0;
  {
    std::lock_guard lock(connects->mutex);
    connects_before_status = connects->answers.size();
  }
  ASSERT_OK(status);
  EXPECT_EQ(*status, (json{{"epoch", 0}, {"sleeping", false}}));
  // Each connection attempt waits out its receive windows (over a second); the status is
  // answered on the command task itself and must not wait for any of them.
  EXPECT_EQ(connects_before_status, 0u) << "activity/status waited behind the connection attempts";

  all_answered.wait();
  std::lock_guard lock(connects->mutex);
  for (const auto& answer : connects->answers) EXPECT_FALSE(answer.ok()) << "a silent mixer counted as connected";
}

}  // namespace
