// The core's crash-safe file write and the fingerprint of scene texts. After a crash the target
// holds its whole old or its whole new content; the only other names that may appear beside it
// are the temporary siblings "<stem>.<32 hex digits>.tmp". Pure; any thread.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include <veltra_support/files.hpp>
#include <veltra_support/result.hpp>

namespace korvala_core::scenes {

// Creates the missing parent folders, writes `bytes` to an exclusive sibling temporary file,
// flushes it, renames it onto `target` and flushes the folder. A failure answers the platform's
// error text ("<message> (os error N)") and leaves the temporary file where it is; that includes
// a failed folder flush after the rename, when the target already holds the new content.
veltra_support::Status durable(const std::filesystem::path& target, std::string_view bytes);

// The same write, telling the two kinds of failure apart: an error means the target was not
// replaced; `folder_not_flushed` means it was (readers see the new content), only the folder
// entry may not survive a power cut yet. A holder that keeps in memory what is on disk takes
// the new content in either case of success. `mode` is the new file's permission bits before
// the umask.
veltra_support::Result<veltra_support::Written> durable_write(const std::filesystem::path& target,
                                                              std::string_view bytes, mode_t mode = 0666);

// For holders whose memory follows the file: the write counts as done once the rename put the
// new content in place; a folder flush that failed after it is reported on the error stream and
// never undone.
veltra_support::Status durable_kept(const std::filesystem::path& target, std::string_view bytes);

// The temporary sibling of `target` for the 32 hex digits `hex` ("index.json" -> "index.<hex>.tmp").
std::filesystem::path temporary_name(const std::filesystem::path& target, std::string_view hex);

// SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string checksum(std::string_view bytes);

}  // namespace korvala_core::scenes
