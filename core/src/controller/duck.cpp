// The listening mode: the attenuated mixes and switching the attenuation on and off.
#include <korvala_core/duck.hpp>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include <korvala_core/api_values.hpp>
#include <korvala_core/controller.hpp>
#include <korvala_core/recovery.hpp>

namespace korvala_core::duck {
namespace {

constexpr double kSilenceDb = -90.0;
constexpr double kTopDb = 10.0;

// The member's microphone channel key, when the configuration names a non-negative whole number.
std::optional<std::string> mic_channel(const nlohmann::json& member_mics, const std::string& member) {
  if (!member_mics.is_object()) return std::nullopt;
  const auto found = member_mics.find(member);
  if (found == member_mics.end()) return std::nullopt;
  // The JSON parser stores non-negative whole numbers as unsigned. The signed branch below covers
  // values set from a signed integer in code. The result is text because sends are keyed by
  // channel text.
  if (found->is_number_unsigned()) return std::to_string(found->get<std::uint64_t>());
  if (found->is_number_integer() && found->get<std::int64_t>() >= 0) return std::to_string(found->get<std::int64_t>());
  return std::nullopt;
}

double clamp_level(double level_db) { return std::clamp(level_db, kSilenceDb, kTopDb); }

}  // namespace

// A request of -50 becomes -40, and 0 becomes -12, so switching on always lowers by at least 12
// dB.
double clamp_attenuation(double duck_db) { return std::clamp(duck_db, -40.0, -12.0); }

// target starts as a copy of before, so both at() lookups find their key and cannot throw. Only
// send levels are changed, which the checks in Controller::validate rely on.
Mixes attenuate(const Mixes& before, double attenuation_db, const nlohmann::json& member_mics) {
  Mixes target = before;
  for (auto& [member, mix] : target) {
    const auto mic = mic_channel(member_mics, member);
    const Mix& original = before.at(member);
    for (auto& [channel, send] : mix.sends) {
      const Send& was = original.sends.at(channel);
      // A send at -90 dB counts as silent and is skipped, so the boost below cannot make a silent
      // microphone audible.
      if (was.level_db <= kSilenceDb) continue;
      // With -20 dB, a send at -10 goes to -30, and one at -80 stops at -90 instead of reaching
      // -100.
      send.level_db = clamp_level(was.level_db + attenuation_db);
      // Starts from the original level, not the lowered one, so a member's own microphone is
      // boosted instead of attenuated. A microphone send that is off just follows the others.
      if (mic && channel == *mic && was.on) send.level_db = clamp_level(was.level_db + kOwnMicBoostDb);
    }
  }
  return target;
}

}  // namespace korvala_core::duck

// ---- Controller::prepare_duck and Controller::duck -------------------------------------------

namespace korvala_core {

using nlohmann::json;
using veltra_support::fail;
using veltra_support::Result;

// Reads the mixes in full, not through the subscription, so before holds what the mixer has now.
// Nothing is stored in data.duck yet; that is up to the caller.
Result<Duck> Controller::prepare_duck(const json& body) {
  for (const auto member_name : kRoster) VELTRA_TRY(sync_read(std::string(member_name), false));
  double attenuation_db = duck::kDefaultAttenuationDb;
  if (body.is_object() && body.contains("duck_db")) {
    VELTRA_ASSIGN(attenuation_db, number(body["duck_db"], "Luisterstand"));
  }
  attenuation_db = duck::clamp_attenuation(attenuation_db);
  Duck prepared;
  prepared.before = data.mixes;
  prepared.target = duck::attenuate(prepared.before, attenuation_db, member_or_null(config, "member_mics"));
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
  const json& active_value = member_or_null(body, "active");
  if (!active_value.is_boolean()) return fail("Luisterstand verwacht aan/uit");

  if (active_value.get<bool>()) {
    VELTRA_TRY(editable());
    VELTRA_ASSIGN(Duck prepared, prepare_duck(body));
    // Saved with pending set before the mixer is touched, so the mixes to return to are on disk
    // even if the app stops halfway through applying.
    data.duck = prepared;
    if (auto saved = save(); !saved.ok()) {
      data.duck.reset();
      return fail(std::move(saved).error());
    }
    // On failure data.duck stays set and pending, so the listening mode can still be switched off
    // to restore the earlier mixes.
    VELTRA_TRY(apply_all(*prepared.target));
    if (data.duck) data.duck->pending = false;
    VELTRA_TRY(save());
    return json{{"active", true}, {"simulated", x32 == nullptr}};
  }

  if (!data.duck) return fail("Luisterstand is niet actief");
  // A copy, because data.duck is cleared below and has to be put back if that save fails.
  const Duck stored = *data.duck;
  const bool live = stored.source_mode == "live";
  if (live && !x32) return fail("Verbind met dezelfde mixer om te herstellen");
  if (live && stored.target) {
    auto restored = recovery::restore_checked(*x32, config, stored);
    if (!restored.ok()) return fail(recovery_failed(restored.error()));
    // The restored values go into memory here and reach the disk with the save below, together
    // with the cleared duck.
    for (auto& [member_name, mix] : *restored) data.mixes[member_name] = std::move(mix);
  } else {
    VELTRA_TRY(apply_all(stored.before));
  }
  data.duck.reset();
  if (auto saved = save(); !saved.ok()) {
    data.duck = stored;
    if (x32) block(std::string("Herstel kon niet worden opgeslagen"));
    return fail(std::move(saved).error());
  }
  return json{{"active", false}, {"simulated", x32 == nullptr}};
}

}  // namespace korvala_core
