// The guided check's gates over input maps: whether trims still match the basis, whether a first
// or final read fits the run, whether a check run's mixer differs from its basis, whether a step's
// settings changed while it was measured, and the regrouping of basis steps that share one
// physical input. Pure functions over values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <korvala_core/soundcheck/records.hpp>
#include <korvala_core/soundcheck_map/snapshot.hpp>
#include <veltra_support/result.hpp>

namespace korvala_core::soundcheck {

// Every listed channel is in both maps and, where the live entry has a head amplifier, the
// trims differ by at most 0.26 dB.
bool trims_match(const soundcheck_map::Snapshot& basis, const soundcheck_map::Snapshot& live,
                 std::span<const std::uint8_t> channels);

enum class ReadStage { kFirst, kFinalising };

// The gate of a first or final read of `run` (the runtime's prepared_valid): "Geen actieve
// soundcheck" without a run, else the Dutch text of the rule the map breaks.
veltra_support::Status prepared_valid(const std::optional<Record>& run, const soundcheck_map::Snapshot& map,
                                      ReadStage stage);

// A "check" run's latest map differs from the active basis it targets (routing, or any channel
// of the basis's steps).
bool basis_differs(const Record& run, const std::optional<soundcheck_map::Snapshot>& latest,
                   const std::optional<Basis>& active);

// A setting of the channels of the step at run.index changed between the two maps (always true
// without a map from before the step).
bool step_changed(const std::optional<soundcheck_map::Snapshot>& before, const soundcheck_map::Snapshot& after,
                  const Record& run);

// The steps of a new basis regrouped so that steps whose first channels share one head
// amplifier are measured once, or the Dutch text of the rule they break.
veltra_support::Result<std::vector<Step>> merge_shared_inputs(const std::vector<Step>& steps,
                                                              const soundcheck_map::Snapshot& map);

}  // namespace korvala_core::soundcheck
