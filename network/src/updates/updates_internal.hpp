// Rules shared by the update check and the downloads; not part of the library's interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace veltra_network::updates {

bool ascii_alnum(char c);
// The member `key` of an object, or null for a missing member or a value that is no object.
const nlohmann::json* member(const nlohmann::json& object, const char* key);
// A non-negative integer (never a fraction).
std::optional<std::uint64_t> whole_number(const nlohmann::json* value);
// Exactly 64 hexadecimal digits of either case.
bool sha256_text(const nlohmann::json* value);
// An integer from 1 to 200 MiB.
std::optional<std::uint64_t> release_size(const nlohmann::json* value);
// "korvala", "tavendro", "quenmar" or "stavlo".
bool known_app(std::string_view app);
// "zip", "exe" or "apk" for "mac", "windows" and "android".
std::optional<std::string_view> extension_for(std::string_view platform);

}  // namespace veltra_network::updates
