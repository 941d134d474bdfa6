// Shared pieces of the benchmarks: the protocol's own floor of an exchange with the mixer, from
// the simulator's log of it, and a spinning load on every core. Benchmark programs only.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <korvala_core/osc/x32.hpp>
#include <veltra_support/clock.hpp>
#include <x32sim/message_log.hpp>

namespace bench {

// The shortest time the client may take for the logged messages, in the order they came, when
// the mixer answered at once: a query starts no sooner than one pacing step after the previous
// query started, and every other message costs `after_message_ms(entry)` on top of what came
// before it (a pause that overlaps the pacing of the next query only counts where it lasts
// longer). Ends when the last message left (or the pause after it ended).
template <class Cost>
double paced_timeline_ms(const std::vector<x32sim::LogEntry>& log, Cost after_message_ms) {
  const double pacing_ms = std::chrono::duration<double, std::milli>(korvala_core::osc::X32::kQueryPacing).count();
  double now_ms = 0.0;
  double next_query_ms = 0.0;
  for (const auto& entry : log) {
    if (entry.args.empty()) {
      now_ms = std::max(now_ms, next_query_ms);
      next_query_ms = now_ms + pacing_ms;
    } else {
      now_ms += after_message_ms(entry);
    }
  }
  return now_ms;
}

// Each write is followed by its pause before anything else is sent.
inline double floor_ms(const std::vector<x32sim::LogEntry>& log, double pause_after_write_ms = 2.0) {
  return paced_timeline_ms(log, [&](const x32sim::LogEntry&) { return pause_after_write_ms; });
}

// A scene restore: each scene line ("/") waits its whole pause after what came before it (the
// paced queries of its stage check), and the node reads cost nothing.
inline double restore_floor_ms(const std::vector<x32sim::LogEntry>& log, double pause_before_line_ms) {
  return paced_timeline_ms(
      log, [&](const x32sim::LogEntry& entry) { return entry.address == "/" ? pause_before_line_ms : 0.0; });
}

// Every core busy with a thread spinning on the clock, from construction until destruction,
// and never longer than `limit`.
class SpinLoad {
 public:
  SpinLoad(std::shared_ptr<veltra_support::Clock> clock, std::chrono::seconds limit) {
    const auto end = clock->steady_now() + limit;
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < cores; ++i) {
      threads_.emplace_back([this, clock, end] {
        while (!stop_.load(std::memory_order_relaxed) && clock->steady_now() < end) {
        }
      });
    }
  }
  ~SpinLoad() {
    stop_ = true;
    for (auto& thread : threads_) thread.join();
  }
  SpinLoad(const SpinLoad&) = delete;
  SpinLoad& operator=(const SpinLoad&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

}  // namespace bench
