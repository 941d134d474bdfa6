// File helpers shared by every library: an owned file descriptor, the atomic write (exclusive
// sibling temp file, flush, rename, flush the folder), capped reads and the data folder.
// Thread-safe; the functions keep no state.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <veltra_support/result.hpp>

namespace veltra_support {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// What went wrong with a file, without wording: callers phrase their own Dutch text.
struct FileError {
  enum class Kind { kNotFound, kTooLarge, kNotRegular, kIo };
  Kind kind = Kind::kIo;
  std::string detail;  // strerror text or a short description, for the caller's message
  int code = 0;        // the errno behind it (EISDIR for a folder, EFBIG past a size limit)
};

// The platform's own wording of an errno: "<strerror text> (os error N)", for callers that pass
// the I/O error on unchanged.
std::string os_error_text(int code);

struct WriteOptions {
  mode_t mode = 0600;
  // The sibling temporary file; empty means "<target>.<32 hex digits>.tmp".
  std::filesystem::path temp;
};

// A write that put its new content in place. The rename is the commit: when the folder flush
// after it fails, the target already holds the new content (readers see it), it may only not
// survive a power cut yet. The caller reports that; it must not treat the write as undone.
struct Written {
  std::optional<std::string> folder_not_flushed;  // the failed folder flush's error text
};

// Writes `bytes` to `target` so that readers see the old or the new content, never a mix:
// the temp file is created exclusively with `mode` before the first byte, flushed, renamed
// over the target, and the folder is flushed. A stale regular temp file of a fixed name is
// removed first; anything else in its place (a folder) makes the write fail. A failure means
// the target keeps its previous content.
Result<Written, FileError> write_atomic(const std::filesystem::path& target, std::string_view bytes,
                                        const WriteOptions& options = {});

// Creates `target` exclusively with `mode` and writes `bytes` (for copies that must not replace
// anything). Fails when the file exists.
Result<void, FileError> write_exclusive(const std::filesystem::path& target, std::string_view bytes, mode_t mode);

// A new file's write that failed, and at which step. A link refused because the target exists
// has code EEXIST.
struct LinkError {
  enum class Stage { kCreate, kWrite, kFlush, kLink };
  Stage stage = Stage::kCreate;
  FileError error;
};
// Creates `path` exclusively with `mode` (set before the first byte), writes, flushes and closes
// it; a failure after the create removes it again.
Result<void, LinkError> write_new_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode);
// Gives `target` its content only when the name is still free, never in part: the bytes go to
// the new temporary `temp` (write_new_file), which is then linked as `target` (a hard link never
// replaces a file); `temp` is removed in every case.
Result<void, LinkError> write_new_linked(const std::filesystem::path& target, const std::filesystem::path& temp,
                                         std::string_view bytes, mode_t mode);

// Reads a regular file of at most `max_bytes`; a larger file is kTooLarge and is not read.
Result<std::string, FileError> read_capped(const std::filesystem::path& path, std::uint64_t max_bytes);

// fsync on a folder so that a rename or a new file in it survives a crash.
Result<void, FileError> sync_folder(const std::filesystem::path& folder);
// The folder flush every write of this library calls: sync_folder, or the test seam below.
Result<void, FileError> flush_folder(const std::filesystem::path& folder);

// Test seam: the folder flush that write_atomic, write_exclusive and flush_folder call (tests provoke a
// failing flush with it, which no real file system offers on demand). nullptr restores
// sync_folder. Process-wide; only tests set it.
using FolderSync = Result<void, FileError> (*)(const std::filesystem::path& folder);
void set_folder_sync_for_tests(FolderSync sync);

// Creates the folder and its parents (mode 0700 for new ones).
Result<void, FileError> ensure_folder(const std::filesystem::path& folder);

// The one rule for an app's data folder. The platform folder is
// "$HOME/Library/Application Support/<folder_name>" (the same on Linux, so sibling apps' paths
// line up); empty without HOME.
std::optional<std::filesystem::path> platform_data_folder(std::string_view folder_name);
// $<env_name> when set and not empty (taken as it is), else the platform folder. An empty value
// counts as unset, so an app's files never land in whatever the current folder happens to be.
std::optional<std::filesystem::path> data_folder(std::string_view env_name, std::string_view folder_name);

// An environment variable, or nothing when unset.
std::optional<std::string> env(const char* name);

}  // namespace veltra_support
