// The mixer client against the simulated mixer on loopback, each figure as the ratio of the
// elapsed time to the protocol's own floor for the messages the simulator logged (queries paced
// 4 ms apart, a 2 ms pause after each write that overlaps the next query's pacing):
//   ratio mixer_query VALUE         500 scalar queries
//   ratio mixer_query_loaded VALUE  the same while every core is busy with a spinning load
//   ratio read_mix VALUE            ten whole-mix reads (50 queries each)
//   ratio set_send VALUE            twenty verified send writes (9 queries and 3 writes each)
//   ratio set_send_loaded VALUE     the same while every core is busy with a spinning load
#include <korvala_core/osc/x32.hpp>
#include <x32sim/simulator.hpp>

#include <cstdio>
#include <functional>
#include <string>

#include "protocol_floor.hpp"

namespace {

// Reports what went wrong; false, so a run can end with it.
bool failed(const std::string& what) {
  std::fprintf(stderr, "bench_mixer_query: %s\n", what.c_str());
  return false;
}

}  // namespace

int main() {
  auto sim = x32sim::Simulator::start();
  if (!sim.ok()) return failed(sim.error().message) ? 0 : 1;
  auto clock = veltra_support::system_clock();
  auto mixer = korvala_core::osc::X32::create(korvala_core::osc::Ipv4::loopback(), (*sim)->port(), clock);
  if (!mixer.ok()) return failed(mixer.error().message) ? 0 : 1;

  // Runs `calls`, then prints its elapsed time over the floor of what the simulator logged.
  const auto measure = [&](const char* name, const std::function<bool()>& calls) {
    (*sim)->clear_log();
    const auto start = clock->steady_now();
    if (!calls()) return false;
    const double elapsed_ms = std::chrono::duration<double, std::milli>(clock->steady_now() - start).count();
    const double floor = bench::floor_ms((*sim)->log());
    if (floor <= 0.0) return failed(std::string(name) + ": nothing was logged");
    std::printf("ratio %s %.4f\n", name, elapsed_ms / floor);
    return true;
  };

  const auto queries = [&] {
    constexpr int kQueries = 500;
    for (int i = 0; i < kQueries; ++i) {
      const std::string address = "/ch/" + std::to_string(17 + i % 16) + "/mix/01/level";
      auto value = mixer->scalar(address);
      if (!value.ok()) return failed(value.error().message);
    }
    return true;
  };
  if (!measure("mixer_query", queries)) return 1;
  {
    bench::SpinLoad load(clock, std::chrono::seconds(20));
    if (!measure("mixer_query_loaded", queries)) return 1;
  }

  korvala_core::Mix mix;
  mix.bus = 1;
  mix.right_bus = 2;
  const bool read = measure("read_mix", [&] {
    for (int i = 0; i < 10; ++i) {
      auto got = mixer->read_mix(mix);
      if (!got.ok()) return failed(got.error().message);
    }
    return true;
  });
  if (!read) return 1;

  const auto sends = [&] {
    for (int i = 0; i < 20; ++i) {
      const korvala_core::Send send{i % 2 == 0 ? -10.0 : -12.0, 0.0, true};
      auto got = mixer->set_send(17, 1, send);
      if (!got.ok()) return failed(got.error().message);
    }
    return true;
  };
  if (!measure("set_send", sends)) return 1;
  bench::SpinLoad load(clock, std::chrono::seconds(20));
  return measure("set_send_loaded", sends) ? 0 : 1;
}
