/*
 * File helpers that report failures as values and care about what survives a crash. The writers
 * share one pattern: create a name that must not exist yet, set its mode, write, fsync, close, and
 * then flush the parent folder so the new name lasts too. write_atomic replaces a target by
 * rename, while write_new_linked publishes by hard link and refuses an existing target. UniqueFd
 * owns the descriptors, and flush_folder passes through a hook that tests can replace.
 */
#include <veltra_support/files.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <veltra_support/random.hpp>

namespace veltra_support {
namespace {

// Null means that the real sync_folder is used.
std::atomic<FolderSync> g_folder_sync{nullptr};

// Reads errno, so it must run before any other call that may change it, unlink included.
Failure<FileError> io_error(FileError::Kind kind = FileError::Kind::kIo) {
  const int code = errno;
  return fail(FileError{kind, std::strerror(code), code});
}

Result<void, FileError> write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write may take fewer bytes than offered; the loop goes on from `done`.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_error();
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// O_EXCL makes an existing name an error, so the unlinks below remove just the file created here.
// A failed open therefore removes nothing.
Result<void, FileError> create_and_write(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd.valid()) return io_error();
  // The umask may have narrowed the mode; never widen it past what was asked, but make sure
  // the asked bits hold before any byte is written.
  if (::fchmod(fd.get(), mode) != 0) {
    const auto error = io_error();
    ::unlink(path.c_str());
    return error;
  }
  if (auto written = write_all(fd.get(), bytes); !written) {
    ::unlink(path.c_str());
    return written;
  }
  if (::fsync(fd.get()) != 0) {
    const auto error = io_error();
    ::unlink(path.c_str());
    return error;
  }
  // Closed by hand because close can report a late write error, which the destructor would drop.
  // release() gives up ownership first, so the descriptor is not closed a second time.
  if (::close(fd.release()) != 0) {
    const auto error = io_error();
    ::unlink(path.c_str());
    return error;
  }
  return {};
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // release() empties `other` before reset closes the old descriptor; the self check keeps a
  // self-move from changing anything.
  if (this != &other) reset(other.release());
  return *this;
}

UniqueFd::~UniqueFd() { reset(); }

int UniqueFd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<void, FileError> sync_folder(const std::filesystem::path& folder) {
  // The parent path of a bare name such as "a.txt" is empty and stands for the current folder.
  UniqueFd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return io_error();
  int result = 0;
  do {
    result = ::fsync(fd.get());
  } while (result != 0 && errno == EINTR);
  if (result != 0) return io_error();
  return {};
}

Result<void, FileError> ensure_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  if (std::filesystem::is_directory(folder, ec)) return {};
  std::filesystem::path partial;
  // Creates the missing levels from the top down, each open to its owner alone.
  for (const auto& part : folder) {
    partial /= part;
    if (std::filesystem::is_directory(partial, ec)) continue;
    // EEXIST is tolerated because another process may create the folder between the check and
    // mkdir. It may also mean a plain file of that name, which the check after the loop catches.
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return io_error();
  }
  if (!std::filesystem::is_directory(folder, ec)) return fail(FileError{FileError::Kind::kIo, "geen map"});
  return {};
}

void set_folder_sync_for_tests(FolderSync sync) { g_folder_sync.store(sync); }

Result<void, FileError> flush_folder(const std::filesystem::path& folder) {
  const FolderSync replaced = g_folder_sync.load();
  return replaced != nullptr ? replaced(folder) : sync_folder(folder);
}

// Fails when the target exists. An error from the folder flush is returned too, and by then the
// file is already in place.
Result<void, FileError> write_exclusive(const std::filesystem::path& target, std::string_view bytes, mode_t mode) {
  VELTRA_TRY(create_and_write(target, bytes, mode));
  return flush_folder(target.parent_path());
}

// Like create_and_write, but the error also names the stage that failed, and the parent folder is
// not flushed.
Result<void, LinkError> write_new_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  using Stage = LinkError::Stage;
  // The error argument is built before this body runs, so errno is read before unlink can
  // overwrite it.
  const auto failed = [&](Stage stage, FileError error) {
    ::unlink(path.c_str());
    return fail(LinkError{stage, std::move(error)});
  };
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd.valid()) {
    const int code = errno;  // the name is not ours: nothing to remove
    return fail(LinkError{Stage::kCreate, FileError{FileError::Kind::kIo, std::strerror(code), code}});
  }
  if (::fchmod(fd.get(), mode) != 0) return failed(Stage::kCreate, io_error().error);
  if (auto written = write_all(fd.get(), bytes); !written) return failed(Stage::kWrite, std::move(written).error());
  if (::fsync(fd.get()) != 0) return failed(Stage::kFlush, io_error().error);
  if (::close(fd.release()) != 0) return failed(Stage::kFlush, io_error().error);
  return {};
}

