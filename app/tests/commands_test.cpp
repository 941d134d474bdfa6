/*
 * Drives the app's command entry the way a caller does, with a command name and JSON text, and
 * checks the exact answer or the Dutch error sentence. The calls go through a CallContext that
 * carries the Controller link, activity tracker and launcher, so what one call changes, such as an
 * epoch or a launch back-off, is visible to the next. Time comes from a manual clock, so idle
 * limits and tick periods pass without real waiting. Later tests build whole runtimes to check
 * sharing and teardown, and the last one puts the real Controller behind the same route.
 */
#include <korvala_app_lib/commands.hpp>

#include <gtest/gtest.h>

#include <thread>

#include "fakes.hpp"
#include <korvala_app_lib/runtime.hpp>
#include <korvala_core/controller.hpp>
#include <veltra_support/testing/matchers.hpp>

namespace {

using namespace std::chrono_literals;
using korvala_app_tests::call;
using korvala_app_tests::CoreState;
using korvala_app_tests::FakeCore;
using nlohmann::json;
namespace activity = veltra_browser_bridge::activity;

// The runtime's parts without a window: a fake Controller, the real tracker on a manual clock
// and the real sleep/wake callback between them.
class CommandsTest : public ::testing::Test {
 protected:
  // Declaration order matters from here to context: members are built top to bottom, and later
  // ones take earlier ones as constructor arguments. Moving tracker above core or bridge would
  // hand it pointers that are not built yet.
  veltra_testing::TempDir temp;
  korvala_app_tests::Env env;
  // Runs after all members are constructed, so HOME and KORVALA_NATIVE_DATA are not yet redirected
  // while bridge, tracker and context are being built. That is why bridge gets its folder as an
  // argument.
  void SetUp() override {
    env.set("HOME", temp.path().string());
    env.set("KORVALA_NATIVE_DATA", (temp.path() / "data").string());
  }
  std::shared_ptr<veltra_support::ManualClock> clock = std::make_shared<veltra_support::ManualClock>();
  std::shared_ptr<FakeCore> core = std::make_shared<FakeCore>();
  std::shared_ptr<korvala_app_lib::browser_bridge::Runtime> bridge =
      korvala_app_lib::browser_bridge::create(temp.path() / "data", nullptr);
  std::shared_ptr<activity::Activity> tracker =
      activity::Activity::create(korvala_app_lib::sleep_wake_callback(bridge, core), clock);
  std::shared_ptr<korvala_app_tests::FakeWindow> window = std::make_shared<korvala_app_tests::FakeWindow>();
  // Shares the fixture's own pointers, so a test can change core or clock directly and see the
  // effect in the next api() call.
  korvala_app_lib::CallContext context{
      {nullptr, core, bridge, tracker, std::make_shared<veltra_network::companion::Launcher>(clock)}, window, nullptr};

