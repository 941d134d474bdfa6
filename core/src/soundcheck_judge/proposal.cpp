// The half-dB gain and trim proposal of one channel and the note that states it.
#include <korvala_core/soundcheck_judge/proposal.hpp>

#include <algorithm>
#include <cmath>

#include <veltra_support/numbers.hpp>

namespace korvala_core::soundcheck_judge {
namespace {

// Decides whether one channel's setting should move to bring its level back to the basis, and by
// how much. propose returns nothing when no change is needed or none is acceptable. deviation_note
// then words that result, so it must get the same ProposalInput that propose was given.
constexpr double kSameSettingDb = 0.25;  // smaller setting differences count as equal
constexpr double kMaxCorrectionDb = 6.0;
constexpr double kPeakCeilingDb = -3.0;  // a corrected peak stays at or below this
constexpr double kSafePeakDb = -1.0;
constexpr double kMaxFromBasisDb = 12.0;

const char* control_text(Control control) {
  return control == Control::kHeadampGain ? "headamp-gain (ook opname en kanalen 1–16)" : "trim";
}

}  // namespace

// The headamp gain when it was read, otherwise the trim.
double setting_db(const soundcheck_map::Channel& channel) { return channel.gain_db.value_or(channel.trim_db); }

Control control_of(const soundcheck_map::Channel& channel) {
  return channel.headamp ? Control::kHeadampGain : Control::kTrim;
}

std::string signed_db(double value) {
  const std::string digits = veltra_support::fixed_text(value, 1);
  // The sign comes from the value before rounding, so -0.04 gets no plus even though its digits
  // round to zero.
  return std::signbit(value) || std::isnan(value) ? digits : "+" + digits;
}

std::optional<Proposal> propose(const ProposalInput& in) {
  const double d = in.deviation_db;
  const double tol = in.tolerance_db;
  // Both conditions must hold: a level within tolerance still goes on when its peak reaches -1 dB.
  if (std::fabs(d) <= tol && in.peak_db < kSafePeakDb) return std::nullopt;

  const double ds = in.live_setting_db - in.basis_setting_db;
  const bool setting_moved = std::fabs(ds) >= kSameSettingDb;
  // With live 32, basis 30 and a deviation of +2.2, the 2 dB setting change explains the level
  // within a tolerance of 1.
  const bool explained_by_setting = std::fabs(d - ds) <= tol;

  // std::round takes ties away from zero, as the half-dB rounding of the deviation asks.
  const double base = std::round(-2.0 * d) / 2.0;
  // An explained deviation goes back by the exact setting difference, -2 in that case. Otherwise
  // the deviation is reversed in half dBs: +3.2 gives -3.0.
  double correction = setting_moved && explained_by_setting ? in.basis_setting_db - in.live_setting_db : base;
  // The peak limit comes after the clamp and so overrules it: at a peak of -4 dB, at most +1 dB is
  // left.
  correction = std::min(std::clamp(correction, -kMaxCorrectionDb, kMaxCorrectionDb), kPeakCeilingDb - in.peak_db);
  // Rounds downward, +1.3 to +1.0 and -1.3 to -1.5, so rounding can't push the peak back over the
  // ceiling.
  correction = std::floor(correction * 2.0) / 2.0;

  const bool headamp = in.control == Control::kHeadampGain;
  const double proposed =
      std::clamp(in.live_setting_db + correction, headamp ? -12.0 : -18.0, headamp ? 60.0 : 18.0);
  if (!(std::fabs(proposed - in.basis_setting_db) <= kMaxFromBasisDb)) return std::nullopt;
  // Checked after the range clamp, which can swallow the correction: a trim already at 18 stays
  // there and yields no proposal. The negated comparisons also reject NaN.
  if (!(std::fabs(proposed - in.live_setting_db) >= kSameSettingDb)) return std::nullopt;

  Proposal out;
  out.deviation_db = d;
  out.setting_db = proposed;
  // Taken from the clamped setting, so the advice states the change that remains.
  out.change_db = proposed - in.live_setting_db;
  if (!setting_moved) {
    out.reason = "Instelling = basis; controleer eerst micpositie en bronvolume";
  } else if (explained_by_setting) {
    out.reason = "Terug naar de basiswaarde";
  } else {
    out.reason = "Instelling wijkt af; controleer ook micpositie en bronvolume";
  }
  return out;
}

std::string deviation_note(const ProposalInput& in, const std::optional<Proposal>& proposal) {
  std::string note = "Afwijking " + signed_db(in.deviation_db) + " dB; ";
  if (proposal) {
    return note + "advies " + control_text(in.control) + " " + signed_db(proposal->change_db) + " dB naar " +
           veltra_support::fixed_text(proposal->setting_db, 1) + " dB. " + proposal->reason;
  }
  return note + (std::fabs(in.deviation_db) > in.tolerance_db ? "handmatig controleren; geen verantwoord voorstel"
                                                               : "binnen de marge");
}

}  // namespace korvala_core::soundcheck_judge