Result<void, LinkError> write_new_linked(const std::filesystem::path& target, const std::filesystem::path& temp,
                                         std::string_view bytes, mode_t mode) {
  VELTRA_TRY(write_new_file(temp, bytes, mode));
  // link fails when the target exists, where rename would replace it. Both names must be on one
  // file system. Since the temporary file is complete and flushed by now, the target appears with
  // its full content or not at all.
  if (::link(temp.c_str(), target.c_str()) != 0) {
    const int code = errno;
    ::unlink(temp.c_str());
    return fail(LinkError{LinkError::Stage::kLink, FileError{FileError::Kind::kIo, std::strerror(code), code}});
  }
  ::unlink(temp.c_str());
  // The link is the commit; a folder that could not be flushed leaves it in place all the same.
  (void)flush_folder(target.parent_path());
  return {};
}

Result<Written, FileError> write_atomic(const std::filesystem::path& target, std::string_view bytes,
                                        const WriteOptions& options) {
  std::filesystem::path temp = options.temp;
  // The default name sits beside the target, because rename cannot cross file systems; 32 random
  // hex digits keep concurrent writers apart. A caller that passes its own name must choose one on
  // the same file system.
  if (temp.empty()) {
    temp = target;
    temp += "." + random_hex(16) + ".tmp";
  } else {
    struct stat st {};
    // A fixed name may be left over from an interrupted run and would make the exclusive create
    // fail. lstat does not follow links, so anything but a regular file stays and the create then
    // reports it.
    if (::lstat(temp.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(temp.c_str());
  }
  VELTRA_TRY(create_and_write(temp, bytes, options.mode));
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const auto error = io_error();
    ::unlink(temp.c_str());
    return error;
  }
  Written written;
  // The rename has already happened, so a failed flush is noted in the result instead of being
  // returned as an error.
  if (auto flushed = flush_folder(target.parent_path()); !flushed) {
    written.folder_not_flushed = std::move(flushed).error().detail;
  }
  return written;
}

Result<std::string, FileError> read_capped(const std::filesystem::path& path, std::uint64_t max_bytes) {
  // Non-blocking, so that a FIFO (or a device) put in place of the file cannot hold the open
  // until a writer appears; such a path is refused below as no regular file.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return io_error(errno == ENOENT ? FileError::Kind::kNotFound : FileError::Kind::kIo);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return io_error();
  if (!S_ISREG(st.st_mode)) {
    return fail(FileError{FileError::Kind::kNotRegular, "geen gewoon bestand", S_ISDIR(st.st_mode) ? EISDIR : EINVAL});
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  // Non-blocking mode was wanted for the open alone; the reads below expect ordinary blocking
  // behaviour.
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return io_error();
  // Refuses an oversized file before reading it. The size can still change afterwards, so the loop
  // checks the limit again; exactly `max_bytes` is allowed.
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    return fail(FileError{FileError::Kind::kTooLarge, "bestand te groot", EFBIG});
  }
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_error();
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
    if (out.size() > max_bytes) return fail(FileError{FileError::Kind::kTooLarge, "bestand te groot", EFBIG});
  }
  return out;
}

// Code 2 gives "No such file or directory (os error 2)" on Linux.
std::string os_error_text(int code) {
  return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::filesystem::path> platform_data_folder(std::string_view folder_name) {
  auto home = env("HOME");
  if (!home || home->empty()) return std::nullopt;
  return std::filesystem::path(*home) / "Library" / "Application Support" / std::string(folder_name);
}

// A non-empty variable is used as the whole path, without `folder_name` appended; an empty one
// counts as unset.
std::optional<std::filesystem::path> data_folder(std::string_view env_name, std::string_view folder_name) {
  if (auto value = env(std::string(env_name).c_str()); value && !value->empty()) return std::filesystem::path(*value);
  return platform_data_folder(folder_name);
}

}  // namespace veltra_support
