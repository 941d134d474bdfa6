// Opening the soundcheck runtime (the active basis and an interrupted run), and the run's
// phase change, interruptions, worker starts and fence queries.
#include <korvala_core/soundcheck/runtime.hpp>

#include <korvala_core/soundcheck/files.hpp>
#include <veltra_support/random.hpp>

#include "phase_read.hpp"

namespace korvala_core::soundcheck {

using nlohmann::json;
using veltra_support::Status;

namespace {

// Builds the runtime from its folder and carries out the state changes of a run. phase() is the
// centre: it raises the revision, sets the timer and stores the run, and falls back to paused when
// storing fails. Code that starts a worker therefore changes phase first, checks that the phase
// took hold, and only then starts the worker. The tick later picks up what the meter and read
// workers deliver.
constexpr const char* kStoredBasisInvalid = "Opgeslagen basis ongeldig; kies of maak een geldige basis";
constexpr const char* kIndexInvalid = "Modelbases of controlegetallen zijn ongeldig; herstel eerst het basisbestand";

// Paused and summary do not count as finished, so such a run still holds the fence.
bool finished(std::string_view phase) { return phase == "done" || phase == "aborted"; }

}  // namespace

// A clock before 1970 gives 0 instead of wrapping to a huge unsigned number.
std::uint64_t now_ms(const veltra_support::Clock& clock) {
  const auto ms = clock.unix_ms();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

Runtime Runtime::open(const std::filesystem::path& folder, std::shared_ptr<veltra_support::Clock> clock,
                      std::optional<Workers> workers) {
  Runtime r;
  r.v2 = soundcheck_v2::Runtime::open(folder / "v2", clock);
  r.dir = folder;
  r.workers = workers ? std::move(*workers) : mixer_workers(clock);
  r.clock = std::move(clock);
  r.phase_started = r.clock->steady_now();
  r.foreground_since = r.phase_started;
  r.noise.fill(soundcheck_stats::kFloorDb);
  r.levels.fill(soundcheck_stats::kFloorDb);
  // Seeding the revision from the clock makes it start above small counts after a restart;
  // receivers drop a status whose revision is lower than the one they hold for the same run.
  r.rev = now_ms(*r.clock);

  const auto pointer = read_json<json>(folder / "active.json");
  if (pointer.ok() && pointer->is_object()) {
    const auto id = pointer->find("basis");
    // The id becomes part of a file name, so it must be a UUID before a path is built. A missing
    // or malformed pointer simply means no active basis, without a message.
    if (id != pointer->end() && id->is_string() && uuid_text(id->get_ref<const std::string&>())) {
      const auto sha = pointer->find("sha256");
      auto basis = read_json<Basis>(basis_path(folder, id->get_ref<const std::string&>()));
      // The pointer's checksum must equal the one in the basis, so a pointer and a basis file that
      // do not belong together are not activated.
      if (!basis.ok() || !basis->validate().ok() || sha == pointer->end() || !sha->is_string() ||
          basis->sha256 != sha->get_ref<const std::string&>()) {
        r.message = kStoredBasisInvalid;
      } else {
        r.active_basis = std::move(basis).value();
      }
    }
  }
  if (r.active_basis && !r.active_index().ok()) {
    r.active_basis.reset();
    r.message = kIndexInvalid;
  }

  LastRun last = load_last_run(folder, r.rev);
  if (last.run) {
    r.rev = last.rev;
    r.run = std::move(last.run);
    r.message = std::move(last.message);
  }
  return r;
}

void Runtime::phase(std::string_view name, std::optional<std::uint64_t> timer_ms) {
  if (run) run->phase = std::string(name);
  ++rev;
  phase_duration.reset();
  if (timer_ms) phase_duration = std::chrono::milliseconds(*timer_ms);
  if (run) {
    run->updated_at = now_ms(*clock);
    run->rev = rev;
    // Storing can fail, and then the run is paused in memory, the workers are gone and the message
    // tells why. Callers have to look at the phase afterwards instead of assuming the requested
    // one.
    const Status stored = store_run(dir, *run);
    if (!stored.ok()) {
      meter.reset();
      task.reset();
      phase_duration.reset();
      run->phase = "paused";
      message = storage_failed(stored.error());
    }
  }
  // Taken after storing, so the time spent writing the file does not shorten the phase.
  phase_started = clock->steady_now();
}

void Runtime::drop_workers() {
  meter.reset();
  task.reset();
  frames.clear();
  last_frame.reset();
}

void Runtime::pause_with(std::string text) {
  // A run that is already paused keeps its first message, unlike in fail(), which replaces it.
  if (phase_is("paused")) return;
  drop_workers();
  message = std::move(text);
  phase("paused", std::nullopt);
}

void Runtime::fail(std::string text) {
  message = std::move(text);
  meter.reset();
  task.reset();
  last_frame.reset();
  phase("paused", std::nullopt);
}

void Runtime::stop() {
  if (v2.active()) (void)v2.command("stop", nlohmann::json::object(), std::nullopt);
  meter.reset();
  task.reset();
  frames.clear();
  if (run && !finished(run->phase)) {
    phase("aborted", std::nullopt);
    // Starts the period in which status() still shows the ended run.
    finished_at = clock->steady_now();
  }
}

void Runtime::foreground(bool visible) {
  v2.foreground(visible);
  foreground_on = visible;
  if (visible) {
    // Repeated calls with true renew this time, and tick() measures the page's silence from it.
    // Becoming visible again does not resume a paused run.
    foreground_since = clock->steady_now();
    return;
  }
  if (run && !finished(run->phase) && run->phase != "paused" && run->phase != "summary") pause_with(kHiddenMessage);
}

Status Runtime::begin_meter(std::string_view name, std::uint64_t timer_ms) {
  if (!mixer) return veltra_support::fail("Mixer niet verbonden");
  meter.reset();
  frames.clear();
  last_frame.reset();
  phase(name, timer_ms);
  // No meter is started for a phase that could not be stored.
  if (!phase_is(name)) return veltra_support::fail(message);
  VELTRA_ASSIGN(meter, workers.meter(*mixer));
  // Restarted once the worker exists, so its start-up time is not taken from the measuring time.
  // If the worker fails to start, the new phase is already set and the caller has to call fail().
  phase_started = clock->steady_now();
  return {};
}

Status Runtime::read_task(bool with_backup) {
  if (!mixer) return veltra_support::fail("Verbind opnieuw met dezelfde mixer en hervat");
  if (!run) return veltra_support::fail("Geen actieve soundcheck");
  ReadJob job{*mixer, {}, run->stagebox_preamps, run->name, with_backup, progress};
  if (run->mode == "meters") {
    for (std::uint8_t channel = 17; channel <= 32; ++channel) job.channels.push_back(channel);
  } else {
    // Joins the channels in step order: steps with 17, 18 and with 19 give 17, 18, 19.
    for (const Step& step : run->steps) job.channels.insert(job.channels.end(), step.channels.begin(), step.channels.end());
  }
  progress->store(0);
  VELTRA_ASSIGN(auto started, workers.read(std::move(job)));
  task = std::move(started);
  return {};
}

Status read_in(Runtime& r, std::string_view name, bool with_backup) {
  r.phase(name, std::nullopt);
  if (!r.run || r.run->phase != name) return veltra_support::fail(r.message);
  return r.read_task(with_backup);
}

Status Runtime::start_run(Record record, osc::Endpoint address, std::string text, bool with_backup) {
  mixer = address;
  finished_at.reset();
  foreground_on = true;
  foreground_since = clock->steady_now();
  message = std::move(text);
  drop_workers();
  step_snapshot.reset();
  // Cleared so that the reading phase does not compare the new run's mixer with that of an earlier
  // run.
  last_snapshot.reset();
  run = std::move(record);
  return read_in(*this, "preparing", with_backup);
}

Record Runtime::new_record(std::string name, std::string mode) const {
  Record record;
  record.id = veltra_support::uuid_v4();
  record.name = std::move(name);
  record.mode = std::move(mode);
  record.phase = "preparing";
  record.rev = rev;
  record.started_at = now_ms(*clock);
  record.updated_at = record.started_at;
  return record;
}

bool Runtime::fenced() const { return (run && !finished(run->phase)) || v2.active(); }

// Reconnecting needs a paused run with neither a meter nor a read in progress, in either runtime.
bool Runtime::reconnect_allowed() const {
  const bool v2_idle = v2.run && v2.run->phase == "paused" && !v2.task && !v2.meter;
  return v2_idle || (phase_is("paused") && !meter && !task);
}

}  // namespace korvala_core::soundcheck
