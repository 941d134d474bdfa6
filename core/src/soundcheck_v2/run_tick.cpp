// The advice round's periodic step (every 100 ms under the core lock: visibility, meter
// frames, the read worker's one message, the phase timers) and the beheer's round commands.
// Nothing here waits.
#include <korvala_core/soundcheck_v2/runtime.hpp>

#include <korvala_core/soundcheck_stats/stats.hpp>

namespace korvala_core::soundcheck_v2 {
namespace {

// Bounds the work of one tick, since the drain runs under the lock; frames left over wait for the
// next tick.
constexpr std::size_t kFramesPerTick = 1000;
constexpr std::size_t kFramesKept = 400;
constexpr auto kPageSilence = std::chrono::seconds(2);
// Edges of the three measuring windows in milliseconds: window 0 runs from 0 to 3000, window 1
// from 3000 to 6000 and window 2 from 6000 to 15000.
constexpr std::array<std::uint64_t, 4> kWindowBounds = {0, 3'000, 6'000, 15'000};

// Zero and negative durations become 0, which keeps a negative count from turning into a huge
// unsigned number.
std::uint64_t whole_ms(std::chrono::nanoseconds d) {
  return d.count() <= 0 ? 0
                        : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

void Runtime::tick(scenes::Catalog& catalog) {
  if (!run || run->phase == "done" || run->phase == "aborted") return;
  // The page's silence counts only while no native visibility is known and the meter is running.
  const bool page_silent = !native_visible && meter && clock->steady_now() - visible_at > kPageSilence;
  // Pausing goes through foreground(), which fails the round only in a running phase, so repeated
  // hidden ticks do not store a paused round again. It also clears visible, which then holds the
  // round back until foreground(true), resume or a new start.
  if ((native_visible && !*native_visible) || !visible || page_silent) {
    foreground(false);
    return;
  }
  if (meter) {
    for (std::size_t n = 0; n < kFramesPerTick; ++n) {
      auto frame = meter->try_take();
      if (!frame) break;
      levels = frame->levels_db;
      last_frame_at = frame->received_at;
      frames.push_back(*frame);
      // Drops the oldest frame, so the deque keeps the latest 400.
      if (frames.size() > kFramesKept) frames.pop_front();
    }
  }
  // A tick that handled the worker's outcome leaves the timers for the next tick; a pending read
  // does not hold them up.
  if (take_read(catalog)) return;
  timers();
}

// Returns true when the worker's outcome was consumed, whether it moved the round on or paused it,
// and false when there was nothing to handle yet.
bool Runtime::take_read(scenes::Catalog& catalog) {
  if (!task) return false;
  switch (task->state()) {
    case Task::State::kPending:
      return false;
    case Task::State::kEnded:
      task.reset();
      fail("V2-leesworker gestopt");
      return true;
    case Task::State::kReady:
      break;
  }
  auto taken = task->take();
  // An emptied slot reads as kEnded, so keeping the task would make the next tick fail the round
  // as if the worker had died.
  task.reset();
  if (!taken.ok()) {
    fail(taken.error());
    return true;
  }
  ReadResult& result = *taken;
  // Each later read is held against the round's snapshot, also after a resume. The very first read
  // has nothing to compare with.
  if (run->snapshot && !selected_equal(*run->snapshot, result.snapshot, run->config.steps)) {
    fail("Instelling, 48V, patch of REC/PLAY is extern veranderd. Start een nieuwe ronde na controle.");
    return true;
  }
  if (result.backup) {
    // The backup must be in the catalog before the round refers to it; the round itself keeps only
    // the id and the hash.
    const auto inserted = catalog.insert(*result.backup, true, 0);
    if (!inserted.ok()) {
      fail(inserted.error());
      return true;
    }
    run->backup = nlohmann::json{{"id", result.backup->id}, {"sha256", result.backup->sha256}};
  }
  if (run->phase == "preparing") {
    // Grouping needs the snapshot, because it depends on which channels share a control. It
    // replaces the steps in the round only, not the stored configuration.
    auto grouped = group_steps(run->config.steps, result.snapshot,
                               run->virtual_trim ? TrimMode::kVirtualTrim : TrimMode::kAdvice);
    if (!grouped.ok()) {
      fail(grouped.error());
      return true;
    }
    run->config.steps = std::move(grouped).value();
    run->snapshot = std::move(result.snapshot);
    message = "Iedereen vijf seconden stil. Alleen meten; zet je IEM-ontvanger zelf zachter.";
    const auto started = begin_meter("silence");
    if (!started.ok()) fail(started.error());
  } else if (run->phase == "reading") {
    run->snapshot = std::move(result.snapshot);
    phase("get_ready");
  } else if (run->phase == "analysing") {
    // The comparison above was the purpose of this read: the settings still match after measuring,
    // so the step can end. The snapshot is left as it was.
    advance();
  }
  return true;
}

void Runtime::timers() {
  if (!run) return;
  const std::uint64_t elapsed_ms = whole_ms(clock->steady_now() - phase_started);
  // A reference to the live phase, so it changes as soon as a branch calls phase(); code after
  // such a call looks at run->phase again.
  const std::string& p = run->phase;
  if (p == "silence" && elapsed_ms >= 5'000) {
    meter.reset();
    // Needs at least 75 frames, the last at 4750 ms or later, so 80 frames ending at 4000 ms fail.
    // The count goes first and keeps back() off an empty deque.
    if (frames.size() < 75 || frames.back().elapsed_ms < 4'750) {
      fail("Stiltemeting onvolledig");
      return;
    }
    std::vector<Frame> taken;
    for (const auto& frame : frames) taken.push_back(Frame{frame.levels_db, frame.elapsed_ms});
    noise = noise_floors(taken);
    frames.clear();
    phase("announce");
  } else if (p == "announce" && elapsed_ms >= 3'000) {
    window = 0;
    message = "Speel alleen de aangegeven ingang; blijf spelen tot de stap klaar is. Adviesmodus wijzigt niets.";
    phase("reading");
    // Storing the phase can fail and leave the round paused, in which case no read may start.
    if (run->phase != "reading") return;
    const auto started = read_task(false);
    if (!started.ok()) fail(started.error());
  } else if (p == "get_ready" && elapsed_ms >= 3'000) {
    const auto started = begin_meter("measuring");
    // The window <= 2 test keeps window + 1 inside the four bounds. With window 1 the branch waits
    // for 6000 ms and judges 3000 to 6000.
    if (!started.ok()) fail(started.error());
  } else if (p == "measuring" && window <= 2 && elapsed_ms >= kWindowBounds[window + 1]) {
    // False means that the judgement has already ended the step or paused the round, so the window
    // counter must stay untouched.
    if (!evaluate_window(kWindowBounds[window], kWindowBounds[window + 1])) return;
    ++window;
    if (window < 3) return;
    meter.reset();
    phase("analysing");
    if (run->phase != "analysing") return;
    const auto started = read_task(false);
    if (!started.ok()) fail(started.error());
  }
}

veltra_support::Status Runtime::command(std::string_view verb, const nlohmann::json& body,
                                        std::optional<osc::Endpoint> current) {
  if (!active()) return veltra_support::fail("Geen actieve V2-ronde");
  if (verb == "pause") {
    if (run->phase == "paused") return {};
    drop_workers();
    message = "Door beheer gepauzeerd. Hervat de adviesmeting om opnieuw te meten. Geen instellingen gewijzigd.";
    phase("paused");
    return {};
  }
  if (verb == "resume") {
    if (run->phase != "paused") return veltra_support::fail("Geen gepauzeerde V2-ronde");
    if (!current) return veltra_support::fail("Verbind opnieuw met dezelfde mixer");
    // After a restart no mixer is remembered, so the given endpoint is accepted; a snapshot held
    // by the round is still compared with the next read.
    if (mixer && !(*mixer == *current)) return veltra_support::fail("Mixer veranderde; start een nieuwe ronde");
    mixer = current;
    visible = true;
    visible_at = clock->steady_now();
    if (run->index >= run->config.steps.size()) {
      phase("summary");
      return {};
    }
    // Resuming starts over from the read and the silence measurement, but keeps the index, so the
    // interrupted step is measured again from its first window.
    phase("preparing");
    if (run->phase != "preparing") return {};
    return read_task(false);
  }
  if (verb == "skip") {
    if (run->phase != "paused" && run->phase != "announce") return veltra_support::fail("Pauzeer eerst de meetstap");
    if (run->index >= run->config.steps.size()) return veltra_support::fail("Geen meetstap meer om over te slaan");
    // Marks every channel of the step, and must run before advance() moves the index on.
    for (const std::uint8_t channel : run->config.steps[run->index].channels) {
      run->results.insert_or_assign(std::to_string(channel),
                                    nlohmann::json{{"state", "skipped"}, {"text", "Bewust overgeslagen"}});
    }
    advance();
    return {};
  }
  if (verb == "stop") {
    meter.reset();
    task.reset();
    last_frame_at.reset();
    message = "V2 gestopt. Geen mixerinstellingen gewijzigd.";
    phase("aborted");
    // The end time is set only if the phase held; a failed store has turned it into paused, and
    // the round is then still active.
    if (run->phase == "aborted") ended_at = clock->steady_now();
    return {};
  }
  if (verb == "finish") {
    // Only a JSON true confirms; a missing key, the number 1 or the text "true" does not.
    const bool confirmed = body.is_object() && body.contains("confirm") && body.at("confirm").is_boolean() &&
                           body.at("confirm").get<bool>();
    if (!confirmed || run->phase != "summary") return veltra_support::fail("Bevestig afronden van het overzicht");
    phase("done");
    if (run->phase == "done") ended_at = clock->steady_now();
    return {};
  }
  return veltra_support::fail("Onbekende V2-bediening");
}

}  // namespace korvala_core::soundcheck_v2
