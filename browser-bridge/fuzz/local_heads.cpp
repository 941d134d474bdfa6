// Feeds arbitrary bytes to the local web server's reading of a request before any route runs:
// the first byte picks a whole request head (read as the listener reads it, with its head
// limit), a bare path, or Cookie header values split at NUL bytes. No crash or hang; a head
// keeps every field for the routes; a path matches its own route or the fallback; a path the
// file route lets through is not under "/local/" and holds no "%", backslash or ".." segment;
// a session hash is 64 lower-case hex.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>
#include <veltra_browser_bridge/server/local.hpp>

#include "server/local_http.hpp"

namespace {

namespace local = veltra_browser_bridge::server::local;
namespace http = boost::beast::http;

constexpr std::size_t kHeadLimit = 16'384;  // the listener's own

const std::vector<local::RouteEntry>& routes() {
  static const std::vector<local::RouteEntry> table = {
      {"/local/discover", {http::verb::get}},
      {"/local/status", {http::verb::get}},
      {"/local/session", {http::verb::post}},
      {"/local/member-profile", {http::verb::get, http::verb::put}},
      {"/local/member-profile/lan", {http::verb::post}},
      {"/local/logout", {http::verb::post}},
      {"/local/ws", {http::verb::get}},
      {"", {}},
  };
  return table;
}

void check_path(std::string_view target) {
  const std::string_view path = target.substr(0, target.find('?'));
  const auto route = local::match(routes(), target);
  if (!route || *route >= routes().size()) __builtin_trap();
  if (!routes()[*route].path.empty() && routes()[*route].path != path) __builtin_trap();
  if (routes()[*route].path.empty() &&
      std::any_of(routes().begin(), routes().end(),
                  [&](const auto& entry) { return !entry.path.empty() && entry.path == path; })) {
    __builtin_trap();
  }
  if (local::unknown_path(path)) return;
  if (path.starts_with("/local/") || path.find('%') != std::string_view::npos || path.find('\\') != std::string_view::npos) {
    __builtin_trap();
  }
  const std::string framed = "/" + std::string(path) + "/";
  if (framed.find("/../") != std::string::npos) __builtin_trap();
}

void check_cookie(const std::vector<std::string_view>& values) {
  const auto hash = local::cookie_hash(values, "veltra_local_v1");
  if (!hash) return;
  if (hash->size() != 64 || !std::all_of(hash->begin(), hash->end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
      })) {
    __builtin_trap();
  }
}

void check_head(std::string_view bytes) {
  http::request_parser<http::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(kHeadLimit));
  parser.eager(false);
  boost::beast::error_code error;
  while (!bytes.empty() && !parser.is_header_done()) {
    const std::size_t used = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), error);
    if (error || used == 0) break;
    bytes.remove_prefix(used);
  }
  if (!parser.is_header_done()) return;
  const auto& head = parser.get();
  const local::Headers fields = local::headers_of(head);
  if (fields.size() != static_cast<std::size_t>(std::distance(head.begin(), head.end()))) __builtin_trap();
  check_path(std::string_view(head.target().data(), head.target().size()));
  check_cookie(local::values(fields, "cookie"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0: check_head(rest); break;
    case 1: check_path(rest); break;
    default: {
      std::vector<std::string_view> values;
      std::string_view left = rest;
      for (;;) {
        const auto cut = left.find('\0');
        values.push_back(left.substr(0, cut));
        if (cut == std::string_view::npos) break;
        left.remove_prefix(cut + 1);
      }
      check_cookie(values);
      break;
    }
  }
  return 0;
}
