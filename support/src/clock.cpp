#include <veltra_support/clock.hpp>

#include <thread>

namespace veltra_support {

std::int64_t Clock::unix_ms() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(system_now().time_since_epoch()).count();
}

std::int64_t Clock::unix_seconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(system_now().time_since_epoch()).count();
}

Clock::SteadyPoint SystemClock::steady_now() const { return std::chrono::steady_clock::now(); }
Clock::SystemPoint SystemClock::system_now() const { return std::chrono::system_clock::now(); }
void SystemClock::sleep_for(std::chrono::nanoseconds duration) {
  if (duration.count() > 0) std::this_thread::sleep_for(duration);
}

void SystemClock::sleep_until(SteadyPoint deadline) {
  // The scheduler wakes a sleeper late, more so on a busy machine, so the last stretch is spent
  // polling the clock. Polling without yielding: a yield on a busy core hands the rest of the
  // stretch (and more) to another thread, and a longer stretch costs the thread its place when
  // it next waits (both measured with bench_mixer_query under load).
  constexpr auto kFinishOnCpu = std::chrono::microseconds(500);
  if (deadline - std::chrono::steady_clock::now() > kFinishOnCpu) std::this_thread::sleep_until(deadline - kFinishOnCpu);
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
