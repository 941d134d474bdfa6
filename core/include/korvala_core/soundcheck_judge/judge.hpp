// The check judgement of one measured step of a check run against the active soundcheck basis:
// model and firmware, patch, scale and trim checks, then per channel noise floor, crosstalk and
// the gain or trim proposal, and the left/right comparison. It writes the step's results and
// measurements into the run record and gives the runtime's message; nothing is written to the
// mixer. Pure functions over plain values; called by the analysis under the Controller lock.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <korvala_core/soundcheck/records.hpp>
#include <korvala_core/soundcheck_map/snapshot.hpp>
#include <korvala_core/soundcheck_stats/stats.hpp>

namespace korvala_core::soundcheck_judge {

// One channel of a step with the measurement the analysis made of it.
struct Measured {
  std::uint8_t channel = 0;
  soundcheck_stats::Measurement measurement;
};

// The basis may judge this mixer: the same model (model codes that name one model match) and
// exactly the same firmware text.
bool target_supported(const soundcheck::Basis& basis, const soundcheck_map::Snapshot& live);

// Judges the measured channels of `step` (in the step's order) against `basis`, with `live` the
// input map read before the measurement: every measured channel's entry in `run.results`
// becomes {"state", "text"} and its measurement is kept in `run.measurements` or, when the step
// does not compare with the basis (patch, scale or trim), dropped from it. Returns the message.
// Without a basis, a live map or one of a channel's entries the step is "uncertain".
std::string judge(soundcheck::Record& run, const soundcheck::Step& step, std::span<const Measured> measured,
                  const std::optional<soundcheck::Basis>& basis, const std::optional<soundcheck_map::Snapshot>& live);

}  // namespace korvala_core::soundcheck_judge
