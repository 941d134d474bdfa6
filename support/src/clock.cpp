#include <veltra_support/clock.hpp>

#include <cerrno>
#include <thread>

#include <sys/prctl.h>
#include <time.h>

namespace veltra_support {

std::int64_t Clock::unix_ms() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(system_now().time_since_epoch()).count();
}

std::int64_t Clock::unix_seconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(system_now().time_since_epoch()).count();
}

void Clock::wait_until(std::condition_variable& condition, std::unique_lock<std::mutex>& held,
                       SteadyPoint deadline) const {
  condition.wait_until(held, deadline);
}

Clock::SteadyPoint SystemClock::steady_now() const { return std::chrono::steady_clock::now(); }
Clock::SystemPoint SystemClock::system_now() const { return std::chrono::system_clock::now(); }
void SystemClock::sleep_for(std::chrono::nanoseconds duration) {
  if (duration.count() > 0) std::this_thread::sleep_for(duration);
}

void SystemClock::sleep_until(SteadyPoint deadline) {
  // The timer of a sleeping thread fires up to its slack (50 µs by default) late, and a thread
  // woken on a busy core waits its turn, so the sleep ends a short stretch before the deadline
  // and the rest is spent polling the clock. The stretch is kept short: a thread that polls
  // longer is more often preempted while polling and then waits a whole scheduler tick, which
  // on a loaded machine costs more than the stretch saves (measured with bench_mixer_query under
  // its spinning load: 500 µs made loaded send writes 8-22 % slower than their floor). No yield
  // either: a yield on a busy core hands the rest of the stretch (and more) to another thread.
  constexpr auto kFinishOnCpu = std::chrono::microseconds(100);
  thread_local const bool exact_timers = [] {
    // The slack is the thread's own; the stretch above already covers the wake-up itself.
    (void)::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    return true;
  }();
  (void)exact_timers;
  const auto wake = deadline - kFinishOnCpu;
  if (wake > std::chrono::steady_clock::now()) {
    // An absolute wake-up on the steady clock's own clock (CLOCK_MONOTONIC in libstdc++), so
    // neither the call's own time nor an interruption moves it.
    const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(wake.time_since_epoch()).count();
    const timespec at{static_cast<time_t>(since_epoch / 1'000'000'000), static_cast<long>(since_epoch % 1'000'000'000)};
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
  }
  while (std::chrono::steady_clock::now() < deadline) {
  }
}

std::shared_ptr<Clock> system_clock() {
  // Never destroyed: background checks may still read it while the process ends.
  static const auto* const clock = new std::shared_ptr<Clock>(std::make_shared<SystemClock>());
  return *clock;
}

ManualClock::ManualClock()
    : steady_(std::chrono::steady_clock::time_point(std::chrono::hours(1000))),
      system_(std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000))) {}

Clock::SteadyPoint ManualClock::steady_now() const {
  std::lock_guard lock(mutex_);
  return steady_;
}

Clock::SystemPoint ManualClock::system_now() const {
  std::lock_guard lock(mutex_);
  return system_;
}

void ManualClock::sleep_for(std::chrono::nanoseconds duration) { advance(duration); }

void ManualClock::sleep_until(SteadyPoint deadline) {
  std::lock_guard lock(mutex_);
  if (deadline <= steady_) return;
  system_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(deadline - steady_);
  steady_ = deadline;
}

void ManualClock::wait_until(std::condition_variable& condition, std::unique_lock<std::mutex>& held,
                             SteadyPoint) const {
  condition.wait_for(held, std::chrono::milliseconds(1));
}

void ManualClock::advance(std::chrono::nanoseconds duration) {
  if (duration.count() <= 0) return;
  std::lock_guard lock(mutex_);
  steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(duration);
  system_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(duration);
}

void ManualClock::set_system(SystemPoint when) {
  std::lock_guard lock(mutex_);
  system_ = when;
}

}  // namespace veltra_support
