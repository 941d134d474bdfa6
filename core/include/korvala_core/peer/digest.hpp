// The canonical JSON text of a value (compact, the keys of every object in ascending byte
// order, "/" and non-ASCII text unescaped, other control characters as \u00xx), the digest
// copies of the app compare (SHA-256 of that text as 64 lower-case hexadecimal digits) and the
// seal of band link messages (HMAC-SHA-256 keyed with the 32 ASCII bytes of a band code).
// Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include <veltra_support/result.hpp>

namespace korvala_core::peer {

// The display protocol every copy of the band link speaks.
inline constexpr int kDisplayProtocol = 5;

// The writer's own text for a value holding text that is not UTF-8.
veltra_support::Result<std::string> canonical_text(const nlohmann::json& value);

std::string digest(const nlohmann::json& value);
// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string byte_digest(std::string_view bytes);

// {"mac": the 32 tag bytes as integers, "payload": the canonical text}.
veltra_support::Result<nlohmann::json> seal(std::string_view code, const nlohmann::json& value);
// The sealed value's payload: "Bandbericht ontbreekt", "Bandbericht ongeldig" or "Bandcode of
// afzender klopt niet" (the tag is compared over all its bytes, in constant time).
veltra_support::Result<nlohmann::json> open(std::string_view code, const nlohmann::json& sealed);

// "display_protocol" must be the integer 5, else "Werk alle Korvala-apps bij voor de actuele
// nummerweergave".
veltra_support::Status require_display_protocol(const nlohmann::json& value);

// One JSON text read strictly (whitespace only around it, no repeated keys, bounded nesting).
std::optional<nlohmann::json> parse_strict(std::string_view text);

}  // namespace korvala_core::peer
