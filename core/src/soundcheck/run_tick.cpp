// The guided run's periodic step, every 100 ms under the Controller lock: the visibility gate,
// the meter frames, the one result of a mixer read, and the phase timers. Nothing here waits.
#include <korvala_core/soundcheck/runtime.hpp>

#include <vector>

namespace korvala_core::soundcheck {

namespace {

constexpr std::size_t kFramesPerTick = 1000;
constexpr std::size_t kFramesKept = 800;
constexpr auto kPageSilence = std::chrono::seconds(2);

bool same_mixer(const soundcheck_map::Snapshot& a, const soundcheck_map::Snapshot& b) {
  return a.model == b.model && a.firmware == b.firmware && a.routing == b.routing;
}

}  // namespace

void Runtime::tick(scenes::Catalog& catalog) {
  if (!run || run->phase == "done" || run->phase == "aborted") return;

  if (!native_visible) {
    if (!foreground_on || (meter && clock->steady_now() - foreground_since > kPageSilence)) {
      foreground(false);
      return;
    }
  } else if (!*native_visible || !foreground_on) {
    foreground(false);
    return;
  }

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

void Runtime::full_read(scenes::Catalog&, soundcheck_map::Snapshot, scenes::Backup) {
  // The gates of the first and final read (model, stored map, merged steps) come with the input
  // map rules; until then a read with backup cannot carry a run on.
  fail("Het controleren van de veiligheidskopie is in deze versie nog niet beschikbaar");
}

bool Runtime::map_read(soundcheck_map::Snapshot map) {
  if (run->mode == "meters" && phase_is("preparing")) {
    last_snapshot = std::move(map);
    const auto started = begin_meter("meters", 60'000);
    if (!started.ok()) fail(started.error());
    return true;
  }
  if (phase_is("reading")) {
    if (last_snapshot && !same_mixer(*last_snapshot, map)) {
      fail("Mixeridentiteit of routing veranderde; start een nieuwe check");
      return true;
    }
    last_snapshot = map;
    step_snapshot = std::move(map);
    message = "Nog niet spelen. Wacht op BEGIN NU na de aftelling 3, 2, 1.";
    phase("get_ready", 3'000);
    return false;
  }
  if (phase_is("settings")) {
    last_snapshot = std::move(map);
    fail("Het vergelijken met de basis is in deze versie nog niet beschikbaar");
    return true;
  }
  if (phase_is("analysing")) {
    last_snapshot = std::move(map);
    fail("De meetanalyse is in deze versie nog niet beschikbaar");
    return true;
  }
  return false;
}

void Runtime::timers() {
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
    noise = *floor;
    frames.clear();
    message = "Stilte gemeten. Kies START METEN voor de eerste speler.";
    phase("announce", std::nullopt);
  } else if (phase_is("get_ready")) {
    message = "BEGIN NU: speel 10 seconden je referentiestuk op normaal podiumvolume.";
    const auto started = begin_meter("measuring", 10'000);
    if (!started.ok()) fail(started.error());
  } else if (phase_is("measuring")) {
    meter.reset();
    message = "Stop met spelen. De meting wordt gecontroleerd.";
    phase("analysing", std::nullopt);
    const auto started = read_task(false);
    if (!started.ok()) fail(started.error());
  }
}

}  // namespace korvala_core::soundcheck
