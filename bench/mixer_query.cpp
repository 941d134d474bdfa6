// Scalar queries against the simulated mixer on loopback, as a ratio of the elapsed time to the
// protocol's own floor of N x 4 ms pacing. Prints `ratio mixer_query VALUE`.
#include <korvala_core/osc/x32.hpp>
#include <x32sim/simulator.hpp>

#include <cstdio>

int main() {
  constexpr int kQueries = 500;
  auto sim = x32sim::Simulator::start();
  if (!sim.ok()) {
    std::fprintf(stderr, "bench_mixer_query: %s\n", sim.error().message.c_str());
    return 1;
  }
  auto clock = veltra_support::system_clock();
  auto mixer = korvala_core::osc::X32::create(korvala_core::osc::Ipv4::loopback(), (*sim)->port(), clock);
  if (!mixer.ok()) {
    std::fprintf(stderr, "bench_mixer_query: %s\n", mixer.error().message.c_str());
    return 1;
  }
  const auto start = clock->steady_now();
  for (int i = 0; i < kQueries; ++i) {
    const std::string address = "/ch/" + std::to_string(17 + i % 16) + "/mix/01/level";
    auto value = mixer->scalar(address);
    if (!value.ok()) {
      std::fprintf(stderr, "bench_mixer_query: %s\n", value.error().message.c_str());
      return 1;
    }
  }
  const double elapsed_ms = std::chrono::duration<double, std::milli>(clock->steady_now() - start).count();
  const double floor_ms = kQueries * 4.0;
  std::printf("ratio mixer_query %.4f\n", elapsed_ms / floor_ms);
  return 0;
}
