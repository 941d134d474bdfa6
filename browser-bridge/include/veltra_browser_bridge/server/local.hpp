// The local web server, the bridge's second server, for phones on the band's Wi-Fi: its cookie
// sessions and their store "local-web.json", its worker, the admission check and the answers
// every route shares, the readers of its request bodies, its LAN addresses and its stop signal.
// Any thread; the functions taking `Inner` lock what they need themselves (the configuration
// lock before the store lock).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include <veltra_browser_bridge/grants.hpp>
#include <veltra_browser_bridge/local_access.hpp>
#include <veltra_support/record.hpp>
#include <veltra_support/result.hpp>

namespace veltra_browser_bridge::server {
struct Inner;
struct Config;
}  // namespace veltra_browser_bridge::server

namespace veltra_browser_bridge::server::local {

inline constexpr std::string_view kStoreFile = "local-web.json";
inline constexpr std::uint16_t kMixPort = 17774;
inline constexpr std::uint16_t kTavendroPort = 17775;
inline constexpr std::size_t kBodyLimit = 32'768;
inline constexpr std::size_t kProfileBodyLimit = 262'144;
inline constexpr std::size_t kProfileLanBodyLimit = 307'200;
inline constexpr const char* kCannotStart = "Lokale Korvala kan niet starten";
// The store file's largest size, read or written (exactly this many bytes is allowed).
inline constexpr std::size_t kMaxStoreBytes = 2'097'152;
inline constexpr std::size_t kMaxSessions = 128;
inline constexpr std::size_t kMaxRecords = 512;  // sessions and used marks together
inline constexpr const char* kSignInFirst = "Meld je eerst lokaal aan";
inline constexpr const char* kFull = "Lokale websessies vol; bestaande toegang behouden";
// The end of a cookie session's socket or request whose session was replaced or revoked.
inline constexpr const char* kReplaced = "Lokale websessie is vervangen of ingetrokken";

// The mark of a logged-out ticket, kept until the ticket's own expiry.
struct Used {
  std::uint64_t expires = 0;  // the ticket's expiry, whole seconds since the Unix epoch
  std::string digest;         // SHA-256 of the ticket's payload, 64 lower-case hex
  bool operator==(const Used&) const = default;
};

constexpr auto record_fields(veltra_support::record::Tag<Used>) {
  using veltra_support::record::field;
  return std::tuple{field("expires", &Used::expires), field("digest", &Used::digest)};
}
constexpr veltra_support::record::RecordOptions record_options(veltra_support::record::Tag<Used>) {
  return {.object_only = true, .name = "Used"};
}

// The local cookie sessions and the marks of logged-out tickets, as "local-web.json" holds them.
struct Store {
  std::uint64_t version = 1;
  std::map<std::string, local_access::LocalAccess> sessions;  // by session hash
  std::map<std::string, Used> used;                           // by used key "<issuer>:<id>"
  bool operator==(const Store&) const = default;

  bool empty() const { return sessions.empty() && used.empty(); }

