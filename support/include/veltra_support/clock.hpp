// The one clock seam: every component with timers takes a Clock, so tests can cover 1 s, 30 s
// or six-hour rules without sleeping. SystemClock is thread-safe; ManualClock is too.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace veltra_support {

class Clock {
 public:
  using SteadyPoint = std::chrono::steady_clock::time_point;
  using SystemPoint = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;
  virtual SteadyPoint steady_now() const = 0;
  virtual SystemPoint system_now() const = 0;
  // Waits for `duration`. A manual clock moves its time forward instead of waiting.
  virtual void sleep_for(std::chrono::nanoseconds duration) = 0;
  // Waits until the steady clock reaches `deadline` (at once when it has), for pacing that must
  // not drift. The real clock wakes at the deadline rather than some time after it.
  virtual void sleep_until(SteadyPoint deadline) { sleep_for(deadline - steady_now()); }
  // Waits on `condition` (with `held` locked) until it is told, or for about as long as the
  // steady clock takes to reach `deadline`; it may also wake for no reason, so the caller looks
  // at its own state and at the clock again.
  virtual void wait_until(std::condition_variable& condition, std::unique_lock<std::mutex>& held,
                          SteadyPoint deadline) const;
  // True for a clock whose time only moves when a test moves it.
  virtual bool is_manual() const { return false; }

  std::int64_t unix_ms() const;
  std::int64_t unix_seconds() const;
};

class SystemClock final : public Clock {
 public:
  SteadyPoint steady_now() const override;
  SystemPoint system_now() const override;
  void sleep_for(std::chrono::nanoseconds duration) override;
  // Sleeps to just before the deadline with the thread's timer slack cut to the minimum, then
  // finishes the last 100 µs on the CPU, so late wake-ups do not add to every paced step.
  void sleep_until(SteadyPoint deadline) override;
};

// The process-wide real clock.
std::shared_ptr<Clock> system_clock();

// A clock for tests: starts at a fixed point and moves only by advance() or sleep_for().
class ManualClock final : public Clock {
 public:
  ManualClock();
  SteadyPoint steady_now() const override;
  SystemPoint system_now() const override;
  void sleep_for(std::chrono::nanoseconds duration) override;
  void sleep_until(SteadyPoint deadline) override;
  // The manual time moves only when a test moves it, so a waiter looks at it again within a
  // millisecond of real time instead of waiting for the deadline.
  void wait_until(std::condition_variable& condition, std::unique_lock<std::mutex>& held,
                  SteadyPoint deadline) const override;
  bool is_manual() const override { return true; }

  void advance(std::chrono::nanoseconds duration);
  void set_system(SystemPoint when);

 private:
  mutable std::mutex mutex_;
  SteadyPoint steady_;
  SystemPoint system_;
};

}  // namespace veltra_support
