#include <korvala_app_lib/web_storage.hpp>

#include <sys/stat.h>

#include <cerrno>

#include <veltra_support/files.hpp>

namespace korvala_app_lib {

namespace {

constexpr const char* kUnavailable = "Opslag van de webweergave niet beschikbaar";

veltra_support::Status private_folder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return veltra_support::fail(kUnavailable);
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return veltra_support::fail(kUnavailable);
  if ((st.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) return veltra_support::fail(kUnavailable);
  return {};
}

}  // namespace

veltra_support::Result<WebStorage> web_storage(const std::filesystem::path& data_folder) {
  if (!veltra_support::ensure_folder(data_folder)) return veltra_support::fail(kUnavailable);
  WebStorage storage{data_folder / kWebDataFolder, data_folder / kWebCacheFolder};
  VELTRA_TRY(private_folder(storage.data));
  VELTRA_TRY(private_folder(storage.cache));
  return storage;
}

}  // namespace korvala_app_lib
