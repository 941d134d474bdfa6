// Helpers of the start-mix folder: the crash-safe write of one document and the UUID forms a
// received generation or a journal id may take.
#pragma once

#include <filesystem>
#include <string_view>

#include <veltra_support/result.hpp>

namespace korvala_core::startmix {

// Writes `text` so that a crash leaves the old or the new document, creating the folder when
// needed; a failure answers the platform's error text unchanged.
veltra_support::Status write_document(const std::filesystem::path& path, std::string_view text);

// True for a UUID as hyphenated, plain 32-digit, braced or URN text, in either case.
bool reads_as_uuid(std::string_view text);

}  // namespace korvala_core::startmix
