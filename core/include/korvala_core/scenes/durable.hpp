// The core's crash-safe file write and the fingerprint of scene texts. After a crash the target
// holds its whole old or its whole new content; the only other names that may appear beside it
// are the temporary siblings "<stem>.<32 hex digits>.tmp". Pure; any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <veltra_support/result.hpp>

namespace korvala_core::scenes {

// Creates the missing parent folders, writes `bytes` to an exclusive sibling temporary file,
// flushes it, renames it onto `target` and flushes the folder. A failure answers the platform's
// error text ("<message> (os error N)") and leaves the temporary file where it is.
veltra_support::Status durable(const std::filesystem::path& target, std::string_view bytes);

// The temporary sibling of `target` for the 32 hex digits `hex` ("index.json" -> "index.<hex>.tmp").
std::filesystem::path temporary_name(const std::filesystem::path& target, std::string_view hex);

// SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string checksum(std::string_view bytes);

}  // namespace korvala_core::scenes
