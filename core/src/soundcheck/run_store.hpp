// Where a guided run ends in the basis store: the test whether every chosen channel was measured
// or skipped, storing an accepted basis run as the new active basis, and releasing the
// protection of earlier check runs' safety backups. Under the core lock.
#pragma once

#include <korvala_core/scenes/catalog.hpp>
#include <korvala_core/soundcheck/runtime.hpp>
#include <veltra_support/result.hpp>

namespace korvala_core::soundcheck {

// Every channel of every step of the run has a measurement or a result whose "state" is
// "skipped".
bool channels_settled(const Record& run);

// Stores the runtime's accepted basis run as a new basis file, activates it and ends the run
// ("done"). A failed activation leaves the written file listed but inactive and the run in its
// phase.
veltra_support::Status save_basis(Runtime& runtime);

// After a completed check run: releases the protection of the safety backups of the check runs
// started since the last mark ("check-cycle.json") that no stored basis refers to, then moves
// the mark to just before this run.
veltra_support::Status retire_check_backups(Runtime& runtime, scenes::Catalog& catalog);

}  // namespace korvala_core::soundcheck
