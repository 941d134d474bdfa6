/*
 * Finds the user's download folder and passes update checks and downloads to the network library
 * with this app's name, platform and version filled in. download and open each work out the folder
 * anew through update_folder, so they agree as long as the environment and user-dirs.dirs stay the
 * same. Nothing here creates the folder or checks that it exists.
 */
#include <korvala_app_lib/app_updates.hpp>

#include <sstream>

#include <korvala_app_lib/commands.hpp>
#include <korvala_app_lib/context.hpp>
#include <korvala_app_lib/system_open.hpp>
#include <veltra_network/updates.hpp>
#include <veltra_support/files.hpp>

namespace korvala_app_lib::app_updates {
namespace {

using nlohmann::json;
using veltra_support::fail;
using veltra_support::Result;

constexpr const char* kNoFolder = "Downloadmap niet beschikbaar";

// The value of XDG_DOWNLOAD_DIR in a user-dirs.dirs text: "$HOME/…" or an absolute path in
// double quotes; anything else is ignored.
std::optional<std::filesystem::path> configured_download_dir(const std::string& text, const std::filesystem::path& home) {
  std::istringstream lines(text);
  std::string line;
  std::optional<std::filesystem::path> found;
  // Reads to the end, so the last usable line wins; a skipped line leaves an earlier find in
  // place.
  while (std::getline(lines, line)) {
    constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=\"";
    // The key is 18 characters and itself ends in a quote, so a line holding just the key passes
    // the first two tests. The size test demands a closing quote as well; without it the length
    // below would be 18 - 18 - 1 and wrap around.
    if (!line.starts_with(kKey) || !line.ends_with('"') || line.size() < kKey.size() + 1) continue;
    const std::string value = line.substr(kKey.size(), line.size() - kKey.size() - 1);
    // Escapes are not decoded, so a value that contains one is passed over.
    if (value.find('\\') != std::string::npos) continue;
    if (value.starts_with("$HOME/")) {
      // Drops the 6 characters of "$HOME/": "$HOME/Files" becomes Files under the home folder.
      found = home / value.substr(6);
    } else if (value.starts_with("/")) {
      found = std::filesystem::path(value);
    }
  }
  return found;
}

}  // namespace

std::optional<std::filesystem::path> user_download_folder() {
  const auto home = veltra_support::env("HOME");
  if (!home || home->empty()) return std::nullopt;
  const auto config_home = veltra_support::env("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored, like an unset one.
  const std::filesystem::path config = config_home && config_home->starts_with("/")
                                           ? std::filesystem::path(*config_home)
                                           : std::filesystem::path(*home) / ".config";
  if (auto text = veltra_support::read_capped(config / "user-dirs.dirs", 64 * 1024)) {
    if (auto configured = configured_download_dir(*text, *home)) return configured;
  }
  return std::filesystem::path(*home) / "Downloads";
}

std::optional<std::filesystem::path> update_folder() {
  auto folder = user_download_folder();
  if (!folder) return std::nullopt;
  return *folder / "VELTRA Updates" / kApp;
}

json info() {
  return json{{"app", kApp}, {"current", std::string(context::kVersion)}, {"platform", kPlatform}, {"status", "idle"}};
}

Result<json> check(bool force) {
  return veltra_network::updates::check(kApp, kPlatform, std::string(context::kVersion), force);
}

Result<json> download(const json& confirmed_release, bool confirmed) {
  // Refused before any folder is looked up; the literal true passed on below is reached only after
  // this test.
  if (!confirmed) return fail("Bevestig eerst de update-download");
  const std::string version(context::kVersion);
  const auto folder = update_folder();
  if (!folder) return fail(kNoFolder);
  return veltra_network::updates::download(kApp, kPlatform, version, confirmed_release, *folder, true);
}

Result<json> open() {
  const auto folder = update_folder();
  if (!folder) return fail(kNoFolder);
  // The folder is shown, never a file in it; the argument vector keeps the path one argument.
  if (!system_open::start(folder->string())) return fail("Downloadmap kon niet openen");
  return json(nullptr);
}

}  // namespace korvala_app_lib::app_updates
