// The judgement of one measuring window: advice against the round's targets when the model
// permit covers the snapshot, else readings only.
#include <korvala_core/soundcheck_v2/window.hpp>

#include <algorithm>
#include <vector>

#include <veltra_support/numbers.hpp>
#include <veltra_support/record.hpp>
#include <veltra_support/text.hpp>

namespace korvala_core::soundcheck_v2 {
namespace {

using soundcheck_targets::Decision;
using soundcheck_targets::Reading;
using soundcheck_targets::State;

constexpr std::size_t kResultChars = 96;
// A channel must be loud in more than this many frames, so 21 is the lowest count that reports it.
constexpr int kCrosstalkFrames = 20;

// Leaves advice and results as a new Judgement has them, so the callers can return it from the
// middle of their work without cleaning up.
Judgement pause(std::string message) {
  Judgement judgement;
  judgement.next = Next::kPause;
  judgement.message = std::move(message);
  return judgement;
}

nlohmann::json window_ms(const WindowInput& input) { return nlohmann::json::array({input.start_ms, input.end_ms}); }

// The channels of a step share one state and one text; the text is cut to 96 characters here,
// while judgement.message keeps its full length.
void set_results(Judgement& judgement, const Step& step, std::string_view state, std::string_view text) {
  for (const std::uint8_t channel : step.channels) {
    judgement.results[std::to_string(channel)] =
        nlohmann::json{{"state", state}, {"text", veltra_support::truncate_chars(text, kResultChars)}};
  }
}

bool in_step(const Step& step, std::uint8_t channel) {
  return std::find(step.channels.begin(), step.channels.end(), channel) != step.channels.end();
}

// The first channel outside the step that plays loudly along with it.
std::optional<std::uint8_t> crosstalk(const WindowInput& input, double measured_db) {
  for (std::uint8_t channel = 17; channel <= kMeterChannels; ++channel) {
    if (in_step(*input.step, channel)) continue;
    const std::size_t i = channel - 1u;
    // A frame is loud when it is over 30 dB above the channel's own noise and over 6 dB above the
    // measured source. With noise at -70 and a source at -20, the limits are -40 and -14, so -14
    // decides.
    const double floor_db = (*input.noise)[i] + 30.0;
    int loud = 0;
    for (const Frame& frame : input.frames) {
      // Both ends of the window count as inside.
      if (frame.elapsed_ms < input.start_ms || frame.elapsed_ms > input.end_ms) continue;
      const double level = frame.levels_db[i];
      if (level > floor_db && level > measured_db + 6.0) ++loud;
    }
    if (loud > kCrosstalkFrames) return channel;
  }
  return std::nullopt;
}

std::string advice_text(const Decision& decision) {
  if (decision.state != State::kProposal) return decision.reason;
  const std::string correction = veltra_support::fixed_text(decision.correction_db, 1);
  // The plus sign is added by hand for a positive correction; a negative one brings its own minus.
  return "Advies " + (decision.correction_db > 0.0 ? "+" + correction : correction) + " dB; gemeten " +
         veltra_support::fixed_text(decision.measured_db, 1) + ", doel " +
         veltra_support::fixed_text(decision.target_db, 1) + " dBFS. NIET toegepast.";
}

// First gathers a reading and a control for each channel, then computes a correction for each
// distinct control, then looks for crosstalk. A failure on the way returns a pause, so no partial
// advice gets out.
Judgement advise(const WindowInput& input) {
  const Step& step = *input.step;
  std::vector<Reading> readings;
  std::optional<soundcheck_targets::Target> target;
  // Keyed by address, so two channels behind the same control give one correction entry, and the
  // entries come out in address order.
  std::map<std::string, ChannelSetting> controls;
  for (const std::uint8_t channel : step.channels) {
    auto goal = input.settings->effective_target(input.profile, channel, step.kind);
    if (!goal.ok()) return pause(goal.error());
    readings.push_back(measure(input.frames, channel, goal->kind, input.start_ms, input.end_ms,
                               (*input.noise)[channel - 1u]));
    // The correction takes one target together with all readings of the step, so channels with
    // different targets cannot be judged in one go.
    if (target && !(*target == goal->target)) {
      return pause("Een gedeelde ingang/stereopaar heeft verschillende doelen. Kies één doel.");
    }
    target = goal->target;
    auto control = setting(*input.snapshot, channel, input.mode);
    if (!control.ok()) return pause(control.error());
    controls.insert_or_assign(control->control_address, *control);
  }

  Decision decision;
  nlohmann::json entries = nlohmann::json::array();
  // Each control is judged with the same readings and target. After the loop, decision holds the
  // result for the last address, which supplies the message, the state and the measured level used
  // below. A step without channels skips the loop, so the empty target is not dereferenced.
  for (const auto& [address, control] : controls) {
    decision = soundcheck_targets::correction(
        *input.settings, readings, *target, control.value_db,
        control.is_headamp ? soundcheck_targets::Control::kGain : soundcheck_targets::Control::kTrim,
        step.optional ? soundcheck_targets::Need::kOptional : soundcheck_targets::Need::kRequired);
    entries.push_back({{"after_db", decision.setting_db},
                       {"before_db", control.value_db},
                       {"correction_db", decision.correction_db},
                       {"path", address}});
  }
  // Comes after the corrections because it needs the measured level as its reference; a loud
  // neighbour discards the advice already computed.
  if (const auto loud = crosstalk(input, decision.measured_db)) {
    return pause("Ook kanaal " + std::to_string(*loud) + " speelt sterk mee; meet opnieuw met alleen de aangegeven bron.");
  }

  Judgement judgement;
  judgement.message = advice_text(decision);
  judgement.advice = nlohmann::json{{"applied", false},
                                    {"controls", std::move(entries)},
                                    {"decision", veltra_support::record::write_value(decision)},
                                    {"step", input.step_index},
                                    {"window_ms", window_ms(input)}};
  set_results(judgement, step, soundcheck_targets::name(decision.state), judgement.message);
  // A good level and a proposal are both stored, a skipped step moves on, and the remaining states
  // wait for the operator.
  switch (decision.state) {
    case State::kOk:
    case State::kProposal: judgement.next = Next::kStore; break;
    case State::kSkipped: judgement.next = Next::kAdvance; break;
    default: judgement.next = Next::kPause; break;
  }
  return judgement;
}

// Reads with the step's own kind rather than the kind from the settings, and looks up no targets
// or controls, so its controls list stays empty.
Judgement measure_only(const WindowInput& input) {
  const Step& step = *input.step;
  std::vector<Reading> readings;
  for (const std::uint8_t channel : step.channels) {
    readings.push_back(
        measure(input.frames, channel, step.kind, input.start_ms, input.end_ms, (*input.noise)[channel - 1u]));
  }
  if (std::any_of(readings.begin(), readings.end(), [](const Reading& r) { return !r.complete; })) {
    return pause("Onvolledige meting; alleen tonen, geen advies.");
  }
  const bool none = std::none_of(readings.begin(), readings.end(), [](const Reading& r) { return r.signal; });
  const bool all = std::all_of(readings.begin(), readings.end(), [](const Reading& r) { return r.signal; });
  // For a pair with one silent channel the state is "dead", even when the step is optional;
  // "skipped" needs an optional step with no signal at all. Signal on every channel gives
  // "uncertain", since no target was applied.
  const std::string_view state = none && step.optional ? "skipped" : all ? "uncertain" : "dead";

  Judgement judgement;
  judgement.message = kMeasureOnlyMessage;
  nlohmann::json written = nlohmann::json::array();
  for (const Reading& reading : readings) written.push_back(veltra_support::record::write_value(reading));
  judgement.advice = nlohmann::json{{"applied", false},
                                    {"controls", nlohmann::json::array()},
                                    {"model_permitted", false},
                                    {"readings", std::move(written)},
                                    {"step", input.step_index},
                                    {"window_ms", window_ms(input)}};
  set_results(judgement, step, state, kMeasureOnlyResult);
  judgement.next = state == "uncertain" ? Next::kStore : state == "skipped" ? Next::kAdvance : Next::kPause;
  return judgement;
}

}  // namespace

Judgement judge_window(const WindowInput& input) {
  return covered(*input.permit, input.snapshot) ? advise(input) : measure_only(input);
}

}  // namespace korvala_core::soundcheck_v2
