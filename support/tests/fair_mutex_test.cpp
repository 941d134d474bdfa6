// The fair lock's wait that ends with its caller's flag: a caller whose flag is set leaves the
// line at the next wake and those behind it move up; a flag set before the call takes nothing,
// and a turn handed over before the flag was set is kept. Arrival order is made certain by starting each caller
// only once the one before it stands in line.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <veltra_support/fair_mutex.hpp>
#include <veltra_support/testing/matchers.hpp>

namespace {

using veltra_support::FairMutex;

// One caller's flag and answer. The caller's thread shares them with the line, so a caller
// that never gets its answer fails the test instead of holding it up.
struct Caller {
  std::atomic<bool> give_up{false};
  std::promise<bool> taken;
};

struct Line {
  FairMutex mutex;
  std::mutex order_lock;
  std::vector<int> order;  // who got the lock, in turn
};

class Queue {
 public:
  FairMutex& mutex() { return line_->mutex; }
  std::vector<int> order() {
    std::lock_guard<std::mutex> held(line_->order_lock);
    return line_->order;
  }

  // Starts a caller that waits with its flag and records `id` when it gets the lock; returns
  // once it stands in line behind `ahead` others.
  std::future<bool> queue(int id, const std::shared_ptr<Caller>& caller, std::size_t ahead) {
    std::future<bool> answer = call(id, caller);
    EXPECT_TRUE(veltra_testing::eventually([&] { return line_->mutex.waiting() == ahead + 1; }));
    return answer;
  }

  // Starts that caller without waiting for it to stand in line.
  std::future<bool> call(int id, const std::shared_ptr<Caller>& caller) {
    std::future<bool> answer = caller->taken.get_future();
    std::thread([line = line_, caller, id] {
      if (!line->mutex.lock_unless(caller->give_up)) {
        caller->taken.set_value(false);
        return;
      }
      {
        std::lock_guard<std::mutex> held(line->order_lock);
        line->order.push_back(id);
      }
      line->mutex.unlock();
      caller->taken.set_value(true);
    }).detach();
    return answer;
  }

 private:
  std::shared_ptr<Line> line_ = std::make_shared<Line>();
};

// The caller's answer, or none when it has not come within the wait's bound.
std::optional<bool> answer_of(std::future<bool>& answer) {
  const bool ready = veltra_testing::eventually(
      [&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  if (!ready) return std::nullopt;
  return answer.get();
}

TEST(FairMutexGiveUp, AFlaggedWaiterLeavesAtTheWakeAndThoseBehindMoveUp) {
  Queue line;
  const auto first_caller = std::make_shared<Caller>();
  const auto second_caller = std::make_shared<Caller>();
  const auto third_caller = std::make_shared<Caller>();
  line.mutex().lock();
  auto first = line.queue(1, first_caller, 0);
  auto second = line.queue(2, second_caller, 1);
  auto third = line.queue(3, third_caller, 2);
  line.mutex().wake();  // no flag is set: everyone stays
  EXPECT_EQ(line.mutex().waiting(), 3u);
  second_caller->give_up.store(true);
  line.mutex().wake();
  EXPECT_EQ(answer_of(second), std::optional<bool>(false));
  EXPECT_EQ(line.mutex().waiting(), 2u);
  line.mutex().unlock();
  EXPECT_EQ(answer_of(first), std::optional<bool>(true));
  EXPECT_EQ(answer_of(third), std::optional<bool>(true));
  EXPECT_EQ(line.order(), (std::vector<int>{1, 3}));
  EXPECT_EQ(line.mutex().waiting(), 0u);
}

TEST(FairMutexGiveUp, AFlagSetBeforeTheCallRefusesEvenAFreeLock) {
  Queue line;
  const auto flagged = [] {
    auto caller = std::make_shared<Caller>();
    caller->give_up.store(true);
    return caller;
  };
  auto on_free = line.call(1, flagged());
  EXPECT_EQ(answer_of(on_free), std::optional<bool>(false));
  // Nothing was taken: a caller without a flag gets the lock at once.
  EXPECT_TRUE(line.mutex().try_lock());
  auto on_held = line.call(2, flagged());
  EXPECT_EQ(answer_of(on_held), std::optional<bool>(false));
  EXPECT_EQ(line.mutex().waiting(), 0u);
  line.mutex().unlock();
}

TEST(FairMutexGiveUp, ATurnHandedOverBeforeTheFlagIsSetIsKept) {
  Queue line;
  const auto waiting_caller = std::make_shared<Caller>();
  const auto behind_caller = std::make_shared<Caller>();
  line.mutex().lock();
  auto waiter = line.queue(1, waiting_caller, 0);
  auto behind = line.queue(2, behind_caller, 1);
  // The release hands the lock to the first in line at once: its flag, set afterwards, is
  // too late, and the lock passes on to the one behind it when it is done.
  line.mutex().unlock();
  waiting_caller->give_up.store(true);
  line.mutex().wake();
  EXPECT_EQ(answer_of(waiter), std::optional<bool>(true));
  EXPECT_EQ(answer_of(behind), std::optional<bool>(true));
  EXPECT_EQ(line.order(), (std::vector<int>{1, 2}));
}

}  // namespace
