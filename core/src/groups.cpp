// Group moves: one step for every audible channel of a named channel group in one member's mix.
#include <korvala_core/groups.hpp>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include <korvala_core/api_values.hpp>

namespace korvala_core::groups {
namespace {

constexpr double kTopDb = 10.0;
constexpr double kQuietestDb = -89.5;

}  // namespace

double step_from_request(double requested_db) {
  return std::clamp(std::round(requested_db * 2.0), -6.0, 6.0) / 2.0;
}

double step_to_level(double level_db, const std::vector<double>& active_levels_db) {
  if (active_levels_db.empty()) return 0.0;
  return level_db - *std::max_element(active_levels_db.begin(), active_levels_db.end());
}

double limit_step(double step_db, const std::vector<double>& active_levels_db) {
  if (active_levels_db.empty()) return 0.0;
  const auto [lowest, highest] = std::minmax_element(active_levels_db.begin(), active_levels_db.end());
  if (step_db > 0.0) return std::min(step_db, kTopDb - *highest);
  return std::max(step_db, std::min(0.0, kQuietestDb - *lowest));
}

}  // namespace korvala_core::groups
