/*
 * Replaces a file's contents so that a reader of the target path finds either the old bytes or the
 * complete new ones. durable_write fills a uniquely named sibling file, flushes and closes it,
 * renames it over the target and then flushes the folder. A failure up to the rename is an error,
 * while a failed folder flush travels inside a successful result because the new content is
 * already in place. durable turns that late failure into an error; durable_kept prints it to
 * stderr and succeeds.
 */
#include <korvala_core/scenes/durable.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <veltra_support/files.hpp>
#include <veltra_support/random.hpp>

namespace korvala_core::scenes {
namespace {

veltra_support::Failure<std::string> os_error(int number) {
  return veltra_support::fail(veltra_support::os_error_text(number));
}

// Grows the path one component at a time, so "a/b/c" tries a, a/b and a/b/c. EEXIST is accepted
// because another process may create the folder between stat and mkdir.
veltra_support::Status create_folders(const std::filesystem::path& folder) {
  std::filesystem::path partial;
  for (const auto& part : folder) {
    partial /= part;
    struct stat st {};
    if (::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (::mkdir(partial.c_str(), 0777) != 0 && errno != EEXIST) return os_error(errno);
  }
  return {};
}

// fsync, repeated while interrupted (Linux has no stronger full flush for a file).
int flush(int fd) {
  int result = 0;
  do {
    result = ::fsync(fd);
  } while (result != 0 && errno == EINTR);
  return result;
}

}  // namespace

// Replaces the last extension: "show.json" with hex "ab12" gives "show.ab12.tmp". A leading dot is
// no extension, so ".show" gives ".show.ab12.tmp". The result stays in the target's folder because
// rename cannot cross filesystems.
std::filesystem::path temporary_name(const std::filesystem::path& target, std::string_view hex) {
  const std::string name = target.filename().string();
  const std::size_t dot = name.rfind('.');
  const std::string stem = (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
  return target.parent_path() / (stem + "." + std::string(hex) + ".tmp");
}

veltra_support::Result<veltra_support::Written> durable_write(const std::filesystem::path& target,
                                                              std::string_view bytes, mode_t mode) {
  const std::filesystem::path folder = target.parent_path();
  if (!folder.empty()) VELTRA_TRY(create_folders(folder));

  // The simple form of a random version-4 UUID: 32 hex digits.
  std::string hex = veltra_support::uuid_v4();
  std::erase(hex, '-');
  const std::filesystem::path temp = temporary_name(target, hex);

  // O_EXCL makes an existing file of this name an error instead of something to overwrite.
  veltra_support::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd.valid()) return os_error(errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write may take fewer bytes than offered, so each round continues at the first unwritten
    // byte.
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (flush(fd.get()) != 0) return os_error(errno);
  // The flush must come before the rename, or a crash could leave the target name on incomplete
  // content. release gives up ownership first, so the descriptor is not closed twice.
  if (::close(fd.release()) != 0) return os_error(errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) return os_error(errno);

  veltra_support::Written written;
  if (!folder.empty()) {
    if (auto flushed = veltra_support::flush_folder(folder); !flushed) {
      written.folder_not_flushed = veltra_support::os_error_text(flushed.error().code);
    }
  }
  return written;
}

veltra_support::Status durable(const std::filesystem::path& target, std::string_view bytes) {
  VELTRA_ASSIGN(const veltra_support::Written written, durable_write(target, bytes));
  if (written.folder_not_flushed) return veltra_support::fail(*written.folder_not_flushed);
  return {};
}

veltra_support::Status durable_kept(const std::filesystem::path& target, std::string_view bytes) {
  VELTRA_ASSIGN(const veltra_support::Written written, durable_write(target, bytes));
  if (written.folder_not_flushed) {
    std::fputs(("korvala: " + target.filename().string() + " bewaard, map niet weggeschreven: " +
                *written.folder_not_flushed + "\n")
                   .c_str(),
               stderr);
  }
  return {};
}

std::string checksum(std::string_view bytes) {
  return veltra_support::hex_lower(veltra_support::sha256(bytes));
}

}  // namespace korvala_core::scenes
