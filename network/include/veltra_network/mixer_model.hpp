// The mixers the system works with: the ten X32/M32 model codes of the "/info" answer, their
// display names and local preamps, scene compatibility, the description of a found mixer and
// the input-routing guard that tells the stage mixer from a front-of-house mixer.
// Pure functions over constant data; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <veltra_support/result.hpp>

namespace veltra_network::mixer_model {

// ASCII a-z upper-cased and every blank (U+0020) removed; nothing else changes.
std::string normalize(std::string_view model);

bool supported(std::string_view model);

// The display name; a code outside the table comes back exactly as passed.
std::string name(std::string_view model);

// {code: display name} for the ten table rows.
nlohmann::json names();

// Local preamps of the model; 32 for a code outside the table.
std::uint8_t local_preamps(std::string_view model);

// Whether a scene stored on `backup_model` may be loaded on `mixer_model`.
bool scene_compatible(std::string_view backup_model, std::string_view mixer_model);

// True for a network name the mixer makes up itself, such as "X32RACK-0A-1B-2C".
bool default_network_name(std::string_view network_name);

// {firmware, host, label, model, model_name, name}; the label joins the display name, the
// network name (when it says more than the model), the host and "firmware {v}" with " · ".
nlohmann::json describe(std::string_view model, std::string_view network_name, std::string_view host,
                        std::string_view firmware);

// "Back-up is van een {backup}, deze mixer is een {mixer}. Gebruik voor migratie X32-Edit".
std::string mismatch(std::string_view backup_model, std::string_view mixer_model);

// Accepts an input routing whose first four blocks are local analogue or card inputs 1-8, 9-16,
// 17-24 or 25-32; refuses AES50 sources (a front-of-house mixer) and anything unreadable.
veltra_support::Status require_stage_routing(std::string_view routing);

}  // namespace veltra_network::mixer_model
