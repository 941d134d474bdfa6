// Comparing a member's current mix with a saved mix profile: one difference record per channel
// whose send differs beyond the mixer's resolution. Pure functions; any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <korvala_core/mix.hpp>

namespace korvala_core::profiles {

// True when the two send settings differ as the mixer would store them: other fader positions
// (at 1/160), pans 1.1 or more apart, or other on states.
bool send_differs(const Send& current, const Send& saved);

// True when `current` differs from the saved profile as the mixer would store them: another
// master fader position (at 1/1023), a send that differs, or a channel the profile lacks.
bool mix_differs(const Mix& current, const Mix& saved);

// The difference records of every send of `current` (channel order) that differs from the
// send of the same channel in `saved`; names from `band_config["channels"]`.
nlohmann::json differences(const Mix& current, const Mix& saved, const nlohmann::json& band_config);

}  // namespace korvala_core::profiles
