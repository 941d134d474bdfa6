// Parsing of the identifiers and addresses that stored records and peers carry as text: UUIDs
// in every form a standard parser accepts, and dotted-decimal IPv4 addresses. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace veltra_support {

// True for 32 hexadecimal digits of either case: bare, hyphenated 8-4-4-4-12, in braces
// ("{…}") or as a URN ("urn:uuid:…", the prefix in either case): `UuidForm::kFourFormsAnyCaseUrn`.
bool is_uuid_text(std::string_view text);

// Four decimal numbers 0 to 255 joined by dots, without leading zeros; the address in host
// byte order (first number in the top byte).
std::optional<std::uint32_t> parse_ipv4(std::string_view text);

// 10.0.0.0/8, 127.0.0.0/8, 169.254.0.0/16, 172.16.0.0/12 or 192.168.0.0/16.
bool is_private_or_loopback_ipv4(std::uint32_t address);

}  // namespace veltra_support
