// Where the web view keeps the page's website data (local storage with the session token and
// the member profiles, IndexedDB, cookies) and its cache: two private folders inside the app's
// data folder, never the toolkit's default folders under the home folder. Any thread.
#pragma once

#include <filesystem>

#include <veltra_support/result.hpp>

namespace korvala_app_lib {

inline constexpr const char* kWebDataFolder = "webview-data";
inline constexpr const char* kWebCacheFolder = "webview-cache";

struct WebStorage {
  std::filesystem::path data;
  std::filesystem::path cache;
};

// Creates both folders in `data_folder` (and the data folder itself) with mode 0700 and narrows
// existing ones to 0700; a link or a file in their place is refused.
veltra_support::Result<WebStorage> web_storage(const std::filesystem::path& data_folder);

}  // namespace korvala_app_lib
