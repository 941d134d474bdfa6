// Helper of the start-mix folder: the crash-safe write of one document.
#pragma once

#include <filesystem>
#include <string_view>

#include <veltra_support/result.hpp>

namespace korvala_core::startmix {

// Writes `text` with the crash-safe write, creating the folder when needed; a failure answers
// the platform's error text unchanged. Once the new document is in place the write counts as
// done (a folder flush failing after it is reported, not undone), so callers that act on it
// never disagree with the file.
veltra_support::Status write_document(const std::filesystem::path& path, std::string_view text);

}  // namespace korvala_core::startmix
