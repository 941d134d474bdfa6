// "live/connect" as Beheer and one "mix/send" through the app API against the simulated mixer at
// 192.168.50.2:10023, each as the ratio of its elapsed time to the protocol floor of the
// messages the simulator logged during the call (queries paced 4 ms apart, a 2 ms pause after
// each write that overlaps the next query's pacing). The program starts itself again inside a network namespace of its own
// (unshare), where that address lives on the loopback. Prints `ratio live_connect VALUE` and
// `ratio mix_send VALUE`.
#include <korvala_core/controller.hpp>
#include <veltra_support/files.hpp>
#include <x32sim/simulator.hpp>

#include "protocol_floor.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr const char* kInner = "KORVALA_BENCH_IN_NAMESPACE";
constexpr const char* kHost = "192.168.50.2";

int run_in_namespace() {
  std::vector<std::string> words{"unshare", "-rn", "sh", "-c",
                                 "ip link set lo up && ip addr add 192.168.50.2/32 dev lo && exec \"$0\"",
                                 std::filesystem::read_symlink("/proc/self/exe").string()};
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  ::setenv(kInner, "1", 1);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "unshare", nullptr, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "bench_api_latency: unshare could not start\n");
    return 1;
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return 1;
  return WEXITSTATUS(status);
}

int fail(const std::string& what) {
  std::fprintf(stderr, "bench_api_latency: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main() {
  if (std::getenv(kInner) == nullptr) return run_in_namespace();

  auto clock = veltra_support::system_clock();
  x32sim::Options options;
  options.bind = *korvala_core::osc::Ipv4::parse(kHost);
  options.port = 10023;
  auto sim = x32sim::Simulator::start(options);
  if (!sim.ok()) return fail(sim.error().message);

  // A memory-backed folder: the data file's fsync is disk time, not protocol time.
  char folder_template[] = "/dev/shm/bench_api_latency.XXXXXX";
  if (::mkdtemp(folder_template) == nullptr) return fail("no temporary folder");
  const std::filesystem::path folder(folder_template);
  auto made = korvala_core::Controller::create(folder / "mixes.json", clock);
  if (!made.ok()) return fail(made.error());
  auto controller = std::make_unique<korvala_core::Controller>(std::move(*made));
  controller->data.device_role = "admin";
  if (auto saved = controller->save(); !saved.ok()) return fail(saved.error());
  auto paired = controller->api("pair", nlohmann::json{{"pin", "admin"}}, std::nullopt, std::nullopt);
  if (!paired.ok()) return fail(paired.error());
  const std::string token = (*paired)["token"].get<std::string>();

  const auto timed = [&](const char* path, nlohmann::json body,
                         std::optional<std::string> member) -> std::optional<double> {
    (*sim)->clear_log();
    const auto start = clock->steady_now();
    auto answer = controller->api(path, std::move(body), token, member);
    const double elapsed_ms = std::chrono::duration<double, std::milli>(clock->steady_now() - start).count();
    if (!answer.ok()) {
      fail(std::string(path) + ": " + answer.error());
      return std::nullopt;
    }
    return elapsed_ms / bench::floor_ms((*sim)->log());
  };

  const auto connect = timed("live/connect", {{"confirm", true}, {"host", kHost}}, std::nullopt);
  if (!connect) return 1;
  const auto send = timed("mix/send", {{"channel", 17}, {"patch", {{"pan", 4}}}}, "Velko");
  if (!send) return 1;
  std::printf("ratio live_connect %.4f\n", *connect);
  std::printf("ratio mix_send %.4f\n", *send);
  controller.reset();
  std::filesystem::remove_all(folder);
  return 0;
}
