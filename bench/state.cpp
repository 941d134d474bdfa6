// One "state" call for Beheer with the mixer connected and every throttle closed (no mixer
// traffic), as the ratio of its CPU time to the CPU time of serialising the same answer alone.
// The simulated mixer listens on loopback and both sides share one manual clock that is never
// advanced, so the one-second and thirty-second windows stay closed. Prints `ratio state VALUE`,
// the median over 21 turns.
#include <korvala_core/controller.hpp>
#include <korvala_core/osc/x32.hpp>
#include <x32sim/simulator.hpp>

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

double cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

int fail(const std::string& what) {
  std::fprintf(stderr, "bench_state: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main() {
  auto clock = std::make_shared<veltra_support::ManualClock>();
  x32sim::Options options;
  options.clock = clock;
  auto sim = x32sim::Simulator::start(options);
  if (!sim.ok()) return fail(sim.error().message);

  char folder_template[] = "/tmp/bench_state.XXXXXX";
  if (::mkdtemp(folder_template) == nullptr) return fail("no temporary folder");
  const std::filesystem::path folder(folder_template);
  auto made = korvala_core::Controller::create(folder / "mixes.json", clock);
  if (!made.ok()) return fail(made.error());
  auto controller = std::make_unique<korvala_core::Controller>(std::move(*made));
  auto connected = controller->connect_target("admin", "127.0.0.1", korvala_core::osc::Ipv4::loopback(),
                                              (*sim)->port(), false);
  if (!connected.ok()) return fail(connected.error());
  clock->advance(std::chrono::seconds(1));
  auto first = controller->state("admin", std::nullopt);  // opens and closes every throttle
  if (!first.ok()) return fail(first.error());
  (*sim)->clear_log();

  // The two are measured in turns of a hundred calls each and the ratio is the median of the
  // turns': measured once each, one after the other, the same program's ratio ranged from 1.3 to
  // 2.9 over a few runs on this kind of machine, wider than any change made to the snapshot.
  constexpr int kTurns = 21;
  constexpr int kCalls = 100;
  std::size_t sink = 0;
  std::vector<double> ratios;
  nlohmann::json answer;
  for (int turn = 0; turn < kTurns; ++turn) {
    const double state_start = cpu_seconds();
    for (int i = 0; i < kCalls; ++i) {
      auto snapshot = controller->state("admin", std::nullopt);
      if (!snapshot.ok()) return fail(snapshot.error());
      answer = std::move(snapshot).value();
    }
    const double state_cpu = cpu_seconds() - state_start;
    const double dump_start = cpu_seconds();
    for (int i = 0; i < kCalls; ++i) sink += answer.dump().size();
    const double dump_cpu = cpu_seconds() - dump_start;
    if (sink == 0 || dump_cpu <= 0.0) return fail("nothing serialised");
    ratios.push_back(state_cpu / dump_cpu);
  }
  if (!(*sim)->log().empty()) return fail("the snapshot talked to the mixer");
  if (!controller->x32) return fail("the mixer link was dropped");
  std::nth_element(ratios.begin(), ratios.begin() + kTurns / 2, ratios.end());

  std::printf("ratio state %.4f\n", ratios[kTurns / 2]);
  controller.reset();
  std::filesystem::remove_all(folder);
  return 0;
}
