// The Controller's entries of the band soundcheck: the exchange packet and answer, and the
// status a following device shows. Under the Controller lock.
#include <korvala_core/controller.hpp>

namespace korvala_core {

using nlohmann::json;

json Controller::soundcheck_band_export() const {
  return soundcheck::band_packet(soundcheck.status(false), soundcheck_view);
}

veltra_support::Status Controller::soundcheck_band_receive(const json& answer) {
  return soundcheck::band_receive(soundcheck_band, soundcheck_view, soundcheck.any_active(), answer,
                                  clock->steady_now());
}

std::optional<json> Controller::soundcheck_band_status() const {
  const bool follower = data.peer && data.peer->is_follow();
  if (!follower && (soundcheck.any_active() || !soundcheck_band.followed_run || !soundcheck_view)) {
    return std::nullopt;
  }
  json answer = soundcheck_view ? soundcheck_view->status(clock->steady_now())
                                : json{{"active", false}, {"fence", false}};
  answer["controller"] = false;
  return answer;
}

}  // namespace korvala_core
