// The small records of the browser bridge: the one pending pairing, the signed revocation of a
// grant (kept in the configuration and exchanged between bridges) and another bridge of the
// band found over mDNS. Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include <veltra_browser_bridge/grants.hpp>
#include <veltra_support/record.hpp>
#include <veltra_support/result.hpp>

namespace veltra_browser_bridge::server {

inline constexpr std::string_view kRevokeTag = "VELTRA-REVOKE-1";
// How long a pairing code can be used.
inline constexpr std::uint64_t kPairingLifetimeS = 600;

// Not persisted; the token itself is never kept, only its hash.
struct Pairing {
  std::string token_hash;  // SHA-256 of the token, 64 lower-case hexadecimal characters
  std::optional<std::string> member;
  std::optional<grants::Grant> grant;  // the grant issued to the first browser that used the code
  std::uint64_t expires = 0;           // whole seconds since the Unix epoch
  bool writable = true;
};

struct Revocation {
  std::string id;      // the revoked grant
  std::string issuer;  // the bridge that issued the grant and signs this record
  std::uint64_t at = 0;
  std::string signature;  // base64 of the 64-byte r||s signature over signed_text()
  std::string certificate;
  std::string intermediate;
  bool operator==(const Revocation&) const = default;

  // "VELTRA-REVOKE-1" NUL issuer NUL id NUL at (decimal).
  std::string signed_text() const;
  // The same revocation: same grant id and issuer, whatever the other fields.
  bool same(const Revocation& other) const { return id == other.id && issuer == other.issuer; }
};

constexpr auto record_fields(veltra_support::record::Tag<Revocation>) {
  using veltra_support::record::field;
  return std::tuple{field("id", &Revocation::id),
                    field("issuer", &Revocation::issuer),
                    field("at", &Revocation::at),
                    field("signature", &Revocation::signature),
                    field("certificate", &Revocation::certificate),
                    field("intermediate", &Revocation::intermediate)};
}
constexpr veltra_support::record::RecordOptions record_options(veltra_support::record::Tag<Revocation>) {
  return {.deny_unknown = true, .object_only = true, .name = "Revocation"};
}

// "VELTRA-REVOKE-1" NUL issuer NUL id NUL at, for a record still being made.
std::string revocation_text(std::string_view issuer, std::string_view id, std::uint64_t at);

struct Endpoint {
  std::string id;
  std::string host;  // "{id}.{service}.veltra.local", without trailing dot
  std::uint16_t port = 0;
  std::string service;
  std::string root;
  std::string namespace_;
  std::vector<std::uint32_t> addresses;  // IPv4 in host byte order, at most 8; never sent to browsers
  bool operator==(const Endpoint&) const = default;
};

// The form browsers receive: id, host, port, service, root, namespace (no addresses).
nlohmann::ordered_json endpoint_json(const Endpoint& endpoint);

}  // namespace veltra_browser_bridge::server
