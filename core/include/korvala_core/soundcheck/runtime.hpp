// The guided soundcheck's one long-lived object on the data folder's "soundcheck" folder: the
// active basis and the basis store ("active.json" indexes it by model), the current or last run
// with its workers, timers and meter values, and the advice round (`v2`) it opens, ticks, hides,
// stops and counts in the fence. Used only under the core lock; the workers never touch it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <korvala_core/osc/udp_socket.hpp>
#include <korvala_core/scenes/catalog.hpp>
#include <korvala_core/soundcheck/records.hpp>
#include <korvala_core/soundcheck/workers.hpp>
#include <korvala_core/soundcheck_map/snapshot.hpp>
#include <korvala_core/soundcheck_stats/stats.hpp>
#include <korvala_core/soundcheck_v2/defaults.hpp>
#include <korvala_core/soundcheck_v2/runtime.hpp>
#include <veltra_support/clock.hpp>
#include <veltra_support/result.hpp>

namespace korvala_core::soundcheck {

using Instant = veltra_support::Clock::SteadyPoint;
using Levels = std::array<double, soundcheck_stats::kChannels>;

inline constexpr const char* kReleaseGate =
    "Gaincorrecties en automatisch dempen zijn niet beschikbaar. Soundcheck meet en geeft advies; zet je "
    "in-earontvanger zelf zachter.";
inline constexpr const char* kHiddenMessage =
    "App niet zichtbaar. De meting is gepauzeerd; hervat om opnieuw te meten.";
inline constexpr const char* kSilenceMessage =
    "Iedereen stil: we meten vijf seconden de ruisvloer. Zet je in-earontvanger zo nodig zelf zachter.";

// Wall-clock milliseconds since the Unix epoch, 0 before it.
std::uint64_t now_ms(const veltra_support::Clock& clock);


class Runtime {
 public:
  // Never fails: problems with the folder's files are silent or reported in `message`.
  static Runtime open(const std::filesystem::path& folder,
                      std::shared_ptr<veltra_support::Clock> clock = veltra_support::system_clock(),
                      std::optional<Workers> workers = std::nullopt);

  // ---- Basis store (basis_store.cpp) -------------------------------------------------------

  // The stored, valid basis "basis-<id>.json"; "Basis-ID ongeldig" for an id that is no UUID.
  veltra_support::Result<Basis> basis_get(std::string_view id) const;
  // The per-model index of active bases in "active.json", checked against every basis it names.
  veltra_support::Result<std::map<std::string, BasisRef>> active_index() const;
  // Makes the basis the active one for its model and the runtime's active basis.
  veltra_support::Status activate_basis(Basis basis);
  // {"bases": [...]}: every stored, valid basis in the order of the folder listing.
  nlohmann::json list() const;
  // Stores an imported basis (validated) unless a stored one with its id has other content.
  veltra_support::Status import_basis(const Basis& basis);

  // ---- The run (runtime.cpp, run_tick.cpp) -------------------------------------------------

  // The band tick's step, every 100 ms: visibility, meter frames, the read result, the timers.
  void tick(scenes::Catalog& catalog);
  // The only way a phase is set: the revision, the timer and the run record on disk.
  void phase(std::string_view name, std::optional<std::uint64_t> timer_ms);
  // Pauses (stopping the workers) unless already paused.
  void pause_with(std::string text);
  // Pauses with the failure's text, also a paused run.
  void fail(std::string text);
  // Ends the run for good ("aborted") and stops its workers.
  void stop();
  void foreground(bool visible);
  // Starts a metered phase: the phase, then a new meter worker.
  veltra_support::Status begin_meter(std::string_view name, std::uint64_t timer_ms);
  // Starts a mixer read of the run, replacing (and cancelling) an older one.
  veltra_support::Status read_task(bool with_backup);
  // A new run record of `mode` ("meters", "basis", "check") at the current revision.
  Record new_record(std::string name, std::string mode) const;
  // Makes `record` the run on the mixer at `address`, in "preparing" with `text` as its
  // message, and starts its first read.
  veltra_support::Status start_run(Record record, osc::Endpoint address, std::string text, bool with_backup);

  // A guided run exists whose phase is neither "done" nor "aborted".
  bool fenced() const;
  bool any_active() const { return fenced(); }
  // The run is paused with no mixer read or meter worker running.
  bool reconnect_allowed() const;

  // ---- Status (status.cpp) -----------------------------------------------------------------

  // The status object of the administrator (kAdministratorForm) or the band form; reads only.
  static constexpr bool kAdministratorForm = true;
  nlohmann::json status(bool admin) const;

  bool in_foreground() const { return foreground_on; }
  const std::filesystem::path& folder() const { return dir; }

  // ---- Fields ------------------------------------------------------------------------------

  soundcheck_v2::Runtime v2;
  std::filesystem::path dir;
  std::optional<Basis> active_basis;
  std::optional<Record> run;
  std::unique_ptr<ReadHandle> task;
  std::unique_ptr<MeterHandle> meter;
  std::deque<soundcheck_stats::Frame> frames;
  std::string message;
  std::optional<soundcheck_map::Snapshot> step_snapshot;
  std::optional<soundcheck_map::Snapshot> last_snapshot;
  Progress progress = std::make_shared<std::atomic<unsigned>>(0);
  // The band's devices and the followed run are kept by the band soundcheck exchange
  // (`Band`, exchange.hpp).

  Instant phase_started;
  Instant foreground_since;
  std::optional<std::chrono::milliseconds> phase_duration;
  std::optional<Instant> last_frame;
  std::optional<Instant> finished_at;
  std::optional<osc::Endpoint> mixer;
  std::uint64_t rev = 0;
  Levels noise{};
  Levels levels{};
  bool foreground_on = true;
  std::optional<bool> native_visible;

  std::shared_ptr<veltra_support::Clock> clock;
  Workers workers;

 private:
  bool phase_is(std::string_view name) const { return run && run->phase == name; }
  // Stops the meter and the read and forgets the collected frames.
  void drop_workers();
  void collect_frames();
  // Answers true when the tick must end here.
  bool take_read(scenes::Catalog& catalog);
  void full_read(scenes::Catalog& catalog, soundcheck_map::Snapshot map, scenes::Backup backup);
  bool map_read(soundcheck_map::Snapshot map);
  void timers();
};

}  // namespace korvala_core::soundcheck
