// What the soundcheck offers other subsystems: the advice round's configuration to show and edit
// (the stored one, or default steps from the current labels) and the model check of the start
// mixes.
#include <korvala_core/soundcheck_v2/api.hpp>

#include <korvala_core/soundcheck_map/snapshot.hpp>
#include <korvala_core/soundcheck_v2/defaults.hpp>
#include <korvala_core/soundcheck_v2/permit.hpp>
#include <veltra_network/mixer_model.hpp>

namespace korvala_core::soundcheck_v2 {

Config shown_configuration(Config stored, const nlohmann::json& scene, const soundcheck::Basis* basis) {
  const auto channels = scene.find("channels");
  return default_configuration(std::move(stored), channels == scene.end() ? nlohmann::json() : *channels, basis);
}

bool basis_or_round_permits(const soundcheck_map::Snapshot* basis, const Runtime& round, std::string_view model,
                            std::string_view firmware) {
  if (basis) {
    if (veltra_network::mixer_model::name(basis->model) == veltra_network::mixer_model::name(model) &&
        basis->firmware == firmware) {
      return true;
    }
  }
  return round.model_permitted(model, firmware);
}

}  // namespace korvala_core::soundcheck_v2
