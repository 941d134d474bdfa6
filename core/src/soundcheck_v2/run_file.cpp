// "run.json" of the advice round: the compact text of a round and the check that a stored round
// may be restored after a restart.
#include <korvala_core/soundcheck_v2/runtime.hpp>

#include <algorithm>
#include <array>

#include <korvala_core/soundcheck/records.hpp>
#include <veltra_support/files.hpp>

namespace korvala_core::soundcheck_v2 {
namespace {

// The phase names a stored round may carry. The two finished ones are known names too, but
// restorable() turns them down separately.
constexpr std::array<std::string_view, 11> kPhases = {"preparing", "silence",  "announce", "reading",
                                                      "get_ready", "measuring", "analysing", "paused",
                                                      "summary",   "done",      "aborted"};

// Checks the parts of a stored round that later code relies on without checking again, such as the
// advice being an array that can be appended to.
bool restorable(const Run& run) {
  if (std::find(kPhases.begin(), kPhases.end(), run.phase) == kPhases.end()) return false;
  if (run.phase == "done" || run.phase == "aborted") return false;
  if (!soundcheck::uuid_text(run.id)) return false;
  if (!run.advice.is_array() || !(run.backup.is_null() || run.backup.is_object())) return false;
  if (!run.config.settings.validate().ok() || !validate_steps(run.config.steps).ok()) return false;
  // An index equal to the number of steps is valid and means that all steps are behind: with 3
  // steps, 3 passes and 4 does not. Resuming such a round leads straight to the summary.
  return run.index <= run.config.steps.size();
}

}  // namespace

// Every failure gives the same empty answer, so the caller cannot tell an unreadable file from a
// finished or invalid round.
std::optional<Run> load_run(const std::filesystem::path& folder) {
  const auto bytes = veltra_support::read_capped(folder / kRunFile, kMaxRunBytes);
  if (!bytes.ok()) return std::nullopt;
  auto run = veltra_support::record::read_text<Run>(*bytes);
  if (!run.ok() || !restorable(*run)) return std::nullopt;
  return std::move(run).value();
}

veltra_support::Result<std::string> run_text(const Run& run) { return veltra_support::record::write_text(run); }

}  // namespace korvala_core::soundcheck_v2
