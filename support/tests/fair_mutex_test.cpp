// The fair lock's wait that ends with its caller's flag: a caller whose flag is set leaves the
// line at the next wake and those behind it move up; a flag set before the call takes nothing,
// and a turn handed over before the flag was set is kept. Arrival order is made certain by starting each caller
// only once the one before it stands in line.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <vector>

#include <veltra_support/fair_mutex.hpp>
#include <veltra_support/testing/matchers.hpp>

namespace {

using veltra_support::FairMutex;

struct Line {
  FairMutex mutex;
  std::mutex order_lock;
  std::vector<int> order;  // who got the lock, in turn

  // Starts a caller that waits with `give_up` and records `id` when it gets the lock; returns
  // once it stands in line behind `ahead` others.
  std::future<bool> queue(int id, const std::atomic<bool>& give_up, std::size_t ahead) {
    auto taken = std::async(std::launch::async, [this, id, &give_up] {
      if (!mutex.lock_unless(give_up)) return false;
      {
        std::lock_guard<std::mutex> held(order_lock);
        order.push_back(id);
      }
      mutex.unlock();
      return true;
    });
    EXPECT_TRUE(veltra_testing::eventually([&] { return mutex.waiting() == ahead + 1; }));
    return taken;
  }
};

TEST(FairMutexGiveUp, AFlaggedWaiterLeavesAtTheWakeAndThoseBehindMoveUp) {
  Line line;
  std::atomic<bool> first_gives_up{false}, second_gives_up{false}, third_gives_up{false};
  line.mutex.lock();
  auto first = line.queue(1, first_gives_up, 0);
  auto second = line.queue(2, second_gives_up, 1);
  auto third = line.queue(3, third_gives_up, 2);
  line.mutex.wake();  // no flag is set: everyone stays
  EXPECT_EQ(line.mutex.waiting(), 3u);
  second_gives_up.store(true);
  line.mutex.wake();
  EXPECT_FALSE(second.get());
  EXPECT_EQ(line.mutex.waiting(), 2u);
  line.mutex.unlock();
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(third.get());
  EXPECT_EQ(line.order, (std::vector<int>{1, 3}));
  EXPECT_EQ(line.mutex.waiting(), 0u);
}

TEST(FairMutexGiveUp, AFlagSetBeforeTheCallRefusesEvenAFreeLock) {
  FairMutex mutex;
  const std::atomic<bool> set{true};
  EXPECT_FALSE(mutex.lock_unless(set));
  // Nothing was taken: a caller without a flag gets the lock at once.
  EXPECT_TRUE(mutex.try_lock());
  EXPECT_FALSE(mutex.lock_unless(set));
  EXPECT_EQ(mutex.waiting(), 0u);
  mutex.unlock();
}

TEST(FairMutexGiveUp, ATurnHandedOverBeforeTheFlagIsSetIsKept) {
  Line line;
  std::atomic<bool> gives_up{false}, behind_gives_up{false};
  line.mutex.lock();
  auto waiter = line.queue(1, gives_up, 0);
  auto behind = line.queue(2, behind_gives_up, 1);
  // The release hands the lock to the first in line at once: its flag, set afterwards, is
  // too late, and the lock passes on to the one behind it when it is done.
  line.mutex.unlock();
  gives_up.store(true);
  line.mutex.wake();
  EXPECT_TRUE(waiter.get());
  EXPECT_TRUE(behind.get());
  EXPECT_EQ(line.order, (std::vector<int>{1, 2}));
}

}  // namespace
