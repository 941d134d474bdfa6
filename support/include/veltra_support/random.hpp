// Secrets, tokens and ids from the operating system's random source, constant-time comparison
// of secrets, and the one-shot SHA-256 digests and HMAC-SHA256 signatures every library uses.
// Thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace veltra_support {

// Fills `out` from getrandom(2). Aborts the process when the OS source fails: nothing here
// may continue with predictable secrets.
void random_bytes(std::span<std::uint8_t> out);

// A random version-4 UUID in lower-case hyphenated text.
std::string uuid_v4();

// `byte_count` random bytes as lower-case hexadecimal (2 digits a byte).
std::string random_hex(std::size_t byte_count);

// True when `text` is a UUID in lower-case hyphenated form (any version): `UuidForm::kLowerHyphenated`.
bool is_lower_uuid(std::string_view text);

// Compares two byte strings in time that depends only on their lengths.
bool constant_time_equal(std::string_view a, std::string_view b);

// Lower-case hexadecimal of bytes.
std::string hex_lower(std::span<const std::uint8_t> bytes);
std::string hex_lower(std::string_view bytes);

using Sha256Digest = std::array<std::uint8_t, 32>;

// The SHA-256 digest of `bytes`.
Sha256Digest sha256(std::span<const std::uint8_t> bytes);
Sha256Digest sha256(std::string_view bytes);

// The HMAC-SHA256 of `message` under `key`.
Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message);
Sha256Digest hmac_sha256(std::string_view key, std::string_view message);

}  // namespace veltra_support
