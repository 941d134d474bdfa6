// The advice round ("adviesmeting"): reads the mixer's inputs with a safety scene backup, measures
// the silence, then each step in three full-rate windows turned into half-dB advice, and ends in
// a summary; kept in "run.json", paused on every doubt, never writing a mixer setting. Used under
// the core lock; its read worker and full-rate meter run on their own threads and never touch it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <korvala_core/osc/udp_socket.hpp>
#include <korvala_core/scenes/backup.hpp>
#include <korvala_core/scenes/catalog.hpp>
#include <korvala_core/soundcheck_meter/meter_worker.hpp>
#include <korvala_core/soundcheck_v2/config.hpp>
#include <korvala_core/soundcheck_v2/permit.hpp>
#include <korvala_core/soundcheck_v2/snapshot.hpp>
#include <korvala_core/soundcheck_v2/window.hpp>
#include <veltra_support/clock.hpp>
#include <veltra_support/record.hpp>
#include <veltra_support/result.hpp>

namespace korvala_core::osc {
class X32;
}

namespace korvala_core::soundcheck_v2 {

using Instant = veltra_support::Clock::SteadyPoint;

inline constexpr const char* kRunFile = "run.json";
inline constexpr std::uint64_t kMaxRunBytes = 2 * 1024 * 1024;
inline constexpr const char* kBackupName = "Voor automatische soundcheck (advies)";
inline constexpr const char* kReleaseGate =
    "Adviesmodus verandert geen mixerinstellingen. Automatisch afstellen en startmixen toepassen zijn geblokkeerd "
    "totdat de X32/Reaper-kalibratie en de afzonderlijk toegestane praktijkproeven zijn afgerond.";
inline constexpr const char* kInterrupted =
    "V2-adviesronde onderbroken. Er zijn geen opdrachten herhaald. Bij hervatten leest Korvala de mixer opnieuw uit "
    "en meet eerst de stilte.";

// One round, as "run.json" holds it (keys in field order).
struct Run {
  std::string id;
  std::uint64_t rev = 0;
  std::string profile;
  bool virtual_trim = false;
  bool stagebox = false;
  std::string phase;
  std::uint64_t index = 0;
  ModelPermit permit;
  Config config;
  std::optional<Snapshot> snapshot;
  std::map<std::string, nlohmann::json> results;  // by channel number text
  nlohmann::json advice = nlohmann::json::array();
  nlohmann::json backup;  // null, or {"id", "sha256"} of the safety scene backup
  bool foh = false;
};

// What a read worker delivers on success.
struct ReadResult {
  Snapshot snapshot;
  std::optional<scenes::Backup> backup;
};

namespace detail {
struct ReadSlot;
}

// The handle of one running read worker. Dropping it raises the worker's stop flag and releases
// the receiving end without waiting for the thread; a later answer goes nowhere.
class Task {
 public:
  enum class State { kPending, kEnded, kReady };
  explicit Task(std::shared_ptr<detail::ReadSlot> slot);
  Task(Task&&) noexcept;
  Task& operator=(Task&&) noexcept;
  ~Task();
  State state() const;
  // The one message once state() is kReady.
  veltra_support::Result<ReadResult> take();

 private:
  std::shared_ptr<detail::ReadSlot> slot_;
};

// The input snapshot of a round, read with `mixer` (used by the calling thread alone): the input
// map from channel 1, the routing switch, the virtual trim test's source check, then each aux
// input the steps measure. Queries only.
veltra_support::Result<Snapshot> snapshot(osc::X32& mixer, const std::vector<Step>& steps, bool virtual_trim,
                                          bool stagebox);

// Starts a detached read worker with its own mixer client (and, with `backup`, the safety scene
// backup between two snapshots that must agree).
Task start_read(osc::Endpoint mixer, std::vector<Step> steps, bool virtual_trim, bool stagebox, bool backup,
                std::shared_ptr<veltra_support::Clock> clock);

// The stored round of "run.json" when it may be restored; nothing (and no message) otherwise.
std::optional<Run> load_run(const std::filesystem::path& folder);
// The compact text of "run.json".
veltra_support::Result<std::string> run_text(const Run& run);

class Runtime {
 public:
  static Runtime open(const std::filesystem::path& folder,
                      std::shared_ptr<veltra_support::Clock> clock = veltra_support::system_clock());

  veltra_support::Status start(osc::Endpoint mixer, std::string profile, bool virtual_trim, bool stagebox, bool foh,
                               ModelPermit permit);
  veltra_support::Status command(std::string_view verb, const nlohmann::json& body,
                                 std::optional<osc::Endpoint> current);
  void tick(scenes::Catalog& catalog);
  void foreground(bool visible);
  // Validates and stores a configuration; refused while a round is active.
  veltra_support::Status configure(Config config);
  // A finished round permits this model (by display name) on exactly this firmware.
  bool model_permitted(std::string_view model, std::string_view firmware) const;
  nlohmann::json status(bool admin) const;

  // A round exists whose phase is neither "done" nor "aborted".
  bool active() const;
  bool running_phase() const;

  void phase(std::string_view name);
  void persist();
  void fail(std::string text);
  void advance();
  veltra_support::Status read_task(bool backup);
  veltra_support::Status begin_meter(std::string_view name);
  bool evaluate_window(std::uint64_t start_ms, std::uint64_t end_ms);

  std::filesystem::path dir;
  Config config;
  std::optional<Run> run;
  std::optional<Task> task;
  std::optional<soundcheck_meter::FullMeterWorker> meter;
  std::deque<soundcheck_meter::FullFrame> frames;
  std::string message;
  Instant phase_started{};
  Instant visible_at{};
  std::optional<Instant> last_frame_at;
  std::optional<Instant> ended_at;
  std::optional<osc::Endpoint> mixer;
  Levels noise{};
  Levels levels{};
  bool visible = true;
  bool blocked = false;
  std::optional<bool> native_visible;
  unsigned window = 0;
  std::shared_ptr<veltra_support::Clock> clock;

 private:
  void drop_workers();
  // Answers true when the tick must end here.
  bool take_read(scenes::Catalog& catalog);
  void timers();
};

constexpr auto record_fields(veltra_support::record::Tag<Run>) {
  using veltra_support::record::Absent;
  using veltra_support::record::field;
  return std::tuple{field("id", &Run::id),
                    field("rev", &Run::rev),
                    field("profile", &Run::profile),
                    field("virtual_trim", &Run::virtual_trim),
                    field("stagebox", &Run::stagebox),
                    field("phase", &Run::phase),
                    field("index", &Run::index),
                    field("permit", &Run::permit, Absent::kDefault),
                    field("config", &Run::config),
                    field("snapshot", &Run::snapshot, Absent::kDefault),
                    field("results", &Run::results),
                    field("advice", &Run::advice),
                    field("backup", &Run::backup),
                    field("foh", &Run::foh)};
}
constexpr veltra_support::record::RecordOptions record_options(veltra_support::record::Tag<Run>) {
  return {.exact_array = true, .name = "Run"};
}

}  // namespace korvala_core::soundcheck_v2
