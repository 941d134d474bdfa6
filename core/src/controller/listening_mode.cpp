// The listening mode: the attenuated mixes and switching the attenuation on and off.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include <korvala_core/controller.hpp>
#include <korvala_core/duck.hpp>
#include <korvala_core/api_values.hpp>
#include <korvala_core/recovery.hpp>

namespace korvala_core {

using nlohmann::json;
using veltra_support::fail;
using veltra_support::Result;

// Reads the mix of every roster member and works out the attenuated mixes from them. One failed
// read ends it without a result. Neither data.duck nor any mixer level is changed here.
Result<Duck> Controller::prepare_duck(const json& body) {
  for (const auto member_name : kRoster) VELTRA_TRY(sync_read(std::string(member_name), !kViaSubscription));
  double attenuation_db = duck::kDefaultAttenuationDb;
  if (body.is_object() && body.contains("duck_db")) {
    VELTRA_ASSIGN(attenuation_db, number(body["duck_db"], "Luisterstand"));
  }
  attenuation_db = duck::clamp_attenuation(attenuation_db);
  Duck prepared;
  // This copy becomes the restore point, which is why all members are read first: a stale mix
  // would later be restored as if it were the original.
  prepared.before = data.mixes;
  prepared.target = duck::attenuate(prepared.before, attenuation_db, member_or_null(band_config, "member_mics"));
  // Stays true until all mixes have been applied, so a half-finished switch can be told from a
  // completed one.
  prepared.pending = true;
  prepared.source_host = mixer_host;
  prepared.source_mode = x32 ? "live" : "simulator";
  return prepared;
}

Result<json> Controller::duck(const std::string& role, const json& body) {
  VELTRA_TRY(admin(role));
  if (x32 && !band_listening) {
    return fail("Live groepsluisterstand wacht op afstemming tussen de zelfstandige apps");
  }
  // A missing "active" becomes null and is refused, so an incomplete request cannot switch the
  // attenuation off by accident.
  const json& active_value = member_or_null(body, "active");
  if (!active_value.is_boolean()) return fail("Luisterstand verwacht aan/uit");

  if (active_value.get<bool>()) {
    VELTRA_TRY(editable());
    VELTRA_ASSIGN(Duck prepared, prepare_duck(body));
    data.duck = prepared;
    // The restore point is saved before the first level changes. If that fails, the duck is
    // dropped again and no mix has been applied.
    if (auto saved = save(); !saved.ok()) {
      data.duck.reset();
      return fail(std::move(saved).error());
    }
    // A failure here returns with data.duck still set and pending, so the original mixes remain
    // available for a restore.
    VELTRA_TRY(apply_all(*prepared.target));
    if (data.duck) data.duck->pending = false;
    VELTRA_TRY(save());
    return json{{"active", true}, {"simulated", x32 == nullptr}};
  }

  if (!data.duck) return fail("Luisterstand is niet actief");
  const Duck stored = *data.duck;
  const bool live = stored.source_mode == "live";
  if (live && !x32) return fail("Verbind met dezelfde mixer om te herstellen");
  // A live duck with a stored target is restored with checks against the mixer; in other cases the
  // old mixes are simply applied again.
  if (live && stored.target) {
    auto restored = recovery::restore_checked(*x32, band_config, stored);
    if (!restored.ok()) return fail(recovery_failed(restored.error()));
    for (auto& [member_name, mix] : *restored) data.mixes[member_name] = std::move(mix);
  } else {
    VELTRA_TRY(apply_all(stored.before));
  }
  data.duck.reset();
  if (auto saved = save(); !saved.ok()) {
    // The restore point comes back when its removal cannot be saved, and with a mixer connected
    // further changes are blocked.
    data.duck = stored;
    if (x32) block(std::string("Herstel kon niet worden opgeslagen"));
    return fail(std::move(saved).error());
  }
  return json{{"active", false}, {"simulated", x32 == nullptr}};
}

}  // namespace korvala_core
