// What the soundcheck offers other subsystems: the advice round's configuration to show and edit
// (the stored one, or default steps from the current labels) and the model check of the start
// mixes.
#include <korvala_core/controller.hpp>

#include <korvala_core/soundcheck_v2/defaults.hpp>
#include <korvala_core/soundcheck_v2/permit.hpp>
#include <veltra_network/mixer_model.hpp>

namespace korvala_core {

soundcheck_v2::Config Controller::soundcheck_v2_defaults() const {
  // The runtime read "settings.json" when it opened and keeps every saved configuration.
  soundcheck_v2::Config stored = soundcheck.v2.config;
  const nlohmann::json scene = display_scene();
  const auto channels = scene.find("channels");
  const soundcheck::Basis* basis = soundcheck.active_basis ? &*soundcheck.active_basis : nullptr;
  return soundcheck_v2::default_configuration(std::move(stored), channels == scene.end() ? nlohmann::json() : *channels,
                                              basis);
}

bool Controller::soundcheck_model_permitted(std::string_view model, std::string_view firmware) const {
  if (const auto& basis = soundcheck.active_basis) {
    if (veltra_network::mixer_model::name(basis->snapshot.model) == veltra_network::mixer_model::name(model) &&
        basis->snapshot.firmware == firmware) {
      return true;
    }
  }
  return soundcheck.v2.model_permitted(model, firmware);
}

}  // namespace korvala_core
