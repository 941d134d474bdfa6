// The analysis of a measured step: channel measurements, their failures and the judgement of a
// basis run's levels; check runs hand the measurements to the check judgement.
#include <korvala_core/soundcheck_analysis/analysis.hpp>

#include <vector>

#include <korvala_core/soundcheck_judge/judge.hpp>
#include <veltra_support/record.hpp>

namespace korvala_core::soundcheck_analysis {
namespace {

using soundcheck_judge::Measured;
using soundcheck_stats::AnalysisError;

constexpr double kLoudPeakDb = -3.0;
constexpr double kSoftLevelDb = -45.0;

std::optional<bool> phantom_of(const soundcheck_map::Snapshot* snapshot, std::uint8_t channel) {
  if (snapshot == nullptr) return std::nullopt;
  const auto it = snapshot->channels.find(channel);
  return it == snapshot->channels.end() ? std::nullopt : it->second.phantom;
}

std::string phantom_text(std::optional<bool> phantom) {
  if (!phantom) return "niet beschikbaar";
  return *phantom ? "aan" : "uit";
}

nlohmann::json phantom_value(std::optional<bool> phantom) {
  return phantom ? nlohmann::json(*phantom) : nlohmann::json(nullptr);
}

const char* failure_state(AnalysisError::Cause cause) {
  switch (cause) {
    case AnalysisError::Cause::kInvalidChannel:
      return "retry";
    case AnalysisError::Cause::kIncomplete:
      return "meter_traffic";
    case AnalysisError::Cause::kInsufficient:
      break;
  }
  return "insufficient_signal";
}

const char* failure_text(AnalysisError::Cause cause, soundcheck_stats::Kind kind) {
  switch (cause) {
    case AnalysisError::Cause::kInvalidChannel:
      return "Ongeldig meetkanaal. Controleer de meetstap.";
    case AnalysisError::Cause::kIncomplete:
      return "Metergegevens onvolledig. Meet opnieuw; dit bewijst geen defecte ingang of verkeerde patch.";
    case AnalysisError::Cause::kInsufficient:
      break;
  }
  return kind == soundcheck_stats::Kind::kSlag
             ? "Te weinig duidelijke slagen boven de slagdrempel. Controleer de meetwaarden en meet opnieuw."
             : "Te kort boven de signaaldrempel. Controleer de meetwaarden en meet opnieuw.";
}

// A channel whose frames carry no usable measurement: its result says why, with the phantom
// power now and in the basis as a hint, and its earlier measurement no longer counts.
std::string failed_channel(soundcheck::Record& run, std::uint8_t channel, soundcheck_stats::Kind kind,
                           const AnalysisError& error, const std::optional<soundcheck::Basis>& active,
                           const std::optional<soundcheck_map::Snapshot>& step_snapshot) {
  const auto live = phantom_of(step_snapshot ? &*step_snapshot : nullptr, channel);
  const auto reference = phantom_of(active ? &active->snapshot : nullptr, channel);
  run.results[std::to_string(channel)] = nlohmann::json{
      {"state", failure_state(error.cause)},
      {"text", failure_text(error.cause, kind)},
      {"diagnostics", error.diagnostics ? veltra_support::record::write_value(*error.diagnostics) : nullptr},
      {"phantom", phantom_value(live)},
      {"reference_phantom", phantom_value(reference)}};
  run.measurements.erase(channel);
  return error.message() + ". 48V nu: " + phantom_text(live) + ", basis: " + phantom_text(reference) +
         " (alleen lezen).";
}

// Outside a check run the levels are judged on their own; only a step that is neither too loud
// nor too soft keeps its measurements (and, in a basis run, the input map it was measured with).
std::string level_judgement(soundcheck::Record& run, const std::vector<Measured>& measured,
                            const std::optional<soundcheck_map::Snapshot>& step_snapshot) {
  bool loud = false;
  bool soft = false;
  std::string remarks;
  for (const Measured& m : measured) {
    loud = loud || m.measurement.peak_db >= kLoudPeakDb;
    soft = soft || m.measurement.level_db < kSoftLevelDb;
    if (m.measurement.message.empty()) continue;
    if (!remarks.empty()) remarks += ". ";
    remarks += m.measurement.message;
  }
  std::string message = loud   ? "Signaal te sterk: verlaag de gain handmatig en meet opnieuw"
                        : soft ? "Erg zacht: controleer gain en bron, meet daarna opnieuw"
                               : "Referentiestuk gemeten. Controleer de uitkomst en ga verder.";
  if (!remarks.empty()) message += " " + remarks;

  const bool retry = loud || soft;
  for (const Measured& m : measured) {
    run.results[std::to_string(m.channel)] = nlohmann::json{{"state", retry ? "retry" : "ok"}, {"text", message}};
  }
  if (retry) return message;
  for (const Measured& m : measured) {
    run.measurements[m.channel] = m.measurement;
    if (run.mode != "basis" || !run.snapshot || !step_snapshot) continue;
    // The mixer read covers every input 17 to 32; a map without this channel has nothing to copy.
    const auto live = step_snapshot->channels.find(m.channel);
    if (live != step_snapshot->channels.end()) run.snapshot->channels[m.channel] = live->second;
  }
  return message;
}

}  // namespace

std::string analyse(soundcheck::Record& run, std::span<const soundcheck_stats::Frame> frames,
                    const std::array<double, soundcheck_stats::kChannels>& noise,
                    const std::optional<soundcheck::Basis>& active,
                    const std::optional<soundcheck_map::Snapshot>& step_snapshot) {
  if (run.index >= run.steps.size()) return "Geen meetstap op deze positie; niets beoordeeld";
  const soundcheck::Step step = run.steps[run.index];
  std::vector<Measured> measured;
  measured.reserve(step.channels.size());
  for (const std::uint8_t channel : step.channels) {
    auto measurement = soundcheck_stats::analyse(frames, channel, step.kind, noise);
    if (!measurement) return failed_channel(run, channel, step.kind, measurement.error(), active, step_snapshot);
    // The channel measurement marks halves of the window that disagree in level as uncertain.
    if (measurement->quality == "onzeker") return "Speelsterkte wisselde; meet opnieuw";
    measured.push_back({channel, std::move(*measurement)});
  }
  if (run.mode == "check") return soundcheck_judge::judge(run, step, measured, active, step_snapshot);
  return level_judgement(run, measured, step_snapshot);
}

}  // namespace korvala_core::soundcheck_analysis
