// The proposed measuring steps: the advice round's default configuration (one step per stage
// channel of the display scene, then the four aux pairs) and the guided soundcheck's default step
// list, both from the display scene's channel list, the band roster and the current basis. Pure
// functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <korvala_core/soundcheck_v2/config.hpp>

namespace korvala_core::soundcheck {
struct Basis;
}

namespace korvala_core::soundcheck_v2 {

// The advice round's steps for the display scene's "channels" (any JSON value; only an array
// yields channel steps); a step of `basis` covering a channel decides its player and kind.
std::vector<Step> default_steps(const nlohmann::json& channels, const soundcheck::Basis* basis);

// `stored` when it holds steps, else its settings with the default steps.
Config default_configuration(Config stored, const nlohmann::json& channels, const soundcheck::Basis* basis);

// The guided soundcheck's proposed step objects ("channels", "instruction", "kind", "name",
// "player", "tolerance_db"), one per element of the display scene's "channels" array.
nlohmann::json guided_default_steps(const nlohmann::json& channels);

// The first roster member whose name (any case) occurs in `label`, or whose initials are one of
// its words; empty when none does.
std::string roster_player(std::string_view label);

}  // namespace korvala_core::soundcheck_v2
