/*
 * Prepares what the app's pages need: script text with its placeholders filled in, the lookup and
 * content type of page files, and the content security policy, general or per page. It also
 * decides which addresses open in the browser and whether a version text is well formed. Both
 * policies are joined from the same directive list.
 */
#include <korvala_app_lib/context.hpp>

#include <array>
#include <cctype>
#include <utility>

#include <nlohmann/json.hpp>
#include <veltra_network/companion.hpp>

namespace korvala_app_lib::context {

namespace {

// The size must match the entries: unfilled places would be empty views and add empty directives
// to the policy. policy_for finds the script entry by its "script-src" prefix.
constexpr std::array<std::string_view, 7> kDirectives = {
    "default-src 'self'",
    "script-src 'self'",
    "style-src 'self'",
    "img-src 'self' data:",
    "connect-src ipc: http://ipc.localhost " VELTRA_SERVICE_ORIGIN,
    "object-src 'none'",
    "base-uri 'self'",
};

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

bool numeric_part(std::string_view part) {
  if (part.empty()) return false;
  for (char c : part)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return part.size() == 1 || part[0] != '0';
}

bool ident_parts(std::string_view text) {
  if (text.empty()) return false;
  std::size_t start = 0;
  // `<=` lets a trailing dot be seen: for "a." start becomes 2, equal to the size, and the empty
  // part there is refused.
  while (start <= text.size()) {
    auto dot = text.find('.', start);
    auto part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty()) return false;
    for (char c : part)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

// `script` with every `token` replaced by `value`.
std::string replaced(std::string_view script, std::string_view token, std::string_view value) {
  std::string out;
  // The search goes on behind the token in `script`, so a token inside an inserted value stays as
  // it is. The token must not be empty, or `at` would never move forward.
  for (std::size_t at = 0;;) {
    const auto found = script.find(token, at);
    out += script.substr(at, found == std::string_view::npos ? std::string_view::npos : found - at);
    if (found == std::string_view::npos) return out;
    out += value;
    at = found + token.size();
  }
}

}  // namespace

std::string bundle_identifier() {
  return veltra_network::companion::bundle_id(veltra_network::companion::App::kKorvala);
}

std::string with_version(std::string_view script, std::string_view version) {
  // dump() adds the quotes and escapes, so the placeholder stands bare in the script: 1.2.3 goes
  // in as "1.2.3".
  return replaced(script, "__VELTRA_VERSION__", nlohmann::json(std::string(version)).dump());
}

std::string page_settings() {
  return nlohmann::json{{"serviceOrigin", std::string(kServiceOrigin)}, {"mixBackupPage", std::string(kMixBackupPage)}}
      .dump();
}

std::string page_interface(std::string_view script) {
  return replaced(with_version(script), "__VELTRA_SETTINGS__", page_settings());
}

bool opens_in_browser(std::string_view address) {
  // The slash right after the origin is required, so a longer host name that merely begins with
  // the origin is refused, as is the bare origin. The size test comes first to keep the index in
  // range.
  return address.size() > kServiceOrigin.size() && address.starts_with(kServiceOrigin) &&
         address[kServiceOrigin.size()] == '/';
}

std::string content_security_policy() {
  std::string policy;
  for (auto directive : kDirectives) {
    if (!policy.empty()) policy += "; ";
    policy += directive;
  }
  return policy;
}

const PageFile* find_page_file(std::string_view path) {
  for (const auto& file : page_files())
    if (file.path == path) return &file;
  return nullptr;
}

std::string_view content_type(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kTypes = {{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
      {".webmanifest", "application/manifest+json"},
  }};
  // The dot belongs to each suffix, so "a.mjs" doesn't match ".js". Matching is case-sensitive.
  for (const auto& [extension, type] : kTypes)
    if (ends_with(path, extension)) return type;
  return "application/octet-stream";
}

bool is_html(std::string_view path) { return ends_with(path, ".html"); }

std::string policy_for(const PageFile& page) {
  std::string policy;
  for (auto directive : kDirectives) {
    if (!policy.empty()) policy += "; ";
    policy += directive;
    // 'self' doesn't cover inline scripts, so the page's own hashes and the shared ones join this
    // directive, each after a space.
    if (directive.starts_with("script-src")) {
      for (auto hash : page.inline_hashes) (policy += ' ') += hash;
      for (auto hash : script_hashes()) (policy += ' ') += hash;
    }
  }
  return policy;
}

bool valid_semver(std::string_view version) {
  auto core_end = version.find_first_of("-+");
  auto core = version.substr(0, core_end);
  int parts = 0;
  std::size_t start = 0;
  for (;;) {
    auto dot = core.find('.', start);
    auto part = core.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!numeric_part(part)) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts != 3) return false;
  if (core_end == std::string_view::npos) return true;
  auto rest = version.substr(core_end);
  auto plus = rest.find('+');
  if (rest[0] == '-') {
    // For "1.2.3-rc.1+5" rest is "-rc.1+5" and plus is 5, so "rc.1" is checked here and "5" below.
    auto pre = rest.substr(1, plus == std::string_view::npos ? std::string_view::npos : plus - 1);
    if (!ident_parts(pre)) return false;
  }
  if (plus != std::string_view::npos) return ident_parts(rest.substr(plus + 1));
  return true;
}

}  // namespace korvala_app_lib::context