  korvala_app_lib::Answer api(const json& arguments) { return call(context, "app_api", arguments.dump()); }
  void force_sleep() {
    // Moving the clock alone does not put the app to sleep; expire() has to notice that the limit
    // was reached, and returns true when it does. A failed ASSERT here only leaves this helper,
    // not the calling test.
    clock->advance(activity::kIdleLimit);
    ASSERT_TRUE(tracker->expire());
  }
};

TEST_F(CommandsTest, ActivityStatusSleepAndTouch) {
  auto status = api({{"path", "activity/status"}});
  ASSERT_OK(status);
  EXPECT_EQ(*status, (json{{"epoch", 0}, {"sleeping", false}}));

  force_sleep();
  EXPECT_FAILS_WITH(api({{"path", "state"}}), "App gepauzeerd na zes uur; open de app opnieuw");
  // Falling asleep raised the epoch from 0 to 1. Reading the status is still answered during sleep
  // and does not wake the app, unlike the refused state call above.
  EXPECT_EQ(*api({{"path", "activity/status"}}), (json{{"epoch", 1}, {"sleeping", true}}));

  // Touch is what ends the sleep: it raises the epoch again, to 2, and reports resumed.
  auto touched = api({{"path", "activity/touch"}});
  ASSERT_OK(touched);
  EXPECT_EQ(*touched, (json{{"epoch", 2}, {"resumed", true}, {"sleeping", false}}));
  EXPECT_EQ(*api({{"path", "activity/status"}}), (json{{"epoch", 2}, {"sleeping", false}}));
  // The callback reached the Controller exactly twice, suspend on sleep and resume on touch. The
  // refused call and the status reads added nothing.
  EXPECT_EQ((*core->state->lock())->suspends, (std::vector<bool>{true, false}));
  EXPECT_OK(api({{"path", "state"}}));
}

TEST_F(CommandsTest, ControllerRouteCarriesPathAndBody) {
  // The fake echoes the path and body it was given, so the exact comparison also shows that token
  // and member are not mixed into the body.
  auto answer = api({{"path", "mix/send"}, {"body", {{"channel", 17}}}, {"token", "t"}, {"member", "Velko"}});
  ASSERT_OK(answer);
  EXPECT_EQ(*answer, (json{{"body", {{"channel", 17}}}, {"path", "mix/send"}}));
  // An absent or null body reaches the Controller as an empty object.
  EXPECT_EQ((*api({{"path", "state"}, {"body", nullptr}}))["body"], json::object());
}

TEST_F(CommandsTest, PoisonedControllerAnswersRestartAndTickSkips) {
  core->state->poison();
  EXPECT_FAILS_WITH(api({{"path", "state"}}), "De bediening moet opnieuw worden gestart");
  // The return value tells the loop whether to continue. A poisoned lock costs one tick but gives
  // true; false is kept for a Controller that no longer exists.
  EXPECT_TRUE(korvala_app_lib::tick_round(*core, *clock));  // skipped, the loop goes on
  // The sleep/wake path skips the Controller too, and the tracker still sleeps.
  force_sleep();
  EXPECT_TRUE(tracker->sleeping());
}

TEST_F(CommandsTest, TickRunsTenTimesPerSecond) {
  const auto start = clock->steady_now();
  // Each round moves the manual clock by one period, so ten rounds make exactly one second and ten
  // ticks.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(korvala_app_lib::tick_round(*core, *clock));
  EXPECT_EQ(clock->steady_now() - start, 1s);
  EXPECT_EQ((*core->state->lock())->ticks, 10);
}

TEST(TickThread, TicksEveryPeriodAndEndsWithTheController) {
  auto clock = std::make_shared<veltra_support::ManualClock>();
  auto core = std::make_shared<FakeCore>();
  std::weak_ptr<FakeCore> weak = core;
  const auto start = clock->steady_now();
  korvala_app_lib::start_tick(core, clock);
  for (;;) {
    // The guard lives for one pass of the loop only. Holding it longer would keep the tick thread
    // from its lock and the count would never reach 10; it is also released by the break, before
    // core is reset below.
    auto state = core->state->lock();
    if ((*state)->ticks >= 10) {
      // Each round sleeps one period before its tick (the manual clock only moves by sleeping).
      EXPECT_GE(clock->steady_now() - start, (*state)->ticks * korvala_app_lib::kTickPeriod);
      break;
    }
  }
  // Drops the test's only strong reference. If the thread kept one for good, the wait below would
  // hang rather than fail.
  core.reset();
  while (!weak.expired()) std::this_thread::yield();  // the thread lets go and ends
}

// In a test environment no installed app is started: ensure answers why.
std::string kNoLaunch(const std::string& app) {
  // Takes the display name, not the id from the request: the body says "quenmar", the answer says
  // "VELTRA Quenmar: ...".
  return "VELTRA " + app + ": Testomgeving: gebruik een eigen appstart-fixture; er wordt geen geïnstalleerde app gestart";
}

TEST_F(CommandsTest, CompanionEnsureChecksItsBody) {
  // The body must be an object with exactly one key, otherwise the choice is invalid; a single key
  // that is not app, or an id in the wrong case, is an unknown app. The id may also be the sole
  // key of an object, but only with null as its value: {"quenmar": null} is accepted, {"tavendro":
  // 1} is not.
  const std::vector<std::pair<json, std::string>> cases = {
      {json::object(), "Ongeldige appkeuze"},
      {{{"app", "tavendro"}, {"x", 1}}, "Ongeldige appkeuze"},
      {json::array({"tavendro"}), "Ongeldige appkeuze"},
      {{{"app", "Tavendro"}}, "Onbekende VELTRA-app"},
      {{{"x", "tavendro"}}, "Onbekende VELTRA-app"},
      {{{"app", {{"tavendro", 1}}}}, "Onbekende VELTRA-app"},
      {{{"app", {{"quenmar", nullptr}}}}, kNoLaunch("Quenmar")},
      {{{"app", "tavendro"}}, kNoLaunch("Tavendro")},
  };
  // All cases share one launcher and the clock stands still, so each app may get only one accepted
  // request in the table. A second one for Tavendro would answer with the back-off sentence
  // instead.
  for (const auto& [body, text] : cases) EXPECT_FAILS_WITH(api({{"path", "companion/ensure"}, {"body", body}}), text);
  EXPECT_FAILS_WITH(api({{"path", "companion/ensure"}}), "Ongeldige appkeuze");
}

TEST_F(CommandsTest, RoutesWithoutTheirSubsystemRefuseClearly) {
  EXPECT_FAILS_WITH(api({{"path", "member-profile/lan"}}), "Korvala is nog niet gestart");
  EXPECT_FAILS_WITH(api({{"path", "ruvodezoru/start"}}), kNoLaunch("Tavendro"));
  // Both routes were answered before the Controller was asked anything.
  EXPECT_TRUE((*core->state->lock())->paths.empty());
}

TEST_F(CommandsTest, TheOnlineArchiveAsksTheControllerOnlyForTheSceneList) {
  EXPECT_FAILS_WITH(api({{"path", "scene/cloud"}}), "Back-upfunctie ontbreekt");
  // The fake records each path it receives: the scene/cloud request itself is not forwarded, only
  // the list lookup it needs.
  EXPECT_EQ((*core->state->lock())->paths, std::vector<std::string>{"scene/list"});
}

TEST_F(CommandsTest, BadInputGetsTheDispatchersAnswer) {
  struct Case {
    std::string command, arguments, text;
  };
  // Arguments are raw text because several cases could not come from a JSON object: a missing
  // brace, a byte that is not UTF-8, a top-level array. The 200 nested arrays are well-formed and
  // fail on depth alone. In the size case the path value already fills kMaxArgumentBytes, and the
  // 11 characters around it push the text over the limit.
  const std::vector<Case> cases = {
      {"nope", "{}", "Onbekende opdracht"},
      {"App_api", R"({"path":"state"})", "Onbekende opdracht"},
      {"app_api", "{}", "Argument path ontbreekt"},
      {"app_api", R"({"path":7})", "Argument path moet tekst zijn"},
      {"app_api", R"({"path":"state","token":1})", "Argument token moet tekst zijn"},
      {"app_api", R"({"path":"state","member":[]})", "Argument member moet tekst zijn"},
      {"app_api", R"(["state"])", "Ongeldige opdrachtargumenten"},
      {"app_api", R"({"path":"state")", "Ongeldige opdracht: geen geldige JSON"},
      {"app_api", "{\"path\":\"\xff\"}", "Ongeldige opdracht: geen geldige JSON"},
      {"app_api", std::string(200, '[') + std::string(200, ']'), "Opdracht te diep genest"},
      {"app_api", "{\"path\":\"" + std::string(korvala_app_lib::kMaxArgumentBytes, 'a') + "\"}", "Opdracht te groot"},
      {"qa_window", "{}", "Argument action ontbreekt"},
      {"qa_report", "{}", "Argument result ontbreekt"},
      {"app_update_check", R"({"force":"ja"})", "Argument force moet waar of onwaar zijn"},
      {"ruvo_turn", R"({"conversation":"c","body":{},"onEvent":{}})", "Argument onEvent moet een kanaal zijn"},
      {"support_api", "{}", "Argument input ontbreekt"},
  };
  for (const auto& c : cases) {
    // Cut to 60 characters so that a failure in the size case does not print the whole argument.
    SCOPED_TRACE(c.command + " " + c.arguments.substr(0, 60));
    EXPECT_FAILS_WITH(call(context, c.command, c.arguments), c.text);
  }
}

TEST_F(CommandsTest, AssistantRequestsWithoutAServiceTargetSayWhy) {
  // No developer service and no Tavendro online settings: the target's reason, after the access
  // check.
  EXPECT_FAILS_WITH(call(context, "ruvo_api", R"({"method":"GET","path":"x"})"),
                    "Koppel eerst de online bibliotheek in Tavendro");
}

TEST_F(CommandsTest, FailedBlockingTaskAnswersItsFixedSentence) {
  // The answer arrives through a callback, so the promise lets the test wait for it on whichever
  // thread it is delivered. The exception's own text, "x", must not show up in it.
  std::promise<korvala_app_lib::Answer> answered;
  korvala_app_lib::run_blocking([]() -> korvala_app_lib::Answer { throw std::runtime_error("x"); },
                                "Appstart afgebroken",
                                [&](korvala_app_lib::Answer a) { answered.set_value(std::move(a)); });
  EXPECT_FAILS_WITH(answered.get_future().get(), "Appstart afgebroken");
}

TEST_F(CommandsTest, TheLaunchBackOffBelongsToTheRuntimesLauncher) {
  const json ensure_tavendro = {{"path", "companion/ensure"}, {"body", {{"app", "tavendro"}}}};
  const std::string backoff = "Tavendro kon nog niet starten; probeer over enkele seconden opnieuw";
  EXPECT_FAILS_WITH(api(ensure_tavendro), kNoLaunch("Tavendro"));
  // The clock has not moved since the first attempt, so the launcher refuses to try again. The
  // other route that starts Tavendro meets the same back-off, because both use the launcher in
  // context.
  EXPECT_FAILS_WITH(api(ensure_tavendro), backoff);
  EXPECT_FAILS_WITH(api({{"path", "ruvodezoru/start"}}), backoff);
  // Another runtime (another test) has a launcher of its own and starts afresh.
  korvala_app_lib::CallContext other = context;
  // Replaces the pointer in the copy only; context keeps its launcher and its back-off. The clock
  // is shared, so the different answer comes from the launcher and not from elapsed time.
  other.objects.launcher = std::make_shared<veltra_network::companion::Launcher>(clock);
  EXPECT_FAILS_WITH(call(other, "app_api", ensure_tavendro.dump()), kNoLaunch("Tavendro"));
  clock->advance(3s);
  EXPECT_FAILS_WITH(api(ensure_tavendro), kNoLaunch("Tavendro"));
}

TEST(Runtime, BuiltOnceAndSharedAfterwards) {
  veltra_testing::TempDir temp;
  auto core = std::make_shared<FakeCore>();
  int builds = 0;
  korvala_app_lib::RuntimeOptions options;
  options.start_monitor = false;
  options.make_core = [&](const std::filesystem::path&) -> veltra_support::Result<korvala_app_lib::BuiltCore> {
    // Counts the real builds: the second get() must return the stored runtime without calling
    // make_core again.
    ++builds;
    return korvala_app_lib::BuiltCore{nullptr, core};
  };
  korvala_app_lib::RuntimeSlot slot;
  // Asking for the current runtime does not build one.
  EXPECT_EQ(slot.current(), nullptr);
  auto first = slot.get(temp.path(), options);
  ASSERT_OK(first);
  auto second = slot.get(temp.path(), options);
  ASSERT_OK(second);
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ(builds, 1);
  EXPECT_EQ(slot.current(), *first);
  EXPECT_EQ((*first)->data_folder, temp.path());
  EXPECT_EQ((*first)->activity->epoch(), 0u);
}

TEST(Runtime, ARuntimeOfItsOwnEndsWithItsLastReference) {
  veltra_testing::TempDir temp;
  // Only a weak reference is kept outside. A strong one would keep the core alive and the wait
  // after the block would never end.
  std::weak_ptr<FakeCore> weak_core;
  korvala_app_lib::RuntimeOptions options;
  options.start_monitor = false;
  options.make_core = [&](const std::filesystem::path&) -> veltra_support::Result<korvala_app_lib::BuiltCore> {
    auto core = std::make_shared<FakeCore>();
    weak_core = core;
    return korvala_app_lib::BuiltCore{nullptr, core};
  };
  {
    // The block bounds the runtime's lifetime, since built holds the last reference. The endpoint
    // file must be gone as soon as the block ends, while the core may live a little longer until
    // the tick thread releases it.
    auto built = korvala_app_lib::build_runtime(temp.path(), options);
    ASSERT_OK(built);
    EXPECT_TRUE(std::filesystem::exists(temp.path() / "companion.json"));
  }
  // The listener is gone with its endpoint file, and the tick thread lets go of the core.
  EXPECT_FALSE(std::filesystem::exists(temp.path() / "companion.json"));
  while (!weak_core.expired()) std::this_thread::yield();
  // The next runtime in the same folder starts afresh.
  auto again = korvala_app_lib::build_runtime(temp.path(), options);
  ASSERT_OK(again);
  // The second build ran make_core again and pointed weak_core at a new core, which stays alive
  // because again still holds the runtime.
  EXPECT_NE(weak_core.lock(), nullptr);
}

}  // namespace

