// The guided check's meter worker against the simulated mixer's stream for 30 s, drained by a
// 100 ms tick as the soundcheck runtime drains it, beside a page-like status poll every 250 ms
// that turns the latest levels into a status text:
//   ratio meter_frames VALUE   frames taken per second / the mixer's 19.25 frames per second
// A value of at least 0.99 means the app's own work costs no frame.
#include <korvala_core/soundcheck_meter/meter_worker.hpp>
#include <x32sim/meters.hpp>
#include <x32sim/simulator.hpp>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <deque>
#include <string>

namespace {

constexpr auto kWindow = std::chrono::seconds(30);
constexpr auto kTick = std::chrono::milliseconds(100);
constexpr auto kPoll = std::chrono::milliseconds(250);

int failed(const std::string& what) {
  std::fprintf(stderr, "bench_meter_frames: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main() {
  auto clock = veltra_support::system_clock();
  auto sim = x32sim::Simulator::start();
  if (!sim.ok()) return failed(sim.error().message);
  for (std::size_t channel = 16; channel < 32; ++channel) x32sim::set_meter_value(**sim, channel, 0.25f);
  auto worker = korvala_core::soundcheck_meter::MeterWorker::start((*sim)->endpoint(), clock);
  if (!worker.ok()) return failed(worker.error());

  std::deque<korvala_core::soundcheck_stats::Frame> frames;
  std::optional<veltra_support::Clock::SteadyPoint> first;
  std::size_t in_window = 0;
  std::size_t status_bytes = 0;
  const auto start = clock->steady_now();
  auto next_tick = start + kTick;
  auto next_poll = start + kPoll;
  // Runs until the window after the first frame has passed (or 10 s without any frame).
  while (true) {
    const auto now = clock->steady_now();
    if (first ? now >= *first + kWindow + kTick : now >= start + std::chrono::seconds(10)) break;
    if (now >= next_tick) {
      for (int taken = 0; taken < 1000; ++taken) {
        auto frame = worker->try_take();
        if (!frame) break;
        if (!first) first = frame->received_at;
        if (frame->received_at < *first + kWindow) ++in_window;
        frames.push_back(*frame);
      }
      next_tick += kTick;
    }
    if (now >= next_poll) {
      nlohmann::json status{{"phase", "meters"}, {"frames", frames.size()}, {"meters", nlohmann::json::array()}};
      if (!frames.empty()) {
        for (const double level : frames.back().levels_db) status["meters"].push_back(level);
      }
      status_bytes += status.dump().size();
      next_poll += kPoll;
    }
    clock->sleep_until(std::min(next_tick, next_poll));
  }
  if (!first || status_bytes == 0) return failed("no meter frame arrived");
  const double per_second = static_cast<double>(in_window) / std::chrono::duration<double>(kWindow).count();
  std::printf("ratio meter_frames %.4f\n", per_second / x32sim::MeterState::kFramesPerSecond);
  return 0;
}
