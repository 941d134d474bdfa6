/*
 * Answers whether a model and firmware may be used, judged from a round's phase, its permit and
 * the snapshot it took of the mixer. The permit must first cover the snapshot, and the asked model
 * and firmware must then match that same snapshot.
 */
#include <korvala_core/soundcheck_v2/permit.hpp>

#include <veltra_network/mixer_model.hpp>

namespace korvala_core::soundcheck_v2 {

// Compares names rather than raw codes, so two codes with one name are equal; only the first
// argument must be supported.
bool same_model(std::string_view code, std::string_view snapshot_model) {
  return veltra_network::mixer_model::supported(code) &&
         veltra_network::mixer_model::name(code) == veltra_network::mixer_model::name(snapshot_model);
}

bool covered(const ModelPermit& permit, const Snapshot* snapshot) {
  if (snapshot == nullptr) return false;
  const soundcheck_map::Snapshot& map = snapshot->main;
  // This route matches on the model alone; the one below also needs an equal firmware.
  if (permit.new_basis_model && same_model(*permit.new_basis_model, map.model)) return true;
  return permit.basis_model && same_model(*permit.basis_model, map.model) && permit.basis_firmware &&
         *permit.basis_firmware == map.firmware;
}

bool model_permitted(const std::optional<RoundFacts>& round, std::string_view model, std::string_view firmware) {
  if (!round || round->permit == nullptr || round->snapshot == nullptr) return false;
  if (round->phase != "done" && round->phase != "summary") return false;
  const soundcheck_map::Snapshot& map = round->snapshot->main;
  return covered(*round->permit, round->snapshot) &&
         veltra_network::mixer_model::name(model) == veltra_network::mixer_model::name(map.model) &&
         firmware == map.firmware;
}

}  // namespace korvala_core::soundcheck_v2
