// The soundcheck runtime in the folder "soundcheck" of the data folder, and the soundcheck
// status last received from the leading app. Used only under the Controller lock. Guided
// checks and advice rounds are not built yet, so none ever exists and nothing is fenced.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <korvala_core/soundcheck/records.hpp>
#include <korvala_core/soundcheck_v2/defaults.hpp>
#include <veltra_support/clock.hpp>

namespace korvala_core::soundcheck {

class Runtime {
 public:
  // Never fails.
  static Runtime open(const std::filesystem::path& folder);

  // A guided check or advice round exists whose phase is neither "done" nor "aborted".
  bool fenced() const { return false; }
  bool any_active() const { return false; }
  // The check is paused with no mixer read or meter worker running.
  bool reconnect_allowed() const { return false; }
  // Whether the app window is in the foreground.
  void foreground(bool visible) { foreground_ = visible; }
  bool in_foreground() const { return foreground_; }

  const std::filesystem::path& folder() const { return folder_; }

  // The active soundcheck basis. Nothing activates one until the guided check is built; tests
  // set it to stand for one.
  std::optional<Basis> active_basis;
  // The advice round's default measuring steps. Proposing them from the mixer's labels is not
  // built, so the list stays empty outside tests.
  std::vector<soundcheck_v2::Step> default_steps;

 private:
  std::filesystem::path folder_;
  bool foreground_ = true;
};

}  // namespace korvala_core::soundcheck
