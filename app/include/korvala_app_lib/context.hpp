// The application context: the app's identity, its one window, the page's content security
// policy and the page files carried in the program (with the script hash list made when the
// program is built). Fixed at build time; read-only, any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvala_app_lib::context {

inline constexpr std::string_view kProductTitle = "VELTRA Korvala";
inline constexpr std::string_view kVersion = "0.8.50";
// "<maker's reverse-domain prefix>.korvala", shared with the companion link and the sibling
// apps; it names the data folder.
std::string bundle_identifier();
inline constexpr const char* kWindowLabel = "main";
inline constexpr std::string_view kStartPage = "index.html";
// The shell's own URI scheme for the carried pages.
inline constexpr std::string_view kScheme = "veltra";
inline constexpr std::string_view kHost = "korvala";
// The maker's online origin and its mix-backup management page are build settings
// (VELTRA_SERVICE_ORIGIN, VELTRA_MIX_BACKUP_PAGE): the native side uses them, the policy's
// connect-src names the origin, and the page reads both from the page interface object
// (`app.settings`, filled by `page_interface`), so one setting serves both sides.
inline constexpr std::string_view kServiceOrigin = VELTRA_SERVICE_ORIGIN;
inline constexpr std::string_view kMixBackupPage = VELTRA_MIX_BACKUP_PAGE;
// The maker's full help portal: the origin with the path "/start".
inline constexpr std::string_view kHelpPortal = VELTRA_SERVICE_ORIGIN "/start";

// Whether a page's request for a new window goes to the system browser: only an address on the
// maker's service origin (the origin followed by "/"); the shell refuses every other one.
bool opens_in_browser(std::string_view address);

struct WindowConfig {
  std::string_view label = "main";
  std::string_view url = "index.html";
  std::string_view title = "VELTRA Korvala";
  int width = 440;
  int height = 900;
  int min_width = 320;
  int min_height = 600;
  bool visible = false;
  bool resizable = true;
};
inline constexpr WindowConfig kMainWindow{};

// The configured policy, directives in their fixed order.
std::string content_security_policy();

struct PageFile {
  std::string_view path;  // with a leading "/", for example "/index.html"
  std::string_view bytes;
  std::span<const std::string_view> inline_hashes;  // HTML pages only
};

std::span<const PageFile> page_files();
// One 'sha256-…' source per carried script.
std::span<const std::string_view> script_hashes();

const PageFile* find_page_file(std::string_view path);
// Content type from the extension; "application/octet-stream" when unknown.
std::string_view content_type(std::string_view path);
bool is_html(std::string_view path);
// The policy sent with an HTML page: script-src extended with the page's own hashes and the
// script hash list.
std::string policy_for(const PageFile& page);

// The shell's page interface script with every `__VELTRA_VERSION__` replaced by `version` as a
// script string, so `app.getVersion` answers the context's version.
std::string with_version(std::string_view script, std::string_view version = kVersion);

// The settings the page reads, as a JSON object text: {"mixBackupPage", "serviceOrigin"}.
std::string page_settings();
// The shell's page interface script with its version (as `with_version`) and every
// `__VELTRA_SETTINGS__` replaced by `page_settings()`.
std::string page_interface(std::string_view script);

// True when `version` is a semantic version (MAJOR.MINOR.PATCH, optional pre-release/build).
bool valid_semver(std::string_view version);

}  // namespace korvala_app_lib::context
