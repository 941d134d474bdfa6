// Receipts of the desktop downloads this app stored, and the pruning of old downloads: only
// files it can prove it wrote (listed, unchanged) are ever deleted.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <veltra_network/updates.hpp>
#include <veltra_support/address_text.hpp>
#include <veltra_support/files.hpp>
#include <veltra_support/record.hpp>
#include <veltra_support/text.hpp>

#include "updates_internal.hpp"

namespace veltra_network::updates {
namespace {

using json = nlohmann::json;
using veltra_support::fail;

constexpr std::uint64_t kMaxReceiptsBytes = 1024 * 1024;
constexpr std::chrono::seconds kKeepDesktop{2'592'000};  // 30 days


// Entries that pass have a string name without path separators, a valid size and a valid digest.
// The code below relies on this when it reads entry["name"] without a check.
bool counts_for(const json& entry, std::string_view app) {
  const json* name = member(entry, "name");
  return name != nullptr && name->is_string() && managed_name(app, name->get_ref<const std::string&>()) &&
         release_size(member(entry, "size")).has_value() && sha256_text(member(entry, "sha256"));
}

// One candidate of the Android pruning: an "update-<uuid>" folder holding only "update.apk".
struct AndroidFolder {
  std::filesystem::path path;
  std::chrono::system_clock::time_point time;
};

// The modification time of the entry itself (a symbolic link is not followed).
std::optional<std::chrono::system_clock::time_point> modified(const std::filesystem::path& path,
                                                              struct stat* out = nullptr) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  if (out != nullptr) *out = info;
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
}

// The folder qualifies only if its single entry is a regular file with this name. "update.apk"
// beside a "notes.txt" gives two entries, so the folder is kept.
bool only_update_apk(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::directory_iterator it(folder, error);
  if (error) return false;
  std::size_t entries = 0;
  bool apk = false;
  for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) break;
    ++entries;
    std::error_code type_error;
    // The status of the entry itself: a symbolic link called "update.apk" is no regular file and
    // disqualifies the folder.
    const auto status = it->symlink_status(type_error);
    apk = !type_error && it->path().filename() == "update.apk" && std::filesystem::is_regular_file(status);
  }
  // `apk` holds the answer for the last entry read, which is enough because there may be only one.
  return entries == 1 && apk;
}

}  // namespace

// For "stavlo", "VELTRA_stavlo_1.4.0.exe" is accepted and "VELTRA_stavlo_/../x.exe" is not.
// Refusing both separators keeps `folder / name` directly inside the folder, which the pruning
// needs before it deletes by name.
bool managed_name(std::string_view app, std::string_view name) {
  const std::string prefix = "VELTRA_" + std::string(app) + "_";
  return name.starts_with(prefix) && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos && (name.ends_with(".exe") || name.ends_with(".zip"));
}

// A missing, unreadable or unrecognised file gives an empty list, not an error. Entries that do
// not count for `app` are left out, so they are also absent when a caller saves the list again.
std::vector<json> receipt_entries(const std::filesystem::path& folder, std::string_view app) {
  // A pipe in the file's place would hold the read until someone writes to it.
  struct stat info {};
  const auto path = folder / kReceiptsFile;
  if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) return {};
  auto text = veltra_support::read_capped(path, kMaxReceiptsBytes);
  if (!text) return {};
  auto node = veltra_support::record::parse(*text);
  json receipts;
  if (!node || !veltra_support::record::read_into(*node, receipts) || !receipts.is_object()) return {};
  const json* schema = member(receipts, "schema");
  const json* files = member(receipts, "files");
  // The type is tested as well as the value because the JSON library finds 1.0 equal to 1.
  if (schema == nullptr || !(schema->is_number_integer() || schema->is_number_unsigned()) || *schema != 1 ||
      files == nullptr || !files->is_array()) {
    return {};
  }
  std::vector<json> out;
  for (const json& entry : *files) {
    if (counts_for(entry, app)) out.push_back(entry);
  }
  return out;
}

veltra_support::Status save_receipt(const std::filesystem::path& folder, const std::vector<json>& entries) {
  std::string text;
  // dump() throws on text that is not valid UTF-8. The text is complete before the file is opened,
  // so such a failure leaves the stored receipts as they were.
  try {
    text = json{{"files", entries}, {"schema", 1}}.dump();
  } catch (const json::exception&) {
    return fail("Downloadbewijs kon niet worden gemaakt");
  }
  // Rewritten in place; a symbolic link in its place is not followed, and anything but a regular
  // file (a pipe, a device) is left alone without waiting for it.
  const auto path = folder / kReceiptsFile;
  veltra_support::UniqueFd file(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644));
  struct stat info {};
  // The file is emptied only after fstat shows a regular file; that is why the open above does not
  // ask for truncation.
  if (!file.valid() || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || ::ftruncate(file.get(), 0) != 0) {
    return fail("Downloadbewijs kon niet worden opgeslagen");
  }
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(file.get(), rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("Downloadbewijs kon niet worden opgeslagen");
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(file.release()) != 0) return fail("Downloadbewijs kon niet worden opgeslagen");
  return {};
}

