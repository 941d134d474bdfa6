// What the soundcheck offers the start mixes while the advice round is not built: the steps the
// runtime holds (none outside tests), the built-in target settings, and the model permission
// of the active basis alone.
#include <korvala_core/controller.hpp>

#include <veltra_network/mixer_model.hpp>

namespace korvala_core {

soundcheck_v2::Config Controller::soundcheck_v2_defaults() const {
  soundcheck_v2::Config config;
  config.settings = soundcheck_targets::Settings::defaults();
  config.steps = soundcheck.default_steps;
  return config;
}

bool Controller::soundcheck_model_permitted(std::string_view model, std::string_view firmware) const {
  if (const auto& basis = soundcheck.active_basis) {
    if (veltra_network::mixer_model::name(basis->snapshot.model) == veltra_network::mixer_model::name(model) &&
        basis->snapshot.firmware == firmware) {
      return true;
    }
  }
  // An advice round that could permit the mixer does not exist in this version.
  return false;
}

}  // namespace korvala_core