namespace {

// The real Controller behind the app API route, and the poisoned-lock refusal.
TEST(ControllerRoute, PairThroughTheRouteAndPoisonedLockRefuses) {
  veltra_testing::TempDir temp;
  korvala_app_tests::Env env;
  env.set("HOME", temp.path().string());
  env.set("KORVALA_NATIVE_DATA", temp.path().string());
  auto built = korvala_app_lib::build_core(temp.path().string());
  ASSERT_OK(built);
  auto clock = std::make_shared<veltra_support::ManualClock>();
  // No browser bridge here: the callback gets a null bridge and works with the Controller link
  // alone.
  auto tracker = activity::Activity::create(korvala_app_lib::sleep_wake_callback(nullptr, built->link), clock);
  korvala_app_lib::CallContext context{
      {nullptr, built->link, nullptr, tracker, std::make_shared<veltra_network::companion::Launcher>(clock)}, nullptr,
      nullptr};

  auto paired = call(context, "app_api", R"({"path":"pair","body":{"pin":"Velko"}})");
  ASSERT_OK(paired);
  EXPECT_EQ((*paired)["role"], "Velko");
  EXPECT_TRUE((*paired)["token"].is_string());

  // Poisoning goes through the handle, yet the calls through the link see it, so both refer to the
  // same Controller.
  built->handle->poison();
  EXPECT_FAILS_WITH(call(context, "app_api", R"({"path":"state"})"), "De bediening moet opnieuw worden gestart");
  EXPECT_TRUE(korvala_app_lib::tick_round(*built->link, *clock));  // skipped, not ended
  auto weak = std::weak_ptr(built->handle);
  // The handle is the only owner. The link remains usable but does not keep the Controller alive,
  // which is how the tick loop learns that it has to end.
  built->handle.reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_FALSE(korvala_app_lib::tick_round(*built->link, *clock));  // the Controller is gone
}

}  // namespace