  // Reads `path`: a missing file is an empty store; a file that cannot be read, is too large,
  // damaged or breaks a limit is left as it is and answered with a text ending in
  // "; origineel bewaard".
  static veltra_support::Result<Store> load(const std::filesystem::path& path);
  // Writes the store as "local-web.json" beside the configuration file `config_path`, privately
  // (0600 before the first byte) and atomically; a failure leaves the file as it was.
  veltra_support::Status save(const std::filesystem::path& config_path) const;
  // Drops the used marks and the sessions (also those with unreadable claims) expired at `now_s`.
  void prune(std::uint64_t now_s);
};

constexpr auto record_fields(veltra_support::record::Tag<Store>) {
  using veltra_support::record::Absent;
  using veltra_support::record::field;
  return std::tuple{field("version", &Store::version), field("sessions", &Store::sessions),
                    field("used", &Store::used, Absent::kDefault)};
}
constexpr veltra_support::record::RecordOptions record_options(veltra_support::record::Tag<Store>) {
  return {.object_only = true, .name = "Store"};
}

// The file's text as a store, with its limits checked ("…; origineel bewaard" texts).
veltra_support::Result<Store> read_store(std::string_view text);
// The compact text the file holds; fails when it cannot be written or exceeds the size limit.
veltra_support::Result<std::string> write_store(const Store& store);

// "veltra_local_tavendro_v1" for a Tavendro bridge, else "veltra_local_v1" (also when the
// configuration lock is poisoned).
std::string cookie_name(Inner& inner);
// The Set-Cookie values that start and end a session.
std::string session_cookie(std::string_view name, std::string_view token, std::uint64_t max_age_s);
std::string cleared_cookie(std::string_view name);
// The session hash of the one cookie called `name` among the request's Cookie header values;
// none when it is absent, repeated (in any header), not 64 hexadecimal characters, or when a
// header is not visible ASCII.
std::optional<std::string> cookie_hash(const std::vector<std::string_view>& cookie_headers, std::string_view name);
// The cookie value for `ticket` on this bridge: HMAC-SHA-256 under the bridge key's PEM text of
// "VELTRA-LOCAL-SESSION-1" NUL payload, 64 lower-case hex. The same ticket always gives the same token.
veltra_support::Result<std::string> session_token(const Config& config, const local_access::LocalAccess& ticket);
// "<issuer>:<id>", the key of a ticket's used mark.
std::string used_key(std::string_view issuer, std::string_view id);

// The local web server serves only while local web is enabled, the bridge is on, the service is
// awake and not closing, and the bridge holds a certificate that has not expired.
bool serving(const Inner& inner, const Config& config);

struct Session {
  std::string hash;  // session hash of the cookie
  grants::Claims claims;
  local_access::LocalAccess ticket;
};
// The request's cookie session, checked against the live configuration and time.
veltra_support::Result<Session> session_with_ticket(Inner& inner, const std::vector<std::string_view>& cookie_headers);

// Whether `session_hash` names a stored local session of the same grant (id and issuer).
bool active(Inner& inner, std::string_view session_hash, const grants::Claims& claims);

// The store work of an admission, with the configuration lock held by the caller and `ticket`
// verified into `claims`: refuses a logged-out ticket, replaces the browser's earlier session
// for the same member and namespace, keeps the limits and saves; answers the cookie value.
// A ticket already in session changes nothing and saves nothing.
veltra_support::Result<std::string> record_session(Inner& inner, const Config& config,
                                                   const local_access::LocalAccess& ticket,
                                                   const grants::Claims& claims);
// The store work of a logout: the session under `session_hash` (if any) is removed and its ticket
// marked as used until its expiry; the pruned store is saved also when nothing was found.
veltra_support::Status record_logout(Inner& inner, const std::optional<std::string>& session_hash);

// ---- Requests and answers of the local web server ----------------------------------------

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};
// A request's or an answer's header fields in order, repeated ones included.
using Headers = std::vector<Header>;
// Every value of the field `name` (compared without case), in order.
std::vector<std::string_view> values(const Headers& headers, std::string_view name);

struct Response {
  unsigned status = 200;
  Headers headers;
  std::string body;
  // Replaces every field called `name` by one with `value`.
  void set(std::string_view name, std::string value);
  // The first value of `name`, or none.
  std::optional<std::string_view> find(std::string_view name) const;
};

// The admission check every route makes first: the serving conditions, exactly one `Host` that
// names this device with the local port, and at most one `Origin`, which must be "http://" and
// that host (and must be there when `origin_required`). Fails with the refusal's text.
veltra_support::Status guard(Inner& inner, const Headers& headers, bool origin_required);
// Sets the four fixed headers (cache-control, x-content-type-options, referrer-policy,
// x-frame-options), replacing earlier values.
Response finish(Response response);
// {"error": text, "ready": false} with `status`, as JSON, through `finish`.
Response failure(unsigned status, std::string_view text);

// The body of POST /local/session: exactly one member "ticket", a local access ticket.
veltra_support::Result<local_access::LocalAccess> read_admission(std::string_view body);
// The query of GET /local/discover: exactly one parameter "nonce" (percent-decoded).
veltra_support::Result<std::string> read_discovery_query(std::string_view query);
// The body of POST /local/member-profile/lan: exactly one member "snapshot", of any type.
veltra_support::Result<nlohmann::json> read_profile_lan_body(std::string_view body);

// Body of the local worker thread: runs the local web server whenever the serving conditions
// hold and the session store is loaded, each run on a runtime of its own, and polls every
// 500 ms. Ends when the service is gone or closing.
void worker(std::weak_ptr<Inner> inner);

// This machine's LAN IPv4 addresses (10/8, 172.16/12, 192.168/16, 169.254/16) as dotted texts,
// each once, at most 8, sorted as texts. Never fails.
std::vector<std::string> addresses();
// Sets "local_http_port" (17774, 17775 for "tavendro") and "lan_ipv4" in `body`.
void advertise(nlohmann::json& body, std::string_view service);
// Tells a running local web server to stop at once; only a signal.
void shutdown(Inner& inner);

}  // namespace veltra_browser_bridge::server::local
