// Scene capture and restore against the simulated mixer on loopback, as ratios of the elapsed
// time to the protocol floor of 2117 paced queries or writes at 4 ms: `ratio scene_capture`
// and `ratio scene_restore`. The capture pauses 5 ms before every node read and the restore
// 10 ms before every node write, so `ratio scene_capture_pauses` and `ratio scene_restore_pauses`
// set the same times against those pauses alone, and `ratio scene_restore_timeline` sets the
// restore against its own timeline: its pauses after the paced queries of its stage checks, as
// the simulator logged them (protocol_floor.hpp). Last, a whole "scene/restore" through the app
// API holds the Controller lock while another thread asks for the state every 3 s:
// `ratio scene_restore_lock_hold` is that hold time against the 3 s period, and
// `ratio scene_state_wait` the longest wait of a state read against the same period.
#include <korvala_core/controller.hpp>
#include <korvala_core/osc/x32.hpp>
#include <korvala_core/scenes/backup.hpp>
#include <veltra_support/guarded.hpp>
#include <x32sim/simulator.hpp>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <unistd.h>

#include "protocol_floor.hpp"

namespace {

using Clock = veltra_support::Clock;

void print_ratio(const char* name, double value) {
  char digits[64];
  const auto end = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed, 4).ptr;
  std::printf("ratio %s %.*s\n", name, static_cast<int>(end - digits), digits);
}

double ms_since(const Clock& clock, Clock::SteadyPoint start) {
  return std::chrono::duration<double, std::milli>(clock.steady_now() - start).count();
}

int failed(const std::string& text) {
  std::fprintf(stderr, "bench_scenes: %s\n", text.c_str());
  return 1;
}

}  // namespace

int main() {
  using korvala_core::scenes::Backup;
  constexpr double kNodes = 2117;
  auto sim = x32sim::Simulator::start();
  if (!sim.ok()) return failed(sim.error().message);
  auto clock = veltra_support::system_clock();
  auto mixer = korvala_core::osc::X32::create(korvala_core::osc::Ipv4::loopback(), (*sim)->port(), clock);
  if (!mixer.ok()) return failed(mixer.error().message);

  auto start = clock->steady_now();
  auto backup = Backup::capture(*mixer, "Meting");
  if (!backup.ok()) return failed(backup.error());
  const double capture_ms = ms_since(*clock, start);
  print_ratio("scene_capture", capture_ms / (kNodes * 4.0));
  print_ratio("scene_capture_pauses", capture_ms / (kNodes * 5.0));

  (*sim)->clear_log();
  start = clock->steady_now();
  if (auto restored = Backup::restore(*backup, *mixer); !restored.ok()) return failed(restored.error());
  const double restore_ms = ms_since(*clock, start);
  print_ratio("scene_restore", restore_ms / (kNodes * 4.0));
  print_ratio("scene_restore_pauses", restore_ms / (kNodes * 10.0));
  print_ratio("scene_restore_timeline", restore_ms / bench::restore_floor_ms((*sim)->log(), 10.0));

  // The whole restore through the app API, beside a member's 3 s state reads.
  const auto folder = std::filesystem::temp_directory_path() / ("bench-scenes-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  auto made = korvala_core::Controller::create_shared(folder / "mixes.json", clock);
  if (!made.ok()) return failed(made.error());
  korvala_core::ControllerHandle handle = *made;
  std::optional<std::string> token;
  std::string id;
  std::string ticket;
  {
    auto held = handle->lock();
    korvala_core::Controller& c = held->get();
    c.data.device_role = "admin";
    if (auto saved = c.save(); !saved.ok()) return failed(saved.error());
    auto paired = c.api("pair", nlohmann::json{{"pin", "admin"}}, std::nullopt, std::nullopt);
    if (!paired.ok()) return failed(paired.error());
    token = (*paired)["token"].get<std::string>();
    auto connected = c.connect_target("admin", "127.0.0.1", korvala_core::osc::Ipv4::loopback(), (*sim)->port(), !korvala_core::kRecover);
    if (!connected.ok()) return failed(connected.error());
    auto imported = c.api("scene/import", nlohmann::json{{"backup", korvala_core::scenes::write_backup(*backup)}}, token,
                           std::nullopt);
    if (!imported.ok()) return failed(imported.error());
    auto shown = c.api("scene/restore-preview", nlohmann::json{{"id", backup->id}}, token, std::nullopt);
    if (!shown.ok()) return failed(shown.error());
    ticket = (*shown)["ticket"].get<std::string>();
  }

  std::atomic<bool> done{false};
  std::atomic<double> longest_wait_ms{0};
  std::thread reader([&] {
    while (!done) {
      const auto asked = clock->steady_now();
      {
        auto held = handle->lock();
        const double waited = ms_since(*clock, asked);
        if (waited > longest_wait_ms) longest_wait_ms = waited;
      }
      clock->sleep_for(std::chrono::seconds(3));
    }
  });
  clock->sleep_for(std::chrono::milliseconds(100));
  double hold_ms = 0;
  {
    auto held = handle->lock();
    korvala_core::Controller& c = held->get();
    start = clock->steady_now();
    auto restored = c.api("scene/restore",
                           nlohmann::json{{"id", backup->id}, {"ticket", ticket}, {"confirm", true}}, token, std::nullopt);
    hold_ms = ms_since(*clock, start);
    if (!restored.ok()) {
      done = true;
      reader.join();
      return failed(restored.error());
    }
  }
  done = true;
  reader.join();
  std::filesystem::remove_all(folder);
  print_ratio("scene_restore_lock_hold", hold_ms / 3000.0);
  print_ratio("scene_state_wait", longest_wait_ms / 3000.0);
  return 0;
}
