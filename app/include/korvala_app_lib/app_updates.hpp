// The update commands: this app's version, the feed check, the download of a confirmed release
// into the user's download folder ("VELTRA Updates/korvala") and showing that folder. The app
// never opens or runs a downloaded file. `info` and `open` return at once; `check` and
// `download` block: the update commands run them on the blocking pool.
#pragma once

#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>
#include <veltra_support/result.hpp>

namespace korvala_app_lib::app_updates {

inline constexpr const char* kApp = "korvala";
inline constexpr const char* kPlatform = "mac";

nlohmann::json info();
veltra_support::Result<nlohmann::json> check(bool force);
veltra_support::Result<nlohmann::json> download(const nlohmann::json& confirmed_release, bool confirmed);
// Starts the desktop's file manager on the folder without waiting for it; null or a Dutch text.
veltra_support::Result<nlohmann::json> open();

// The user's download folder: XDG_DOWNLOAD_DIR of "user-dirs.dirs" (in $XDG_CONFIG_HOME or
// ~/.config), else ~/Downloads; nothing without HOME.
std::optional<std::filesystem::path> user_download_folder();
// That folder, then "VELTRA Updates", then "korvala".
std::optional<std::filesystem::path> update_folder();

}  // namespace korvala_app_lib::app_updates
