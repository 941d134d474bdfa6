// The status a following device shows for the band soundcheck: the leading device's view as it
// last arrived.
#include <korvala_core/soundcheck/api.hpp>

namespace korvala_core::soundcheck {

using nlohmann::json;

std::optional<json> band_status(const StatusSources& sources) {
  const bool follower = sources.follower;
  const auto& soundcheck_view = sources.view;
  if (!follower && (sources.runtime.any_active() || !sources.band.followed_run || !soundcheck_view)) {
    return std::nullopt;
  }
  json answer = soundcheck_view ? soundcheck_view->status(sources.clock.steady_now())
                                : json{{"active", false}, {"fence", false}};
  answer["controller"] = false;
  return answer;
}

}  // namespace korvala_core::soundcheck
