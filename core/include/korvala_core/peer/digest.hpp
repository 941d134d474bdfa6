// The digest copies of the app compare (scene, profiles, recovery data): SHA-256 over the
// canonical JSON text of a value (compact, keys in ascending byte order) as 64 lower-case
// hexadecimal digits. Pure; any thread.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace korvala_core::peer {

std::string digest(const nlohmann::json& value);

}  // namespace korvala_core::peer
