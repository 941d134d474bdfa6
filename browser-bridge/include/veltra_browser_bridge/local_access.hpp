// Local access tickets: signed statements from the band's online service that one browser may
// use one member's mix (or the band's library) until a given time. This system only checks
// them, turns a valid one into session claims and passes it on. Plain functions on values; any
// thread may call them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include <veltra_browser_bridge/grants.hpp>
#include <veltra_browser_bridge/identity.hpp>
#include <veltra_support/record.hpp>
#include <veltra_support/result.hpp>

namespace veltra_browser_bridge::local_access {

inline constexpr std::size_t kMaxPayloadBytes = 4'096;
inline constexpr std::size_t kMaxSignatureBytes = 128;
inline constexpr std::size_t kMaxCertificateBytes = 8'192;
inline constexpr std::string_view kTicketTag = "VELTRA-LOCAL-ACCESS-1";

struct LocalClaims {
  std::uint8_t version = 0;
  std::string id;
  std::string browser;
  std::string service;
  std::string member;  // "library" for the Tavendro service
  bool writable = false;
  std::string namespace_;
  std::string issuer;
  std::uint64_t issued = 0;
  std::uint64_t expires = 0;
  bool operator==(const LocalClaims&) const = default;
};

constexpr auto record_fields(veltra_support::record::Tag<LocalClaims>) {
  using veltra_support::record::field;
  return std::tuple{field("version", &LocalClaims::version),     field("id", &LocalClaims::id),
                    field("browser", &LocalClaims::browser),     field("service", &LocalClaims::service),
                    field("member", &LocalClaims::member),       field("writable", &LocalClaims::writable),
                    field("namespace", &LocalClaims::namespace_), field("issuer", &LocalClaims::issuer),
                    field("issued", &LocalClaims::issued),       field("expires", &LocalClaims::expires)};
}
constexpr veltra_support::record::RecordOptions record_options(veltra_support::record::Tag<LocalClaims>) {
  return {.deny_unknown = true, .object_only = true, .name = "LocalClaims"};
}

struct LocalAccess {
  std::string payload;
  std::string signature;
  std::string certificate;
  std::string intermediate;
  bool operator==(const LocalAccess&) const = default;

  // Checks the ticket against this bridge's band root at `now_s` and answers its session claims.
  veltra_support::Result<grants::Claims> verify_at(const identity::Identity& bridge, std::uint64_t now_s) const;
  veltra_support::Result<grants::Claims> verify(const identity::Identity& bridge) const;

  // The claims of the payload (at most 4,096 bytes, strict), read without checking the
  // signature: for callers that pass on a ticket the bridge has already verified.
  veltra_support::Result<LocalClaims> claims() const;

  // The compact JSON form in base64url without padding, for "X-Veltra-Profile-Grant".
  veltra_support::Result<std::string> profile_grant_header() const;
};

constexpr auto record_fields(veltra_support::record::Tag<LocalAccess>) {
  using veltra_support::record::field;
  return std::tuple{field("payload", &LocalAccess::payload), field("signature", &LocalAccess::signature),
                    field("certificate", &LocalAccess::certificate),
                    field("intermediate", &LocalAccess::intermediate)};
}
constexpr veltra_support::record::RecordOptions record_options(veltra_support::record::Tag<LocalAccess>) {
  return {.deny_unknown = true, .object_only = true, .name = "LocalAccess"};
}

// The text a ticket's signature covers: "VELTRA-LOCAL-ACCESS-1" NUL payload.
std::string signed_text(std::string_view payload);

}  // namespace veltra_browser_bridge::local_access
