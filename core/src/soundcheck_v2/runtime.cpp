// Opening the advice round's runtime (its settings and an interrupted round), starting a round,
// and the round's phase change, store, pause, step end, workers and window judgement.
#include <korvala_core/soundcheck_v2/runtime.hpp>

#include <limits>

#include <korvala_core/scenes/durable.hpp>
#include <korvala_core/soundcheck_v2/settings_file.hpp>
#include <veltra_support/random.hpp>

namespace korvala_core::soundcheck_v2 {

using veltra_support::Status;

namespace {

constexpr const char* kHidden =
    "App niet zichtbaar. De adviesmeting is gepauzeerd; hervat om opnieuw te meten. Geen instellingen gewijzigd.";

std::uint64_t unix_ms(const veltra_support::Clock& clock) {
  const auto ms = clock.unix_ms();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Stays at the maximum instead of wrapping to 0, so a revision never goes down.
std::uint64_t grown(std::uint64_t rev) { return rev == std::numeric_limits<std::uint64_t>::max() ? rev : rev + 1; }

bool finished(std::string_view phase) { return phase == "done" || phase == "aborted"; }

}  // namespace

// Builds the runtime from what is on disk. An interrupted round comes back as paused whatever
// phase it was in, because its workers and frames are gone; no mixer is contacted here.
Runtime Runtime::open(const std::filesystem::path& folder, std::shared_ptr<veltra_support::Clock> clock) {
  Runtime r;
  r.dir = folder;
  r.clock = std::move(clock);
  r.phase_started = r.clock->steady_now();
  r.visible_at = r.phase_started;
  r.noise.fill(-120.0);
  r.levels.fill(-120.0);
  LoadedConfig loaded = load_settings(folder);
  r.config = std::move(loaded.config);
  if (loaded.message) {
    r.message = std::move(*loaded.message);
    // Keeps start() from running on the fallback settings until configure() has stored new ones.
    r.blocked = true;
  }
  if (auto stored = load_run(folder)) {
    stored->phase = "paused";
    stored->rev = grown(stored->rev);
    r.run = std::move(stored);
    r.message = kInterrupted;
  }
  return r;
}

// Paused and summary count as active too, so they also block a new start and a change of settings.
bool Runtime::active() const { return run && !finished(run->phase); }

// The phases that move on by themselves, which are the ones that hiding the app must pause.
bool Runtime::running_phase() const {
  if (!run) return false;
  const std::string& p = run->phase;
  return p == "preparing" || p == "silence" || p == "announce" || p == "reading" || p == "get_ready" ||
         p == "measuring" || p == "analysing";
}

// All refusals come before the first change, so a rejected start leaves the finished round and its
// message as they were.
Status Runtime::start(osc::Endpoint address, std::string profile, bool virtual_trim, bool stagebox, bool foh,
                      ModelPermit permit) {
  if (active()) return veltra_support::fail("Stop eerst de actieve V2-ronde");
  if (blocked) return veltra_support::fail(message);
  VELTRA_TRY(config.settings.validate());
  VELTRA_TRY(validate_steps(config.steps));
  if (!config.settings.profiles.contains(profile)) return veltra_support::fail("Kies een doelprofiel");

  drop_workers();
  mixer = address;
  ended_at.reset();
  visible = true;
  visible_at = clock->steady_now();
  window = 0;
  Run fresh;
  fresh.id = veltra_support::uuid_v4();
  // Seeded with the wall clock, so the revisions of a new round do not begin at zero again.
  fresh.rev = unix_ms(*clock);
  fresh.profile = std::move(profile);
  fresh.virtual_trim = virtual_trim;
  fresh.stagebox = stagebox;
  fresh.foh = foh;
  fresh.permit = std::move(permit);
  fresh.phase = "preparing";
  // The round works on its own copy, which grouping later rewrites without touching the stored
  // layout.
  fresh.config = config;
  run = std::move(fresh);
  message = "Adviesmodus: mixer uitlezen en een veiligheidskopie maken. De mixerinstellingen blijven ongewijzigd.";
  phase("preparing");
  return read_task(true);
}

// Changes, numbers and stores the phase, then restarts its timer. The requested phase is not
// guaranteed: a failed store leaves the round paused, so callers that go on to start work must
// check run->phase first.
void Runtime::phase(std::string_view name) {
  if (run) {
    run->phase = std::string(name);
    run->rev = grown(run->rev);
    persist();
  }
  phase_started = clock->steady_now();
}

void Runtime::persist() {
  if (!run) return;
  auto text = run_text(*run);
  Status stored = text.ok() ? scenes::durable(dir / kRunFile, *text) : Status(veltra_support::fail(text.error()));
  if (stored.ok()) return;
  meter.reset();
  task.reset();
  message = "V2-opslag mislukt: " + stored.error();
  blocked = true;
  // Set directly, since going through phase() would store again and, with the disk still failing,
  // recurse without end.
  run->phase = "paused";
}

void Runtime::drop_workers() {
  meter.reset();
  task.reset();
  frames.clear();
  last_frame_at.reset();
}

// Pauses the round with a reason and keeps the index, so that resume can repeat the step. The
// message is set before phase(), which lets a storage error replace it.
void Runtime::fail(std::string text) {
  message = std::move(text);
  meter.reset();
  task.reset();
  last_frame_at.reset();
  phase("paused");
}

void Runtime::advance() {
  meter.reset();
  task.reset();
  frames.clear();
  if (!run) return;
  // With two steps, index 0 becomes 1 and the second step is announced; 1 becomes 2, equal to the
  // count, and the summary follows.
  ++run->index;
  if (run->index < run->config.steps.size()) {
    phase("announce");
    return;
  }
  message = "Adviesronde klaar. Doelen en voorstellen staan hieronder; gains, trims en startmixen zijn niet toegepast.";
  phase("summary");
}

// Success means only that the task was set up; errors of the read itself, or of creating its
// thread, reach take_read() later.
Status Runtime::read_task(bool backup) {
  if (!mixer) return veltra_support::fail("Verbind met dezelfde mixer");
  if (!run) return veltra_support::fail("Geen V2-ronde");
  // Assigning drops the older task, which raises its stop flag.
  task = start_read(*mixer, run->config.steps, run->virtual_trim, run->stagebox, backup, clock);
  return {};
}

void Runtime::foreground(bool shown) {
  visible = shown;
  if (shown) {
    visible_at = clock->steady_now();
    return;
  }
  if (running_phase()) fail(kHidden);
}

// Stores the phase before opening the meter, so a failed store never leaves a meter running. A
// failure to start the meter is returned, and the callers pause the round with it.
Status Runtime::begin_meter(std::string_view name) {
  if (!mixer) return veltra_support::fail("Mixer niet verbonden");
  meter.reset();
  frames.clear();
  last_frame_at.reset();
  phase(name);
  if (!run || run->phase != name) return veltra_support::fail(message);
  VELTRA_ASSIGN(auto worker, soundcheck_meter::FullMeterWorker::start(*mixer, clock));
  meter.emplace(std::move(worker));
  // The timer is set again because storing and starting take time that must not count as measuring
  // time.
  phase_started = clock->steady_now();
  return {};
}

// Returns true only when the same step goes on to its next window. It expects an active round
// whose index is within the steps; at() throws otherwise.
bool Runtime::evaluate_window(std::uint64_t start_ms, std::uint64_t end_ms) {
  Run& r = *run;
  std::vector<Frame> taken;
  taken.reserve(frames.size());
  for (const auto& frame : frames) taken.push_back(Frame{frame.levels_db, frame.elapsed_ms});
  const WindowInput input{.frames = taken,
                          .noise = &noise,
                          .step_index = r.index,
                          .step = &r.config.steps.at(r.index),
                          .settings = &r.config.settings,
                          .profile = r.profile,
                          .mode = r.virtual_trim ? TrimMode::kVirtualTrim : TrimMode::kAdvice,
                          .permit = &r.permit,
                          .snapshot = r.snapshot ? &*r.snapshot : nullptr,
                          .start_ms = start_ms,
                          .end_ms = end_ms};
  Judgement judgement = judge_window(input);
  if (judgement.advice) {
    // Advice and results are recorded before the switch, so whichever branch follows writes them
    // to disk along with the phase or message change.
    r.advice.push_back(std::move(*judgement.advice));
    for (auto& [channel, result] : judgement.results) r.results.insert_or_assign(channel, std::move(result));
  }
  switch (judgement.next) {
    case Next::kStore:
      message = std::move(judgement.message);
      persist();
      // A failed store has paused the round.
      return r.phase == "measuring";
    case Next::kAdvance:
      message = std::move(judgement.message);
      advance();
      return false;
    case Next::kPause:
      fail(std::move(judgement.message));
      return false;
  }
  return false;
}

Status Runtime::configure(Config next) {
  if (active()) return veltra_support::fail("Stop eerst de actieve soundcheck");
  VELTRA_TRY(next.settings.validate());
  // An empty layout may be saved, while start() puts the steps through validation in any case.
  if (!next.steps.empty()) VELTRA_TRY(validate_steps(next.steps));
  // Written to disk first: if that fails, the settings in memory and the block stay as they were.
  VELTRA_TRY(store_settings(dir, next));
  config = std::move(next);
  blocked = false;
  message = "Doelen en indeling opgeslagen; geen mixerinstellingen gewijzigd";
  return {};
}

bool Runtime::model_permitted(std::string_view model, std::string_view firmware) const {
  // Without a round the facts are empty, and the answer is always no.
  if (!run) return soundcheck_v2::model_permitted(std::nullopt, model, firmware);
  const RoundFacts facts{run->phase, run->snapshot ? &*run->snapshot : nullptr, &run->permit};
  return soundcheck_v2::model_permitted(facts, model, firmware);
}

}  // namespace korvala_core::soundcheck_v2
