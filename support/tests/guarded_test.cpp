// The lock wrapper's line: callers that wait get the lock in the order they came, a bounded
// wait leaves the line at its deadline without holding up those behind it, a poisoned value is
// refused to everyone in line, and no waiter is forgotten. Arrival order is made certain by
// starting each caller only once the one before it stands in line; bounds run on a manual clock.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include <veltra_support/clock.hpp>
#include <veltra_support/guarded.hpp>
#include <veltra_support/testing/matchers.hpp>

namespace {

using veltra_support::Guarded;
using veltra_support::LockFailure;
using veltra_support::ManualClock;
using namespace std::chrono_literals;

// How a caller in a test waits for the lock.
enum class Wait { kUnbounded, kBounded };

struct Taken {
  bool got = false;
  LockFailure why = LockFailure::kBusy;
};

// Starts one caller that waits for `guarded` as `wait` says (bounded: until `deadline` of
// `clock`), appends `id` to the value when it gets the lock, and returns only once that caller
// stands in line behind `ahead` others.
std::future<Taken> queue(Guarded<std::vector<int>>& guarded, int id, Wait wait, const ManualClock& clock,
                         ManualClock::SteadyPoint deadline, std::size_t ahead) {
  auto taken = std::async(std::launch::async, [&guarded, id, wait, &clock, deadline] {
    Taken out;
    auto lock = wait == Wait::kUnbounded ? guarded.lock() : guarded.lock_until(clock, deadline, &out.why);
    out.got = lock.has_value();
    if (lock) (*lock)->push_back(id);
    return out;
  });
  EXPECT_TRUE(veltra_testing::eventually([&] { return guarded.waiting() == ahead + 1; }));
  return taken;
}

TEST(GuardedLine, WaitersGetTheLockInTheOrderTheyCameWhateverTheirWait) {
  ManualClock clock;
  Guarded<std::vector<int>> guarded;
  const auto far = clock.steady_now() + 1h;
  const std::vector<Wait> waits = {Wait::kBounded, Wait::kUnbounded, Wait::kBounded, Wait::kUnbounded, Wait::kBounded};
  std::vector<std::future<Taken>> line;
  {
    auto holder = guarded.lock();
    ASSERT_TRUE(holder);
    for (std::size_t i = 0; i < waits.size(); ++i) {
      line.push_back(queue(guarded, static_cast<int>(i), waits[i], clock, far, i));
    }
    // While someone waits, trying is refused as busy: nobody passes the line.
    LockFailure why = LockFailure::kPoisoned;
    EXPECT_FALSE(guarded.try_lock(&why));
    EXPECT_EQ(why, LockFailure::kBusy);
  }
  for (auto& taken : line) EXPECT_TRUE(taken.get().got);
  auto after = guarded.lock();
  ASSERT_TRUE(after);
  EXPECT_EQ(**after, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(GuardedLine, AReleaseHandsTheLockToTheFirstInLineBeforeTheReleaserCanTakeItBack) {
  ManualClock clock;
  Guarded<std::vector<int>> guarded;
  std::future<Taken> waiter;
  {
    auto holder = guarded.lock();
    waiter = queue(guarded, 1, Wait::kUnbounded, clock, {}, 0);
  }
  // The releasing thread comes straight back: the lock is already the waiter's.
  {
    auto again = guarded.lock();
    ASSERT_TRUE(again);
    EXPECT_EQ(**again, std::vector<int>{1});
    (*again)->push_back(2);
  }
  EXPECT_TRUE(waiter.get().got);
  EXPECT_EQ(**guarded.lock(), (std::vector<int>{1, 2}));
}

TEST(GuardedLine, ABoundedWaitLeavesTheLineAtItsDeadlineAndThoseBehindMoveUp) {
  ManualClock clock;
  Guarded<std::vector<int>> guarded;
  const auto start = clock.steady_now();
  std::future<Taken> first, second, third;
  {
    auto holder = guarded.lock();
    first = queue(guarded, 1, Wait::kBounded, clock, start + 1s, 0);
    second = queue(guarded, 2, Wait::kBounded, clock, start + 3s, 1);
    third = queue(guarded, 3, Wait::kUnbounded, clock, {}, 2);
    clock.advance(999ms);
    EXPECT_EQ(guarded.waiting(), 3u);  // nobody leaves before its deadline
    clock.advance(1ms);
    const Taken late = first.get();
    EXPECT_FALSE(late.got);
    EXPECT_EQ(late.why, LockFailure::kBusy);
    EXPECT_EQ(guarded.waiting(), 2u);
  }
  // The place the first left holds nobody up: the release goes to the second, then the third.
  EXPECT_TRUE(second.get().got);
  EXPECT_TRUE(third.get().got);
  EXPECT_EQ(**guarded.lock(), (std::vector<int>{2, 3}));

  // A free lock is taken at once, whatever the deadline; a past deadline still takes a free lock.
  EXPECT_TRUE(guarded.lock_until(clock, clock.steady_now()));
}

TEST(GuardedLine, APoisonedValueIsRefusedToEveryoneInLineAndAfter) {
  ManualClock clock;
  Guarded<std::vector<int>> guarded;
  std::future<Taken> unbounded, bounded;
  try {
    auto holder = guarded.lock();
    unbounded = queue(guarded, 1, Wait::kUnbounded, clock, {}, 0);
    bounded = queue(guarded, 2, Wait::kBounded, clock, clock.steady_now() + 1h, 1);
    throw std::runtime_error("half-changed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(guarded.poisoned());
  EXPECT_FALSE(unbounded.get().got);
  const Taken refused = bounded.get();
  EXPECT_FALSE(refused.got);
  EXPECT_EQ(refused.why, LockFailure::kPoisoned);
  // Later callers are refused at once, without waiting for their deadline.
  LockFailure why = LockFailure::kBusy;
  EXPECT_FALSE(guarded.lock_until(clock, clock.steady_now() + 1h, &why));
  EXPECT_EQ(why, LockFailure::kPoisoned);
  why = LockFailure::kBusy;
  EXPECT_FALSE(guarded.try_lock(&why));
  EXPECT_EQ(why, LockFailure::kPoisoned);
  EXPECT_FALSE(guarded.lock());
  EXPECT_EQ(guarded.waiting(), 0u);
}

// Many threads take turns as fast as they can, half of them with a bounded wait that never runs
// out: every turn is served (a lost wake-up would leave a thread waiting for good).
TEST(GuardedLine, EveryWaiterIsWokenUnderContention) {
  const auto clock = veltra_support::system_clock();
  Guarded<long> count(0);
  constexpr int kThreads = 8;
  constexpr int kTurns = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, bounded = t % 2 == 0] {
      for (int i = 0; i < kTurns; ++i) {
        auto lock = bounded ? count.lock_until(*clock, clock->steady_now() + 1h) : count.lock();
        ASSERT_TRUE(lock);
        ++**lock;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(**count.lock(), long{kThreads} * kTurns);
  EXPECT_EQ(count.waiting(), 0u);
}

}  // namespace
