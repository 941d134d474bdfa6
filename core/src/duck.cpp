// The arithmetic of the listening mode: the attenuated mixes of every member.
#include <korvala_core/duck.hpp>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include <korvala_core/api_values.hpp>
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
  // JSON parsing stores a non-negative whole number as unsigned, while a value built in code from
  // a signed integer stays signed, so the next line accepts that form too. Fractions, text and
  // negative numbers give no channel.
  if (found->is_number_unsigned()) return std::to_string(found->get<std::uint64_t>());
  if (found->is_number_integer() && found->get<std::int64_t>() >= 0) return std::to_string(found->get<std::int64_t>());
  return std::nullopt;
}

double clamp_level(double level_db) { return std::clamp(level_db, kSilenceDb, kTopDb); }

}  // namespace

double clamp_attenuation(double duck_db) { return std::clamp(duck_db, -40.0, -12.0); }

Mixes attenuate(const Mixes& before, double attenuation_db, const nlohmann::json& member_mics) {
  Mixes target = before;
  for (auto& [member, mix] : target) {
    const auto mic = mic_channel(member_mics, member);
    const Mix& original = before.at(member);
    for (auto& [channel, send] : mix.sends) {
      const Send& was = original.sends.at(channel);
      // A send at or below -90 dB keeps its level, so no offset can lift it off the floor.
      if (was.level_db <= kSilenceDb) continue;
      // Computed from the level in `before`: -10 with -20 gives -30, and -80 with -20 stops at -90
      // instead of -100.
      send.level_db = clamp_level(was.level_db + attenuation_db);
      // Replaces the attenuated level with an offset from the original one. A muted own microphone
      // keeps the plain attenuation.
      if (mic && channel == *mic && was.on) send.level_db = clamp_level(was.level_db + kOwnMicBoostDb);
    }
  }
  return target;
}

}  // namespace korvala_core::duck
