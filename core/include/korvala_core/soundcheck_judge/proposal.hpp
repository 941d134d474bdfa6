// The gain or trim proposal of one measured channel in a check run: from its deviation from the
// basis level, its peak and the live and basis settings of the control it acts on, a correction
// in half-dB steps that keeps the peak at or below -3 dBFS, and the Dutch note that states it.
// Advice only, nothing here talks to the mixer. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>

#include <korvala_core/soundcheck_map/snapshot.hpp>

namespace korvala_core::soundcheck_judge {

// The control a correction acts on: the head-amplifier gain when the channel has a head
// amplifier, else the channel trim.
enum class Control { kHeadampGain, kTrim };

// What one channel's proposal is made from (all in dB).
struct ProposalInput {
  double deviation_db = 0.0;      // measured level minus the basis level
  double peak_db = 0.0;           // the measured peak
  double live_setting_db = 0.0;   // the control's value now
  double basis_setting_db = 0.0;  // the control's value in the basis
  double tolerance_db = 0.0;      // the step's margin
  Control control = Control::kTrim;
};

struct Proposal {
  std::string reason;
  double deviation_db = 0.0;
  double setting_db = 0.0;  // the proposed value of the control
  double change_db = 0.0;   // proposed minus live value
  bool operator==(const Proposal&) const = default;
};

// The value a correction acts on: `gain_db` when it was read, else `trim_db`.
double setting_db(const soundcheck_map::Channel& channel);

// The control of a live channel config.
Control control_of(const soundcheck_map::Channel& channel);

// Nothing when the level lies within the margin with a safe peak, or when no responsible
// correction of at least 0.25 dB exists within the control's range and 12 dB of the basis.
std::optional<Proposal> propose(const ProposalInput& input);

// "Afwijking {d} dB; advies {control} {change} dB naar {new} dB. {reason}" for a proposal, else
// "Afwijking {d} dB; " and the assessment (outside or within the margin).
std::string deviation_note(const ProposalInput& input, const std::optional<Proposal>& proposal);

// One decimal and always a sign ("+3.0", "-3.2"), in the C locale.
std::string signed_db(double value);

}  // namespace korvala_core::soundcheck_judge
