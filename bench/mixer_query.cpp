// Scalar queries against the simulated mixer on loopback, as a ratio of the elapsed time to the
// protocol's own floor of N x 4 ms pacing. Prints `ratio mixer_query VALUE`, then the same ratio
// for a whole-mix read (50 queries) and for a verified send write (9 queries and three 2 ms
// pauses after the writes): `ratio read_mix VALUE`, `ratio set_send VALUE`.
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

  korvala_core::Mix mix;
  mix.bus = 1;
  mix.right_bus = 2;
  constexpr int kMixReads = 10;
  const auto mix_start = clock->steady_now();
  for (int i = 0; i < kMixReads; ++i) {
    auto read = mixer->read_mix(mix);
    if (!read.ok()) {
      std::fprintf(stderr, "bench_mixer_query: %s\n", read.error().message.c_str());
      return 1;
    }
  }
  const double mix_ms = std::chrono::duration<double, std::milli>(clock->steady_now() - mix_start).count();
  std::printf("ratio read_mix %.4f\n", mix_ms / (kMixReads * 50 * 4.0));

  constexpr int kSendWrites = 20;
  const auto send_start = clock->steady_now();
  for (int i = 0; i < kSendWrites; ++i) {
    const korvala_core::Send send{i % 2 == 0 ? -10.0 : -12.0, 0.0, true};
    auto written = mixer->set_send(17, 1, send);
    if (!written.ok()) {
      std::fprintf(stderr, "bench_mixer_query: %s\n", written.error().message.c_str());
      return 1;
    }
  }
  const double send_ms = std::chrono::duration<double, std::milli>(clock->steady_now() - send_start).count();
  std::printf("ratio set_send %.4f\n", send_ms / (kSendWrites * (9 * 4.0 + 3 * 2.0)));
  return 0;
}
