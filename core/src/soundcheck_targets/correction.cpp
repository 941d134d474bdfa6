// The correction rule: one step's readings against the effective target, answered on the
// half-dB grid within the peak ceiling, the step limit and the setting's range.
#include <korvala_core/soundcheck_targets/settings.hpp>

#include <algorithm>
#include <array>
#include <cmath>

namespace korvala_core::soundcheck_targets {
namespace {

// Indexed by the value of State, and the codec casts a position back to State, so the order here
// must follow the enum.
constexpr std::array<std::string_view, 7> kStateNames = {"ok",   "proposal", "retry",    "noise",
                                                         "dead", "skipped",  "uncertain"};

double round_half(double x) { return std::round(x * 2.0) / 2.0; }
// Rounds towards minus infinity, so -3.2 becomes -3.5. For an upper limit this is what keeps a
// grid value from going over it; ceil_half does the same for a lower limit.
double floor_half(double x) { return std::floor(x * 2.0) / 2.0; }
double ceil_half(double x) { return std::ceil(x * 2.0) / 2.0; }
double clamp(double x, double low, double high) { return x < low ? low : (x > high ? high : x); }

// Works on a copy of the decision made so far, so an early end still carries the target, the
// ceiling and the unchanged setting.
Decision ends(Decision decision, State state, std::string reason) {
  decision.state = state;
  decision.reason = std::move(reason);
  return decision;
}

}  // namespace

std::string_view name(State state) { return kStateNames[static_cast<std::size_t>(state)]; }

// Runs through its checks in a fixed order and the first that applies decides the state. The input
// is tested first, then the presence of signal, its stability, its noise and the balance of a
// pair, because the arithmetic below makes sense only for readings that pass all of these. Until a
// proposal is reached, setting_db stays at current_db.
Decision correction(const Settings& settings, std::span<const Reading> readings, const Target& target,
                    double current_db, Control control, Need need) {
  Decision d;
  d.setting_db = current_db;
  d.target_db = target.level_db;
  d.peak_ceiling_db = target.peak_db;
  const char* const kInvalid = "Onvolledige of ongeldige meting; geen correctie";
  if (!settings.validate().ok()) return ends(d, State::kUncertain, kInvalid);
  if (!std::isfinite(current_db) || !std::isfinite(target.peak_db) || !std::isfinite(target.tolerance_db) ||
      readings.empty()) {
    return ends(d, State::kUncertain, kInvalid);
  }
  for (const Reading& r : readings) {
    if (!std::isfinite(r.level_db) || !std::isfinite(r.peak_db) || !std::isfinite(r.noise_db) || !r.complete) {
      return ends(d, State::kUncertain, kInvalid);
    }
  }
  const auto with_signal = std::count_if(readings.begin(), readings.end(), [](const Reading& r) { return r.signal; });
  if (with_signal == 0) {
    return need == Need::kOptional ? ends(d, State::kSkipped, "Optionele ingang zonder signaal overgeslagen")
                                   : ends(d, State::kDead, "Geen signaal; controleer de bron");
  }
  if (static_cast<std::size_t>(with_signal) != readings.size()) {
    return ends(d, State::kRetry, "Eén kant van het paar heeft geen signaal");
  }
  if (std::any_of(readings.begin(), readings.end(), [](const Reading& r) { return !r.stable; })) {
    return ends(d, State::kRetry, "Speel gelijkmatig; meet opnieuw");
  }
  if (std::any_of(readings.begin(), readings.end(), [](const Reading& r) { return r.noise_db > -50.0; })) {
    return ends(d, State::kNoise, "Ruisvloer te hoog; controleer bron en kabel");
  }
  const auto [lowest, highest] = std::minmax_element(
      readings.begin(), readings.end(), [](const Reading& a, const Reading& b) { return a.level_db < b.level_db; });
  // A single reading is both lowest and highest, so this test affects pairs only.
  if (highest->level_db - lowest->level_db > 2.0) {
    return ends(d, State::kRetry, "L/R verschillen meer dan 2 dB; handmatig controleren");
  }

  double sum = 0.0;
  double max_peak = -120.0;
  bool weak = false;
  // The step is based on the average level but on the highest peak, since one setting serves all
  // readings and the louder side must stay under the ceiling too. One weak reading makes the whole
  // step weak.
  for (const Reading& r : readings) {
    sum += r.level_db;
    max_peak = std::max(max_peak, r.peak_db);
    weak = weak || r.level_db < r.noise_db + 20.0;
  }
  const double measured = sum / static_cast<double>(readings.size());
  d.measured_db = measured;
  if (max_peak <= target.peak_db && std::fabs(measured - target.level_db) <= target.tolerance_db) {
    return ends(d, State::kOk, "Gemeten binnen doel en piekplafond");
  }

  const double needed = target.level_db - measured;
  const bool clipping = max_peak >= -1.0;
  // A weak signal asks for a 12 dB raise instead of the computed difference; headroom and
  // max_step_db still cut it down. Clipping comes second and so overrides weak with a 10 dB
  // reduction.
  double desired = weak ? 12.0 : round_half(needed);
  if (clipping) desired = -10.0;
  const double headroom = target.peak_db - max_peak;
  // With target -20, measured -26.3, ceiling -8 and highest peak -12, desired is 6.5 but headroom
  // is 4, so with max_step_db 6 the step becomes 4. A peak above the ceiling makes headroom
  // negative and forces a step down, even where the level asks for more.
  const double step = clamp(std::min(desired, floor_half(headroom)), -settings.max_step_db, settings.max_step_db);

  const double range_low = control == Control::kGain ? -12.0 : -18.0;
  const double range_high = control == Control::kGain ? 60.0 : 18.0;
  if (current_db < range_low || current_db > range_high) {
    return ends(d, State::kUncertain, "Huidige gain/trim valt buiten de grenzen");
  }
  // The bounds are rounded inwards onto the half-dB grid so that the final rounding cannot break a
  // limit. From 10.2 with max_step_db 6 and headroom 4 they are 4.5 and 14.0; the wish of 14.2
  // becomes 14.0 and the change 3.8.
  const double low = ceil_half(std::max(current_db - settings.max_step_db, range_low));
  const double high = floor_half(std::min({current_db + settings.max_step_db, range_high, current_db + headroom}));
  // This happens when the peak is further over the ceiling than one step may lower it: headroom
  // -15 with max_step_db 12 puts high below low.
  if (low > high) return ends(d, State::kRetry, "Geen veilige halve-dB-stap binnen piekplafond en correctiegrens");
  const double next = clamp(round_half(clamp(current_db + step, range_low, range_high)), low, high);
  const double change = next - current_db;
  if (std::fabs(change) < 0.25) return ends(d, State::kRetry, "Gain/trim bereikt de grens; handmatig controleren");

  d.correction_db = change;
  d.setting_db = next;
  if (clipping) return ends(d, State::kProposal, "Clippen: verlagen en opnieuw meten");
  if (weak) return ends(d, State::kProposal, "Zwak actief signaal: verhogen en opnieuw meten");
  // Rounding to the grid shortens the wish by at most 0.25 dB, so a shortfall beyond 0.26 means
  // that the step was cut. In the example above, 6.3 - 0.26 = 6.04 is more than 4.
  if (needed - 0.26 > step) return ends(d, State::kProposal, "Piekplafond begrenst de correctie");
  return ends(d, State::kProposal, "Naar het vaste doelniveau");
}

}  // namespace korvala_core::soundcheck_targets

namespace veltra_support::record {

using korvala_core::soundcheck_targets::State;

Status Codec<State>::read(const Node& node, State& out) {
  if (node.kind != Node::Kind::kString) return type_error(node, "a decision state");
  for (std::size_t i = 0; i < korvala_core::soundcheck_targets::kStateNames.size(); ++i) {
    if (korvala_core::soundcheck_targets::kStateNames[i] == node.text) {
      out = static_cast<State>(i);
      return {};
    }
  }
  return fail(at("unknown variant `" + node.text + "`", node.position));
}

nlohmann::ordered_json Codec<State>::write(State state) {
  return std::string(korvala_core::soundcheck_targets::name(state));
}

}  // namespace veltra_support::record
