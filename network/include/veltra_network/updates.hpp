// The update service: the check of the maker's update feed (strict validation, one release per
// app and platform, cached per app, platform and installed version) and the verified download
// of a confirmed release into a folder (streamed to a ".part" file, size and SHA-256 checked,
// renamed into place, a receipt kept, older downloads pruned). Nothing here installs, opens or
// runs a downloaded file. `check` and `download` block (one HTTPS request each, through the
// internet route); run them on worker threads. Every operation is thread-safe; two downloads
// into one folder must not run at the same time.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <veltra_support/clock.hpp>
#include <veltra_support/result.hpp>

namespace veltra_network::updates {

inline constexpr std::uint64_t kMaxDownloadBytes = 209'715'200;  // 200 MiB
inline constexpr std::size_t kMaxFeedBytes = 65'536;
inline constexpr const char* kReceiptsFile = ".veltra-update-receipts.json";

// Where the feed and the downloads live: "https://" and the host of the maker's online service
// (a build setting). Tests point it at a loopback double and name the CA that signs its
// certificate; the running app never changes it.
struct Origin {
  std::string url;
  std::string test_ca_pem;
};
Origin origin();
void set_origin_for_tests(Origin origin);

// ---- check -------------------------------------------------------------------------------

// The answer for `app` on `platform` with the installed version `current`: {"current",
// "fallback", "release", "status"} or {"current", "fallback", "message", "status"}, or a Dutch
// text. Unforced checks answer from the cache while it is fresh (6 hours after an answer,
// 10 minutes after an error); forced checks always fetch and replace the cached outcome.
veltra_support::Result<nlohmann::json> check(std::string_view app, std::string_view platform, std::string_view current,
                                             bool force, const veltra_support::Clock& clock = *veltra_support::system_clock());

// The answer from an already parsed feed. Pure.
veltra_support::Result<nlohmann::json> select(const nlohmann::json& feed, std::string_view app,
                                              std::string_view platform, std::string_view current);

// "MAJOR.MINOR.PATCH" with ASCII digits only, each fitting 64 bits.
std::optional<std::array<std::uint64_t, 3>> version(std::string_view text);

// True for origin + "/downloads/" + a plain file name ending in ".apk", ".exe" or ".zip".
bool safe_download(std::string_view address);

// The release version of the cached answer, whatever its age; nothing while a check holds the
// cache. Never blocks and never goes online.
std::optional<std::string> cached_latest(std::string_view app, std::string_view platform, std::string_view current);

// ---- download ----------------------------------------------------------------------------

// Downloads the confirmed release into `folder`: {"alreadyDownloaded", "path", "release",
// "size", "version"} or a Dutch text. Checks the feed again (forced) and refuses a release that
// changed since the confirmation.
veltra_support::Result<nlohmann::json> download(std::string_view app, std::string_view platform,
                                                std::string_view current, const nlohmann::json& confirmed_release,
                                                const std::filesystem::path& folder, bool confirmed,
                                                const veltra_support::Clock& clock = *veltra_support::system_clock());

// "VELTRA_<app>_<version>.<zip|exe>", or "update.apk" for Android.
veltra_support::Result<std::string> expected_filename(std::string_view app, std::string_view version,
                                                      std::string_view platform);
// The folder itself, or for Android a new "update-<uuid>" folder inside it (not created here).
std::filesystem::path download_folder(const std::filesystem::path& folder, std::string_view platform);
// True when the file's size and SHA-256 match the reference's "size" and "sha256".
bool verified(const std::filesystem::path& path, const nlohmann::json& reference);
// A copy of the release with "path" set when it is an object.
nlohmann::json returned_release(const nlohmann::json& release, const std::filesystem::path& path);

// ---- receipts and pruning ----------------------------------------------------------------

// "VELTRA_<app>_…" ending in ".exe" or ".zip", without "/" or "\".
bool managed_name(std::string_view app, std::string_view name);
// The valid entries of the app in the folder's receipts file, in file order.
std::vector<nlohmann::json> receipt_entries(const std::filesystem::path& folder, std::string_view app);
veltra_support::Status save_receipt(const std::filesystem::path& folder, const std::vector<nlohmann::json>& entries);
veltra_support::Status record_owned_download(const std::filesystem::path& folder, std::string_view app,
                                             const std::filesystem::path& target, const nlohmann::json& release);
// Deletes receipt-listed files older than 30 days whose size and SHA-256 still match.
void prune_old_desktop(std::string_view app, const std::filesystem::path& folder,
                       const veltra_support::Clock& clock = *veltra_support::system_clock());
// Keeps the new Android download folder and the two newest other "update-<uuid>" folders.
void prune_android_cache(const std::filesystem::path& folder, const std::filesystem::path& target);

}  // namespace veltra_network::updates
