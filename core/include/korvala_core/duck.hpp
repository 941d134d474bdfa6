// The arithmetic of the listening mode: every audible send of every member's mix lowered by one
// attenuation, each member's own microphone raised by 6 dB instead. Pure functions; any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <korvala_core/mix.hpp>

namespace korvala_core::duck {

inline constexpr double kDefaultAttenuationDb = -26.0;
inline constexpr double kOwnMicBoostDb = 6.0;

// The requested attenuation clamped to -40..-12 dB.
double clamp_attenuation(double duck_db);

// The attenuated mixes of `before`, with `member_mics` the band configuration's member name ->
// channel number (or null) and `attenuation_db` already clamped.
Mixes attenuate(const Mixes& before, double attenuation_db, const nlohmann::json& member_mics);

}  // namespace korvala_core::duck
