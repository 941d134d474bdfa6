// The seal and the validation of a soundcheck basis, and the rules for measuring steps and short
// user texts.
#include <korvala_core/soundcheck/records.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <set>

#include <korvala_core/scenes/durable.hpp>
#include <veltra_support/text.hpp>
#include <veltra_support/uuid_text.hpp>

namespace korvala_core::soundcheck {
namespace {

using veltra_support::fail;

constexpr const char* kBasisInvalid =
    "Soundcheckbasis, meterprofiel of controlegetal ongeldig; leg de basis opnieuw vast";
constexpr std::array<std::string_view, 5> kPlayers = {"Tolvane", "Dirvo-Kast", "Velko", "Vrosk", "Zeft"};

// Gives null for a missing key or a value that is no object, so callers can test once instead of
// risking an exception. A key holding JSON null does give a pointer. The pointer refers into the
// given object.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool text_member(const nlohmann::json& object, const char* key, std::string_view expected) {
  const auto* value = member(object, key);
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == expected;
}

// Infinity and NaN are refused in every figure. The level must lie from -120 to 19, the active
// ratio from 0 to 1, and bleed must have exactly 16 values. A measurement marked "onzeker" fails
// even when all its figures are in range.
bool reference_measurement(const soundcheck_stats::Measurement& m) {
  const auto finite = [](double x) { return std::isfinite(x); };
  return finite(m.level_db) && m.level_db >= -120.0 && m.level_db <= 19.0 && finite(m.peak_db) &&
         finite(m.p50_db) && finite(m.p90_db) && finite(m.noise_db) && finite(m.active_ratio) &&
         m.active_ratio >= 0.0 && m.active_ratio <= 1.0 && m.bleed.size() == 16 &&
         std::all_of(m.bleed.begin(), m.bleed.end(), finite) && m.quality != "onzeker";
}

// A pair is an odd channel followed by the next one: 17 and 18 pass at once, 18 and 19 do not. Any
// other group must have the same headamp on every channel, and a channel without a known headamp
// fails the group.
bool shared_input(const Step& step, const soundcheck_map::Snapshot& snapshot) {
  if (step.channels.size() == 2 && step.channels[0] % 2 == 1 && step.channels[1] == step.channels[0] + 1) return true;
  std::optional<std::uint8_t> first;
  for (std::size_t i = 0; i < step.channels.size(); ++i) {
    const auto channel = snapshot.channels.find(step.channels[i]);
    if (channel == snapshot.channels.end() || !channel->second.headamp) return false;
    if (i == 0) first = channel->second.headamp;
    if (channel->second.headamp != first) return false;
  }
  return true;
}

}  // namespace

bool uuid_text(std::string_view text) {
  return veltra_support::is_uuid(text, veltra_support::UuidForm::kFourForms);
}

// The limit counts characters, not bytes, so accented letters count once. Spaces around the text
// are allowed, but a text of nothing else is refused.
bool label(std::string_view text, std::size_t max_chars) {
  const auto count = veltra_support::char_count(text);
  return count && *count <= max_chars && !veltra_support::trim(text).empty() && !veltra_support::has_control(text);
}

// The channel set spans all steps, so a channel may occur only once in the whole list: a step with
// 17 and 18 followed by one with 18 fails at the second step.
veltra_support::Status validate_steps(const std::vector<Step>& steps) {
  if (steps.empty() || steps.size() > 16) return fail("Kies 1 tot 16 meetstappen");
  std::set<std::uint8_t> seen;
  for (const Step& step : steps) {
    bool ok = !step.channels.empty() && step.channels.size() <= 16 && label(step.name, 48) &&
              label(step.instruction, 200) &&
              std::find(kPlayers.begin(), kPlayers.end(), step.player) != kPlayers.end() &&
              std::isfinite(step.tolerance_db) && step.tolerance_db >= 0.5 && step.tolerance_db <= 6.0;
    for (const std::uint8_t channel : step.channels) {
      // Once ok is false, the remaining tests and the insert are skipped.
      ok = ok && channel >= 17 && channel <= 32 && seen.insert(channel).second;
    }
    if (!ok) return fail("Controleer kanalen, speler, instructie en marge van elke meetstap");
  }
  return {};
}

nlohmann::json Basis::meter_profile() {
  return nlohmann::json{{"bank", "/meters/0"}, {"live_verified", false}, {"rate_hz", 19.25}, {"scale", "lin-1.0-0dBFS"}};
}

// The seal is taken over a copy with an empty sha256, because the field cannot contain a hash of
// itself. save_basis and validate both compute it this way; a change to the text form would
// invalidate stored bases.
std::string Basis::checksum() const {
  Basis unsealed = *this;
  unsealed.sha256.clear();
  return scenes::checksum(to_text(unsealed));
}

// Runs from the step rules through the seal to the measurements. The first failure decides the
// message, and later parts rely on what earlier ones established.
veltra_support::Status Basis::validate() const {
  VELTRA_TRY(validate_steps(steps));
  // The size test stands before begin and rbegin, which need a map that is not empty. Sixteen
  // different keys between 17 and 32 can only be all of those channels.
  const bool sealed = format == kBasisFormat && uuid_text(id) && label(name, 80) && created_at != 0 &&
                      checksum() == sha256 && text_member(meter, "bank", "/meters/0") &&
                      text_member(meter, "scale", "lin-1.0-0dBFS") && snapshot.channels.size() == 16 &&
                      snapshot.channels.begin()->first >= 17 && snapshot.channels.rbegin()->first <= 32;
  if (!sealed) return fail(kBasisInvalid);
  const auto* backup_id = member(scene_backup, "id");
  const auto* backup_sha = member(scene_backup, "sha256");
  // Checks the form of the reference only: an id in UUID form and a hash text of 64 characters,
  // the length of SHA-256 in hex.
  if (backup_id == nullptr || !backup_id->is_string() || !uuid_text(backup_id->get_ref<const std::string&>()) ||
      backup_sha == nullptr || !backup_sha->is_string() || backup_sha->get_ref<const std::string&>().size() != 64) {
    return fail(kBasisInvalid);
  }
  // Every channel of a step needs a measurement. The reverse is not required, but the next loop
  // also checks measurements that belong to no step.
  for (const Step& step : steps) {
    for (const std::uint8_t channel : step.channels) {
      if (channels.count(channel) == 0) return fail(kBasisInvalid);
    }
  }
  for (const auto& [channel, measurement] : channels) {
    if (!reference_measurement(measurement)) return fail("Onvolledige of onzekere referentiemeting");
  }
  // A step with one channel has nothing to share, so the group rule starts at two.
  for (const Step& step : steps) {
    if (step.channels.size() > 1 && !shared_input(step, snapshot)) {
      return fail("Meetgroep is geen stereopaar of gedeelde ingang");
    }
  }
  return {};
}

}  // namespace korvala_core::soundcheck
