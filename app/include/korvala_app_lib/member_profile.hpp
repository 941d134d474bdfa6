// A member's personal profile at the maker's online service: one checked GET or PUT of
// "/api/grupelo/v1/member-profile" for the desktop page or a web session relayed by the bridge,
// the check that an answer belongs to the asking member, and "member-profiles-cache.json", the
// last good document of each member, answered when the service cannot be reached. `request`
// blocks (one HTTPS exchange, up to 15 s): run it on a blocking task, never under the Controller
// lock. Every function is thread-safe; the cache file is read and written under one process-wide
// lock.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include <veltra_browser_bridge/local_access.hpp>
#include <veltra_support/result.hpp>

namespace korvala_app_lib::member_profile {

inline constexpr const char* kProtocol = "veltra-member-profile-1";
inline constexpr const char* kPath = "/api/grupelo/v1/member-profile";
inline constexpr const char* kCacheFile = "member-profiles-cache.json";
inline constexpr std::size_t kMaxCacheBytes = 614'400;
inline constexpr std::size_t kMaxCacheDocuments = 32;
inline constexpr std::size_t kMaxProfileDataBytes = 262'144;
inline constexpr std::size_t kMaxAnswerBytes = 524'288;

// A web session's ticket: the bridge's local access ticket, whose signature the bridge has
// already checked; here its claims are read and it travels on in "X-Veltra-Profile-Grant".
using Ticket = veltra_browser_bridge::local_access::LocalAccess;

// Where the request goes: the origin must be the maker's origin (a build setting; tests move it
// with `veltra_network::updates::set_origin_for_tests`) and the device code the online device
// code of this computer (a secret: never logged or answered).
struct Online {
  std::string origin;
  std::string device_code;
};

// {"status", "value", "via_bridge"} for every online status, the offline answer with "cached"
// for a GET that cannot reach the service while the cache holds the document, or a Dutch text.
// `member` is empty for a web session of the "tavendro" service; `ticket` is given for web
// sessions only.
veltra_support::Result<nlohmann::json> request(const std::filesystem::path& folder, const Online& online,
                                               const std::string& member, const std::optional<std::string>& namespace_name,
                                               const Ticket* ticket, const nlohmann::json& call);

// Whether `document` is a profile document of `member` (any band member when empty) and of
// `namespace_name` (any namespace of 1 to 160 bytes when none).
bool valid_envelope(const nlohmann::json& document, const std::string& member,
                    const std::optional<std::string>& namespace_name);

// "local:" + issuer + ":" + id of the ticket's claims; nothing when they cannot be read.
std::optional<std::string> ticket_scope(const Ticket& ticket);

// SHA-256 of the device code in lower-case hex, NUL, scope, NUL, namespace, NUL, member; nothing
// unless namespace and member are each 1 to 160 bytes.
std::optional<std::string> cache_key(const std::string& device_code, const std::string& namespace_name,
                                     const std::string& member, const std::string& scope);

// The cached document for the asker, or nothing (also when the cache cannot be read).
std::optional<nlohmann::json> cache_read(const std::filesystem::path& folder, const std::string& device_code,
                                         const std::string& member, const std::optional<std::string>& namespace_name,
                                         const std::string& scope);

// Keeps `document` for the asker; at most 32 documents, the smallest keys leave first. Silent.
void cache_write(const std::filesystem::path& folder, const std::string& device_code, const Ticket* ticket,
                 const nlohmann::json& document);

// The documents of a cache file's text: at most 614,400 bytes, {"documents": object,
// "version": 1} with no key given twice; nothing otherwise.
std::optional<nlohmann::json> parse_cache(std::string_view text);
// The compact text of a cache file with `documents`; nothing when it cannot be written (a text
// that is not UTF-8) or is over 614,400 bytes.
std::optional<std::string> cache_text(const nlohmann::json& documents);

}  // namespace korvala_app_lib::member_profile
