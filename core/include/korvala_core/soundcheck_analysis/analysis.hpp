// The analysis of one measured step of a guided run: every channel of the step is measured from
// the step's meter frames; a failed channel, a changing playing strength or the step judgement
// (levels on their own when measuring a basis, against the active basis in a check run) decides
// the step's results, measurements and message. Pure: it changes only the run record it is
// given and never talks to the mixer. Called by the runtime under the Controller lock.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>

#include <korvala_core/soundcheck/records.hpp>
#include <korvala_core/soundcheck_map/snapshot.hpp>
#include <korvala_core/soundcheck_stats/stats.hpp>

namespace korvala_core::soundcheck_analysis {

// Analyses the step at `run.index` from `frames` (all meter frames of its playing phase, oldest
// first) and the run's 16 noise floors (element k for input 17 + k); `active` is the active basis
// and `step_snapshot` the input map read before the measurement, either may be absent. Writes
// the results and measurements of the step's channels into `run` (in a basis run also their
// input map entries into the run's snapshot) and returns the message the runtime shows.
std::string analyse(soundcheck::Record& run, std::span<const soundcheck_stats::Frame> frames,
                    const std::array<double, soundcheck_stats::kChannels>& noise,
                    const std::optional<soundcheck::Basis>& active,
                    const std::optional<soundcheck_map::Snapshot>& step_snapshot);

}  // namespace korvala_core::soundcheck_analysis
