/*
 * Keeps one library file per mixer model, holding plans A and B for the band members under a
 * single generation id. Saving computes the plans from the settings and the given mixes and
 * replaces the file; getting reads the file again and checks model and plan before handing one
 * plan out. The personal export is built on that same get, while the import checks a whole package
 * and prepares the new texts before it writes the first file. No library is held in memory between
 * calls, so callers compare generation ids to notice that a file changed between two reads.
 */
#include <korvala_core/startmix/store.hpp>

#include <array>
#include <set>

#include <veltra_network/mixer_model.hpp>
#include <veltra_support/files.hpp>
#include <veltra_support/random.hpp>
#include <veltra_support/uuid_text.hpp>

#include "startmix/files.hpp"

namespace korvala_core::startmix {

using nlohmann::json;
using veltra_support::fail;
using veltra_support::FileError;
using veltra_support::Result;
using veltra_support::Status;
namespace record = veltra_support::record;

namespace {

// These are the keys of the inner plan map and of the "plans" object in a package; save fills both
// and an import requires both.
constexpr std::array<std::string_view, 2> kSlots{"A", "B"};

// Models are compared by this name rather than by code, so two spellings with the same name count
// as one model.
std::string display(std::string_view model) { return veltra_network::mixer_model::name(model); }

Result<Library> parse_library(const std::string& text) {
  auto library = record::read_text<Library>(text);
  if (!library.ok()) return fail(std::move(library).error());
  return std::move(*library);
}

}  // namespace

// The model text only selects one of three fixed file names and never becomes part of the path
// itself; any other model ends in an error.
Result<std::filesystem::path> Store::path(std::string_view model) const {
  const std::string name = display(model);
  if (name == "X32") return folder_ / "x32.json";
  if (name == "X32 Rack") return folder_ / "rack.json";
  if (name == "X32 Producer") return folder_ / "producer.json";
  return fail("Geen ondersteund startmixmodel");
}

Result<std::string> Store::save(std::string_view model, const Config& config, const Mixes& mixes) const {
  VELTRA_TRY(config.validate());
  // The library starts empty instead of from the existing file, so plans imported earlier are not
  // carried over into the new generation.
  Library library;
  library.version = 1;
  library.model = model;
  for (const auto member : kRoster) {
    const auto base = mixes.find(std::string(member));
    // One roster member without a mix stops the whole save, so a library is not written with a
    // member left out.
    if (base == mixes.end()) return fail("IEM-indeling ontbreekt");
    for (const auto slot : kSlots) {
      VELTRA_ASSIGN(Plan plan, config.plan(member, slot, base->second, model));
      library.plans[std::string(member)][std::string(slot)] = std::move(plan);
    }
  }
  // One id covers the plans of all members and both slots, which lets a reader tell whether two
  // plans came from the same save.
  library.generation = veltra_support::uuid_v4();
  VELTRA_ASSIGN(const auto file, path(model));
  VELTRA_ASSIGN(const std::string text, record::write_text(library));
  // Writing comes last: a failure in validation, planning or serialising returns earlier and
  // leaves the existing file as it was.
  VELTRA_TRY(write_document(file, text));
  return library.generation;
}

Result<Stored> Store::get(std::string_view model, std::string_view member, std::string_view slot,
                          const Mixes& mixes) const {
  VELTRA_ASSIGN(const auto file, path(model));
  auto text = veltra_support::read_capped(file, kMaxLibraryBytes);
  if (!text.ok()) {
    if (text.error().kind == FileError::Kind::kTooLarge) return fail("Startmixbestand te groot");
    return fail("Nog geen startmixen klaargezet voor dit model");
  }
  auto library = parse_library(*text);
  if (!library.ok()) return fail("Startmixbestand beschadigd; bewaar het voor herstel");
  // The model stored inside the file is checked as well as the file name, so a library copied to
  // another model's file is refused.
  if (library->version != 1 || display(library->model) != display(model)) {
    return fail("Startmix hoort bij een ander model");
  }
  const auto slots = library->plans.find(std::string(member));
  if (slots == library->plans.end()) return fail("Startmix ontbreekt");
  const auto plan = slots->second.find(std::string(slot));
  if (plan == slots->second.end()) return fail("Startmix ontbreekt");
  // The plan is checked against the mixes passed in now, which may differ from those it was
  // computed from.
  VELTRA_TRY(plan->second.validate(mixes));
  return Stored{library->generation, plan->second};
}

Result<json> Store::personal(std::string_view member, const Mixes& mixes) const {
  if (!is_member(member)) return fail("Onbekend bandlid");
  json models = json::array();
  for (const std::string_view model : {"X32RACK", "X32P", "X32"}) {
    VELTRA_ASSIGN(const auto file, path(model));
    std::error_code error;
    // A model without a file is skipped rather than reported, so the package can hold from zero to
    // three models. The error_code form keeps a failing lookup from throwing.
    if (!std::filesystem::exists(file, error)) continue;
    VELTRA_ASSIGN(const Stored a, get(model, member, "A", mixes));
    VELTRA_ASSIGN(const Stored b, get(model, member, "B", mixes));
    // Each get reads the file separately. If a save lands between them, A carries the old id and B
    // the new one, and the export stops instead of mixing two generations.
    if (a.generation != b.generation) return fail("Startmixgeneratie veranderd");
    models.push_back(json{{"generation", a.generation},
                          {"model", model},
                          {"plans", json{{"A", record::write_value(a.plan)}, {"B", record::write_value(b.plan)}}}});
  }
  return json{{"member", member}, {"models", std::move(models)}, {"version", 1}};
}

Status Store::import_personal(std::string_view member, const json& package, const Mixes& mixes) const {
  const json* version = package.is_object() && package.contains("version") ? &package.at("version") : nullptr;
  const json* named = package.is_object() && package.contains("member") ? &package.at("member") : nullptr;
  // The type is tested before the value is fetched: 1 passes, while 1.0 and "1" do not.
  const bool version_one = version && (version->is_number_integer() || version->is_number_unsigned()) &&
                           version->get<std::int64_t>() == 1;
  const bool member_matches = named && named->is_string() && named->get<std::string>() == member;
  // The size is measured on the package written out again as compact JSON. The replace handler
  // keeps invalid UTF-8 from throwing during that dump.
  if (!version_one || !member_matches ||
      package.dump(-1, ' ', false, json::error_handler_t::replace).size() > kMaxLibraryBytes) {
    return fail("Ongeldig persoonlijk startmixpakket");
  }
  const json& models = package.contains("models") ? package.at("models") : json();
  if (!models.is_array() || models.size() > 3) return fail("Ongeldige modelstartmixen");

  std::vector<std::pair<std::filesystem::path, std::string>> writes;
  std::set<std::string> seen;
  for (const json& entry : models) {
    const json& model_value = entry.is_object() && entry.contains("model") ? entry.at("model") : json();
    const std::string model = model_value.is_string() ? model_value.get<std::string>() : std::string();
    if (model != "X32" && model != "X32P" && model != "X32RACK") return fail("Onbekend startmixmodel");
    // Both entries of a repeated model would be built on the same file on disk, and the later
    // write would drop the earlier one's result, so a repeat is refused.
    if (!seen.insert(model).second) return fail("Dubbel startmixmodel");
    const json& generation = entry.contains("generation") ? entry.at("generation") : json();
    if (!generation.is_string() ||
        !veltra_support::is_uuid(generation.get<std::string>(), veltra_support::UuidForm::kFourFormsAnyCaseUrn)) {
      return fail("Ongeldige startmixgeneratie");
    }
    const json& plans = entry.contains("plans") ? entry.at("plans") : json();
    OrderedMap<Plan> received;
    for (const auto slot : kSlots) {
      const std::string key(slot);
      if (!plans.is_object() || !plans.contains(key)) return fail("Ongeldige startmix");
      auto plan = record::read_value<Plan>(plans.at(key));
      if (!plan.ok()) return fail("Ongeldige startmix");
      VELTRA_TRY(plan->validate(mixes));
      // Each plan names its own member, slot and model; all three must match the place it was sent
      // under, otherwise a package could put another member's plan under this one.
      if (plan->member != member || plan->slot != slot || display(plan->model) != display(model)) {
        return fail("Startmixpakket probeert een andere gebruiker of model te vervangen");
      }
      received[key] = std::move(*plan);
    }
    VELTRA_ASSIGN(const auto file, path(model));
    Library library;
    library.model = model;
    auto text = veltra_support::read_capped(file, kMaxLibraryBytes);
    if (text.ok()) {
      auto existing = parse_library(*text);
      if (!existing.ok()) return fail("Bestaande startmixen beschadigd; niet vervangen");
      // Building on the existing library keeps the other members' plans; below, only this member's
      // entry is replaced, together with the id of the whole library.
      library = std::move(*existing);
    } else if (text.error().kind == FileError::Kind::kTooLarge) {
      return fail("Startmixbestand te groot");
    } else if (text.error().kind != FileError::Kind::kNotFound) {
      return fail(text.error().detail);
    }
    library.generation = generation.get<std::string>();
    library.plans[std::string(member)] = std::move(received);
    VELTRA_ASSIGN(std::string content, record::write_text(library));
    writes.emplace_back(file, std::move(content));
  }
  // This runs only after every entry has passed, so a bad third model does not leave the first two
  // written. A file that already holds the same text is skipped.
  for (const auto& [file, content] : writes) {
    auto current = veltra_support::read_capped(file, kMaxLibraryBytes);
    if (current.ok() && *current == content) continue;
    VELTRA_TRY(write_document(file, content));
  }
  return {};
}

}  // namespace korvala_core::startmix
