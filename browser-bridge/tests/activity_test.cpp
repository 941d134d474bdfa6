#include <veltra_browser_bridge/activity.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include <veltra_support/testing/matchers.hpp>

namespace {

using namespace std::chrono_literals;
using veltra_browser_bridge::activity::Activity;
using veltra_browser_bridge::activity::HandoffError;
using veltra_browser_bridge::activity::kExpiredText;
using veltra_browser_bridge::activity::PoisonMutex;

struct ActivityTest : ::testing::Test {
  std::shared_ptr<veltra_support::ManualClock> clock = std::make_shared<veltra_support::ManualClock>();
  std::vector<bool> calls;
  std::shared_ptr<Activity> tracker =
      Activity::create([this](bool asleep) { calls.push_back(asleep); }, clock);

  void fall_asleep() {
    clock->advance(21'600s);
    ASSERT_TRUE(tracker->expire());
  }
};

TEST_F(ActivityTest, SleepsAtExactlySixHoursOfIdleTime) {
  clock->advance(21'599s);
  EXPECT_FALSE(tracker->expire());
  EXPECT_FALSE(tracker->sleeping());
  EXPECT_EQ(tracker->epoch(), 0u);
  clock->advance(1s);
  EXPECT_TRUE(tracker->expire());
  EXPECT_TRUE(tracker->sleeping());
  EXPECT_EQ(tracker->epoch(), 1u);
  EXPECT_EQ(calls, std::vector<bool>{true});
  // Already asleep: nothing changes.
  clock->advance(21'600s);
  EXPECT_FALSE(tracker->expire());
  EXPECT_EQ(tracker->epoch(), 1u);
}

TEST_F(ActivityTest, TouchWhileAwakeOnlyRestartsTheIdleClock) {
  clock->advance(20'000s);
  EXPECT_FALSE(tracker->touch());
  EXPECT_EQ(tracker->epoch(), 0u);
  clock->advance(20'000s);
  EXPECT_FALSE(tracker->expire());
  EXPECT_TRUE(calls.empty());
}

TEST_F(ActivityTest, TouchWakesAndRaisesTheEpoch) {
  fall_asleep();
  EXPECT_TRUE(tracker->touch());
  EXPECT_FALSE(tracker->sleeping());
  EXPECT_EQ(tracker->epoch(), 2u);
  EXPECT_EQ(calls, (std::vector<bool>{true, false}));
  EXPECT_FALSE(tracker->touch());
  EXPECT_EQ(tracker->epoch(), 2u);
}

TEST_F(ActivityTest, WallClockJumpForwardCountsButSettingItBackDoesNotDelay) {
  clock->set_system(clock->system_now() + 21'600s);
  EXPECT_TRUE(tracker->expire());

  auto clock2 = std::make_shared<veltra_support::ManualClock>();
  auto other = Activity::create(nullptr, clock2);
  clock2->set_system(clock2->system_now() - 100'000s);
  clock2->advance(21'600s);  // the monotonic measure still counts
  EXPECT_TRUE(other->expire());
}

TEST_F(ActivityTest, BusyPredicateKeepsTheAppAwake) {
  std::atomic<bool> busy{true};
  auto kept = Activity::create(nullptr, clock, [&] { return busy.load(); });
  clock->advance(30'000s);
  EXPECT_FALSE(kept->expire());
  busy = false;
  EXPECT_TRUE(kept->expire());
}

TEST_F(ActivityTest, GuardRefusesOldEpochsAndSleepingApps) {
  const auto before = tracker->epoch();
  { ASSERT_OK(tracker->guard(before)); }
  fall_asleep();
  EXPECT_FAILS_WITH(tracker->guard(before), kExpiredText);
  EXPECT_FAILS_WITH(tracker->guard(tracker->epoch()), kExpiredText);  // asleep, current epoch
  tracker->touch();
  EXPECT_FAILS_WITH(tracker->guard(before), kExpiredText);
  EXPECT_OK(tracker->guard(tracker->epoch()));
}

TEST_F(ActivityTest, FallingAsleepWaitsForTheRunningGuardedOperation) {
  auto gate = tracker->guard(0);
  ASSERT_OK(gate);
  clock->advance(21'600s);
  auto sleeper = std::async(std::launch::async, [&] { return tracker->expire(); });
  // Flag and epoch change at once, the callback waits for the gate.
  while (tracker->epoch() == 0) std::this_thread::yield();
  EXPECT_TRUE(calls.empty());
  gate->release();
  EXPECT_TRUE(sleeper.get());
  EXPECT_EQ(calls, std::vector<bool>{true});
}

TEST_F(ActivityTest, FailingCallbackPoisonsStateAndGate) {
  auto broken = Activity::create([](bool) { throw std::runtime_error("boom"); }, clock);
  clock->advance(21'600s);
  EXPECT_TRUE(broken->expire());
  EXPECT_TRUE(broken->sleeping());  // state no longer readable
  EXPECT_FALSE(broken->touch());
  EXPECT_FAILS_WITH(broken->guard(broken->epoch()), "Open de app opnieuw");
}

TEST_F(ActivityTest, SerializedGuardTakesTheCallersLockFirst) {
  PoisonMutex serial;
  {
    auto both = tracker->serialized_guard(serial, 0);
    ASSERT_OK(both);
  }
  EXPECT_FAILS_WITH(tracker->serialized_guard(serial, 7), kExpiredText);
  serial.poison();
  EXPECT_FAILS_WITH(tracker->serialized_guard(serial, 0), "Bandtoegang bezet");
}

TEST_F(ActivityTest, HandoffWordsEachOutcome) {
  const std::string label = "Lokale Tavendro-naamwissel";
  auto run = [&](Activity::Operation op) {
    auto gate = tracker->guard(tracker->epoch());
    EXPECT_TRUE(gate.ok());
    return tracker->handoff(std::move(*gate), tracker->epoch(), label, op);
  };
  auto ok = run([] { return nlohmann::json{{"ok", true}}; });
  ASSERT_OK(ok);
  EXPECT_EQ(*ok, (nlohmann::json{{"ok", true}}));
  EXPECT_FAILS_WITH(run([] { return HandoffError{HandoffError::Kind::kNotStarted, "Geen app"}; }),
                    "Lokale Tavendro-naamwissel: Geen app");
  EXPECT_FAILS_WITH(run([] { return HandoffError{HandoffError::Kind::kRefused, "Nee."}; }),
                    "Lokale Tavendro-naamwissel: Nee. De naamwissel is niet volledig bevestigd; controleer eerst de "
                    "huidige naam in beide apps.");
  EXPECT_FAILS_WITH(run([] { return HandoffError{HandoffError::Kind::kUncertain, "Verbinding weg"}; }),
                    "Lokale Tavendro-naamwissel niet bevestigd. Uitkomst onzeker: Verbinding weg. Controleer eerst de "
                    "huidige naam in beide apps; de naamwissel wordt niet automatisch herhaald.");
  // The app slept during a successful exchange: the result is dropped.
  auto slept = run([&] {
    clock->advance(21'600s);
    tracker->expire();
    return nlohmann::json{{"ok", true}};
  });
  EXPECT_FAILS_WITH(slept, std::string("Lokale Tavendro-naamwissel niet bevestigd. Uitkomst onzeker: ") + kExpiredText +
                               ". Controleer eerst de huidige naam in beide apps; de naamwissel wordt niet automatisch "
                               "herhaald.");
}

TEST(ActivityMonitor, EndsOnceTheTrackerIsGone) {
  // With the real clock the first check comes after one second; dropping the tracker before
  // that lets the thread end without touching freed memory (ASan watches).
  auto tracker = Activity::create(nullptr);
  Activity::monitor(tracker);
  std::weak_ptr<Activity> weak = tracker;
  tracker.reset();
  EXPECT_TRUE(weak.expired());
}

}  // namespace
