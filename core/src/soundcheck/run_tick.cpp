// The guided run's periodic step, every 100 ms under the core lock: the visibility gate,
// the meter frames, the one result of a mixer read, and the phase timers. Nothing here waits.
#include <korvala_core/soundcheck/runtime.hpp>

#include <vector>

#include <korvala_core/soundcheck/gates.hpp>
#include <korvala_core/soundcheck/read_task.hpp>
#include <korvala_core/soundcheck_analysis/analysis.hpp>

#include "phase_read.hpp"
#include "run_store.hpp"

namespace korvala_core::soundcheck {

namespace {

// Drives a guided run forward from one periodic tick. A tick checks visibility first, then moves
// meter frames into the shared buffer, then handles a finished mixer read, and looks at the phase
// timer last. A read result is routed by the phase the run is in when it arrives, and that handler
// picks the next phase. Errors go through fail(), which pauses the run with a message.
constexpr std::size_t kFramesPerTick = 1000;
// Older frames fall off the front of the buffer, so an analysis sees at most the newest 800.
constexpr std::size_t kFramesKept = 800;
constexpr auto kPageSilence = std::chrono::seconds(2);

// Compares identity and routing alone; a changed trim still counts as the same mixer.
bool same_mixer(const soundcheck_map::Snapshot& a, const soundcheck_map::Snapshot& b) {
  return a.model == b.model && a.firmware == b.firmware && a.routing == b.routing;
}

// A run resumed at or beyond the end of its steps (all measured or skipped) has nothing left
// to measure: it returns to the summary.
bool past_last_step(const Runtime& r) {
  return r.run && r.run->mode != "meters" && r.run->index >= r.run->steps.size();
}

void summary(Runtime& r) {
  // Cleared before phase(), which writes its own message when the run cannot be stored; the other
  // order would erase that text.
  r.message.clear();
  r.phase("summary", std::nullopt);
}

}  // namespace

void Runtime::tick(scenes::Catalog& catalog) {
  v2.tick(catalog);
  if (!run || run->phase == "done" || run->phase == "aborted") return;

  if (!native_visible) {
    // Without a native visibility signal the page has to keep reporting while a meter runs: last
    // report at 0 s, and a tick at 2.1 s pauses the run. With no meter running, a silent page is
    // tolerated.
    if (!foreground_on || (meter && clock->steady_now() - foreground_since > kPageSilence)) {
      foreground(false);
      return;
    }
  } else if (!*native_visible || !foreground_on) {
    foreground(false);
    return;
  }

  // Frames are collected before the timers, so those already waiting when a phase ends are in the
  // buffer before timers() closes the meter.
  collect_frames();
  if (take_read(catalog)) return;
  timers();
}

void Runtime::collect_frames() {
  if (!meter) return;
  std::vector<soundcheck_stats::Frame> taken;
  meter->take(taken, kFramesPerTick);
  for (auto& frame : taken) {
    levels = frame.levels_db;
    last_frame = frame.received_at;
    frames.push_back(std::move(frame));
    if (frames.size() > kFramesKept) frames.pop_front();
  }
}

// True ends the tick; false lets timers() run in the same tick. A full read that arrives outside
// preparing or finalising is dropped together with its task.
bool Runtime::take_read(scenes::Catalog& catalog) {
  if (!task) return false;
  TakenRead taken = task->take();
  switch (taken.kind) {
    case TakenRead::Kind::kNothing:
      return false;
    case TakenRead::Kind::kEnded:
      task.reset();
      fail("Uitlezen is gestopt. Probeer opnieuw");
      return true;
    case TakenRead::Kind::kError:
      task.reset();
      fail(std::move(taken.error));
      return true;
    case TakenRead::Kind::kFull:
      task.reset();
      if (!taken.map || !taken.backup) {
        fail("Uitlezen is gestopt. Probeer opnieuw");
        return true;
      }
      if (phase_is("preparing") || phase_is("finalising")) {
        full_read(catalog, std::move(*taken.map), std::move(*taken.backup));
      }
      return true;
    case TakenRead::Kind::kMap:
      task.reset();
      if (!taken.map) {
        fail("Uitlezen is gestopt. Probeer opnieuw");
        return true;
      }
      return map_read(std::move(*taken.map));
  }
  return false;
}

void Runtime::full_read(scenes::Catalog& catalog, soundcheck_map::Snapshot map, scenes::Backup backup) {
  const bool finalising = phase_is("finalising");
  const auto valid = prepared_valid(run, map, finalising ? ReadStage::kFinalising : ReadStage::kFirst);
  if (!valid.ok()) return fail(valid.error());
  const nlohmann::json reference{{"id", backup.id}, {"sha256", backup.sha256}};
  // The backup has to be in the catalog before the run refers to it; after a failed insert the run
  // keeps its old reference.
  const auto inserted = catalog.insert(backup, true, 0);
  if (!inserted.ok()) return fail(inserted.error());
  // Merging happens on a preparing read only; finalising keeps the step list that the measurements
  // were made against.
  if (run->mode == "basis" && !finalising) {
    auto merged = merge_shared_inputs(run->steps, map);
    if (!merged.ok()) return fail(merged.error());
    run->steps = std::move(merged).value();
  }
  run->scene_backup = reference;
  run->snapshot = map;
  last_snapshot = std::move(map);
  if (finalising) {
    const auto saved = save_basis(*this);
    if (!saved.ok()) fail(saved.error());
    return;
  }
  if (past_last_step(*this)) return summary(*this);
  if (active_basis && basis_differs(*run, last_snapshot, active_basis)) {
    message =
        "Instellingen verschillen van de basis. Zet de trim van meetkanalen 17–32 handmatig terug op de "
        "basiswaarde. Een gainverschil mag blijven staan voor de vergelijking. Controleer de bron; 48V wordt "
        "alleen gemeld.";
    phase("settings", std::nullopt);
    return;
  }
  message = kSilenceMessage;
  const auto started = begin_meter("silence", 5'000);
  if (!started.ok()) fail(started.error());
}

bool Runtime::map_read(soundcheck_map::Snapshot map) {
  if (run->mode == "meters" && phase_is("preparing")) {
    last_snapshot = std::move(map);
    const auto started = begin_meter("meters", 60'000);
    if (!started.ok()) fail(started.error());
    return true;
  }
  if (phase_is("reading")) {
    // Has to come before last_snapshot is overwritten, or the new map would be compared with
    // itself.
    if (last_snapshot && !same_mixer(*last_snapshot, map)) {
      fail("Mixeridentiteit of routing veranderde; start een nieuwe check");
      return true;
    }
    last_snapshot = map;
    // Kept as the state before playing; the analysing branch compares its later map with this one.
    step_snapshot = std::move(map);
    if (past_last_step(*this)) {
      summary(*this);
      return false;
    }
    message = "Nog niet spelen. Wacht op BEGIN NU na de aftelling 3, 2, 1.";
    phase("get_ready", 3'000);
    return false;
  }
  if (phase_is("settings")) {
    last_snapshot = std::move(map);
    if (active_basis && trims_match(active_basis->snapshot, *last_snapshot, read_channels(*run))) {
      message = kSilenceMessage;
      const auto started = begin_meter("silence", 5'000);
      if (!started.ok()) fail(started.error());
    } else {
      message =
          "Trim van de meetkanalen verschilt nog van de basis. Herstel de trim handmatig op de podium-mixer en "
          "kies opnieuw Verder meten. 48V wordt alleen gemeld.";
      phase("settings", std::nullopt);
    }
    return true;
  }
  if (phase_is("analysing")) {
    // Compared before the map is moved away. A difference leads to the result phase without
    // analysis, so this take adds no measurement.
    const bool changed = step_changed(step_snapshot, map, *run);
    last_snapshot = std::move(map);
    if (changed) {
      message = "Instelling veranderde tijdens de meting; meet opnieuw";
      phase("result", std::nullopt);
      return false;
    }
    const std::vector<soundcheck_stats::Frame> taken(frames.begin(), frames.end());
    // Runs before phase(), which stores the run, so whatever the analysis writes into the run is
    // saved with the new phase.
    message = soundcheck_analysis::analyse(*run, taken, noise, active_basis, step_snapshot);
    phase("result", std::nullopt);
    return false;
  }
  return false;
}

void Runtime::timers() {
  // A phase without a duration waits for an action or a read result. With 5000 ms set, a tick at
  // 4.9 s does nothing and one at 5.0 s fires.
  if (!phase_duration || clock->steady_now() - phase_started < *phase_duration) return;
  if (phase_is("meters")) {
    stop();
  } else if (phase_is("silence")) {
    meter.reset();
    const std::vector<soundcheck_stats::Frame> taken(frames.begin(), frames.end());
    auto floor = soundcheck_stats::noise(taken);
    if (!floor.ok()) {
      fail(floor.error());
      return;
    }
    // The noise floor outlives the cleared frames: the analysis and the signal shown in the status
    // both use it.
    noise = *floor;
    frames.clear();
    message = "Stilte gemeten. Kies START METEN voor de eerste speler.";
    phase("announce", std::nullopt);
  } else if (phase_is("get_ready")) {
    message = "BEGIN NU: speel 10 seconden je referentiestuk op normaal podiumvolume.";
    const auto started = begin_meter("measuring", 10'000);
    if (!started.ok()) fail(started.error());
  } else if (phase_is("measuring")) {
    // The meter stops but the frames stay, because the analysis needs them once the second map has
    // arrived.
    meter.reset();
    message = "Stop met spelen. De meting wordt gecontroleerd.";
    const auto started = read_in(*this, "analysing", false);
    if (!started.ok()) fail(started.error());
  }
}

}  // namespace korvala_core::soundcheck
