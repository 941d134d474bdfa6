// The basis store in the soundcheck folder: one file "basis-<id>.json" per stored basis, and
// "active.json" naming the basis activated last and, per model display name, the active basis.
// Nothing is cached: every call reads and checks the files it needs.
#include <korvala_core/soundcheck/runtime.hpp>

#include <system_error>

#include <korvala_core/scenes/durable.hpp>
#include <korvala_core/soundcheck/files.hpp>
#include <veltra_network/mixer_model.hpp>
#include <veltra_support/text.hpp>

namespace korvala_core::soundcheck {

using nlohmann::json;
using veltra_support::Result;
using veltra_support::Status;

namespace {

// The index is keyed by the model's display name, so two model texts with the same display name
// share one active basis.
std::string model_key(const Basis& basis) { return veltra_network::mixer_model::name(basis.snapshot.model); }

}  // namespace

Result<Basis> Runtime::basis_get(std::string_view id) const {
  // The id becomes part of a file name, so it has to pass uuid_text before a path is built from
  // it.
  if (!uuid_text(id)) return veltra_support::fail("Basis-ID ongeldig");
  VELTRA_ASSIGN(Basis basis, read_json<Basis>(basis_path(dir, id)));
  VELTRA_TRY(basis.validate());
  return basis;
}

Result<std::map<std::string, BasisRef>> Runtime::active_index() const {
  const auto file = dir / "active.json";
  std::error_code error;
  const auto metadata = std::filesystem::status(file, error);
  // Without an active.json the index is simply empty, which is no error. A file that is there but
  // cannot be read or contradicts itself does fail the call.
  if (error || !std::filesystem::exists(metadata)) return std::map<std::string, BasisRef>{};
  VELTRA_ASSIGN(ActiveBases stored, read_json<ActiveBases>(file));
  VELTRA_ASSIGN(Basis chosen, basis_get(stored.basis));
  if (chosen.sha256 != stored.sha256) return veltra_support::fail("Actieve basis heeft een ander controlegetal");
  auto index = stored.models;
  const BasisRef chosen_ref{chosen.id, chosen.sha256};
  // emplace leaves an existing entry alone. If the file names no basis for this model, the chosen
  // one is filled in; if it names one, id and checksum must both equal the chosen basis, or the
  // two halves of the file disagree.
  const auto [at, inserted] = index.emplace(model_key(chosen), chosen_ref);
  if (!inserted && at->second != chosen_ref) return veltra_support::fail("Modelbasis en gekozen basis spreken elkaar tegen");
  // Every entry is checked against its own basis file, so one missing or altered basis makes the
  // whole index fail.
  for (const auto& [model, ref] : index) {
    VELTRA_ASSIGN(Basis named, basis_get(ref.id));
    if (model_key(named) != model || named.sha256 != ref.sha256) return veltra_support::fail("Opgeslagen modelbasis is ongeldig");
  }
  return index;
}

Status Runtime::activate_basis(Basis basis) {
  VELTRA_TRY(basis.validate());
  // The stored index is read first because the file is rewritten as a whole: the entries of other
  // models must be carried over. An index that fails its checks stops the activation here and the
  // file stays as it was.
  VELTRA_ASSIGN(auto index, active_index());
  index[model_key(basis)] = BasisRef{basis.id, basis.sha256};
  const ActiveBases file{basis.id, basis.sha256, std::move(index)};
  VELTRA_TRY(scenes::durable(dir / "active.json", to_text(file)));
  // The basis in memory changes only after the file is stored, so a failed write leaves the
  // previous basis active in memory.
  active_basis = std::move(basis);
  return {};
}

json Runtime::list() const {
  auto index = active_index();
  // A broken index does not hide the bases: the list is still built, with "active_for_model" false
  // everywhere.
  const std::map<std::string, BasisRef> models = index.ok() ? std::move(index).value() : std::map<std::string, BasisRef>{};
  json bases = json::array();
  std::error_code error;
  std::filesystem::directory_iterator entries(dir, error);
  if (!error) {
    for (auto it = entries; it != std::filesystem::directory_iterator(); it.increment(error)) {
      if (error) break;
      const std::string name = veltra_support::lossy_utf8(it->path().filename().string());
      constexpr std::string_view kPrefix = "basis-";
      constexpr std::string_view kSuffix = ".json";
      // 11 is the length of prefix plus suffix, 6 + 5. The size test comes first so that the
      // subtraction for the suffix cannot wrap below zero and the two parts cannot overlap. A name
      // of 47 characters leaves an id of 36, starting at position 6.
      if (name.size() < 11 || name.compare(0, kPrefix.size(), kPrefix) != 0 ||
          name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) {
        continue;
      }
      auto basis = basis_get(std::string_view(name).substr(kPrefix.size(), name.size() - 11));
      // A basis that cannot be read or validated is left out of the list instead of failing it.
      if (!basis.ok()) continue;
      const auto model = models.find(model_key(*basis));
      // "active" follows the basis held in memory, while "active_for_model" follows the stored
      // index, so several bases can carry the second flag, one per model name.
      bases.push_back(json{{"active", active_basis && active_basis->id == basis->id},
                           {"active_for_model", model != models.end() && model->second.id == basis->id},
                           {"created_at", basis->created_at},
                           {"id", basis->id},
                           {"model", basis->snapshot.model},
                           {"model_name", model_key(*basis)},
                           {"name", basis->name}});
    }
  }
  return json{{"bases", std::move(bases)}};
}

Status Runtime::import_basis(const Basis& basis) {
  VELTRA_TRY(basis.validate());
  if (any_active()) return veltra_support::fail("Rond eerst de soundcheck af");
  const auto target = basis_path(dir, basis.id);
  std::error_code error;
  // A stored basis is never replaced by different content under the same id. Equal checksums let
  // the import go on and write the file again; a stored file that fails its own checks stops it.
  if (std::filesystem::exists(target, error)) {
    VELTRA_ASSIGN(Basis stored, basis_get(basis.id));
    if (stored.sha256 != basis.sha256) return veltra_support::fail("Basis-ID heeft andere inhoud");
  }
  return write_json(target, basis);
}

}  // namespace korvala_core::soundcheck
