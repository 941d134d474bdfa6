// The checked recovery of a stored attenuation: proving, channel by channel, that a member's
// mix on the mixer is still one of the two known states, and writing the mixes from before
// back only then. Called under the Controller lock with the Controller's mixer client.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include <korvala_core/mix.hpp>
#include <veltra_support/result.hpp>

namespace korvala_core::osc {
class X32;
}

namespace korvala_core::recovery {

// Checks the live mix of `member` against the reference mix: the master and every pan and on
// state must equal the reference's, every level the reference's or the alternative's (as the
// mixer's fader positions). "Herstel gestopt: {member} master wijkt af van het herstelpunt" or
// "Herstel gestopt: {member} CH {channel} wijkt af van het herstelpunt".
veltra_support::Status check_mix(std::string_view member, const Mix& live, const Mix& reference,
                                 const Mix& alternative);

// Verifies all five mixes against the duck's `before` and `target`, then writes `before` back
// member by member (only the channels still attenuated) and proves each result. Answers the
// five mixes as read back, in their stored form (even whole pans). Nothing is written when the
// first verification fails.
veltra_support::Result<Mixes> restore_checked(osc::X32& x32, const nlohmann::json& band_config, const Duck& duck);

}  // namespace korvala_core::recovery
