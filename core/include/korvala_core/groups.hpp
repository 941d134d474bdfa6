// The arithmetic of a group move: one step in dB for every audible channel of a channel group
// of one member's mix, keeping the balance inside the group. Pure functions; any thread.
#pragma once

#include <vector>

namespace korvala_core::groups {

// A requested step turned into a multiple of 0.5 dB from -3 to +3: doubled, rounded with
// halves away from zero, clamped to -6..+6 and halved.
double step_from_request(double requested_db);

// The step that brings the loudest of `active_levels_db` to `level_db`; 0 with no active level.
double step_to_level(double level_db, const std::vector<double>& active_levels_db);

// A step limited so that no active channel leaves the usable range: the loudest stops at +10 dB,
// the quietest at -89.5 dB (never silence). 0 with no active level.
double limit_step(double step_db, const std::vector<double>& active_levels_db);

}  // namespace korvala_core::groups