veltra_support::Status record_owned_download(const std::filesystem::path& folder, std::string_view app,
                                             const std::filesystem::path& target, const json& release) {
  const std::string name = target.filename().string();
  // Tested here because a name that is not UTF-8 could not be written as JSON later.
  if (!veltra_support::valid_utf8(name)) return fail("Updatebestandsnaam ongeldig");
  if (!managed_name(app, name)) return fail("Updatebestand buiten de beheerde downloadmap");
  std::vector<json> entries = receipt_entries(folder, app);
  // The older entry for this name goes first, so a repeated download leaves one entry with the new
  // size and digest.
  std::erase_if(entries, [&](const json& entry) { return entry["name"] == name; });
  // A missing member is stored as null. With a null size or digest, counts_for() skips the entry
  // at the next read.
  const auto copy = [&](const char* key) {
    const json* value = member(release, key);
    return value == nullptr ? json() : *value;
  };
  entries.push_back(json{{"name", name}, {"sha256", copy("sha256")}, {"size", copy("size")}, {"version", copy("version")}});
  return save_receipt(folder, entries);
}

// Deletes a listed file only if it is a regular file, was last modified over 30 days ago and still
// matches its receipt. At 31 days an unchanged file goes; at 29 days it stays.
void prune_old_desktop(std::string_view app, const std::filesystem::path& folder, const veltra_support::Clock& clock) {
  const auto cutoff = clock.system_now() - kKeepDesktop;
  std::vector<json> kept;
  for (const json& entry : receipt_entries(folder, app)) {
    const auto file = folder / entry["name"].get<std::string>();
    struct stat info {};
    const auto time = modified(file, &info);
    // The order matters: `info` is filled only when `time` has a value, and verified() reads the
    // whole file, so it comes last and runs only for old files. A file changed since its download
    // fails it and is kept.
    const bool remove = time && S_ISREG(info.st_mode) && *time < cutoff && verified(file, entry);
    if (remove) {
      std::error_code ignored;
      std::filesystem::remove(file, ignored);
      continue;
    }
    // Young, changed and missing files all keep their entry; only the entries of files chosen for
    // removal are dropped.
    kept.push_back(entry);
  }
  (void)save_receipt(folder, kept);
}

// Keeps the folder of `target` and the two newest others. With five matching folders, the new one
// included, the two oldest are removed.
void prune_android_cache(const std::filesystem::path& folder, const std::filesystem::path& target) {
  std::error_code error;
  std::filesystem::directory_iterator it(folder, error);
  if (error) return;
  std::vector<AndroidFolder> candidates;
  for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) break;
    const std::string name = it->path().filename().string();
    // 7 is the length of "update-". The prefix test has to come first, because substr throws when
    // the name is shorter than that.
    if (!veltra_support::valid_utf8(name) || !name.starts_with("update-") ||
        !veltra_support::is_uuid_text(std::string_view(name).substr(7))) {
      continue;
    }
    std::error_code type_error;
    const auto status = it->symlink_status(type_error);
    if (type_error || !std::filesystem::is_directory(status) || !only_update_apk(it->path())) continue;
    // A folder whose time cannot be read gets the clock's epoch, which sorts it among the oldest
    // and so among the first to go.
    candidates.push_back({it->path(), modified(it->path()).value_or(std::chrono::system_clock::time_point{})});
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const AndroidFolder& a, const AndroidFolder& b) { return a.time > b.time; });
  const auto own = target.parent_path();
  int kept = 0;
  for (const auto& candidate : candidates) {
    // The folder just filled is skipped before counting, so it does not use up one of the two
    // places, whatever its time says.
    if (candidate.path == own) continue;
    if (kept < 2) {
      ++kept;
      continue;
    }
    std::error_code ignored;
    // Two plain removals instead of a recursive one: a folder is removed only when empty, so
    // anything added since the scan survives together with its folder.
    if (std::filesystem::remove(candidate.path / "update.apk", ignored)) std::filesystem::remove(candidate.path, ignored);
  }
}

}  // namespace veltra_network::updates
