// Secrets, tokens and ids from the operating system's random source, and constant-time
// comparison of secrets. Thread-safe.
#pragma once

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

// True when `text` is a UUID in lower-case hyphenated form (any version).
bool is_lower_uuid(std::string_view text);

// Compares two byte strings in time that depends only on their lengths.
bool constant_time_equal(std::string_view a, std::string_view b);

// Lower-case hexadecimal of bytes.
std::string hex_lower(std::span<const std::uint8_t> bytes);
std::string hex_lower(std::string_view bytes);

}  // namespace veltra_support
