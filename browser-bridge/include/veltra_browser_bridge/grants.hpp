// Browser grants: the signed token a paired browser keeps, the session claims it carries, and
// the check of the browser's proof over one connection's challenge. Plain functions on values;
// any thread may call them with the identity it holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <veltra_browser_bridge/identity.hpp>
#include <veltra_support/record.hpp>
#include <veltra_support/result.hpp>

namespace veltra_browser_bridge::grants {

inline constexpr std::uint64_t kLifetimeS = 15'552'000;  // 180 days
inline constexpr std::uint64_t kLeadS = 300;
inline constexpr std::size_t kMaxPayloadBytes = 4'096;
inline constexpr std::size_t kMaxCertificateBytes = 8'192;
inline constexpr std::string_view kGrantTag = "VELTRA-GRANT-1";
inline constexpr std::string_view kBrowserTag = "VELTRA-BROWSER-1";

// The wall clock in whole seconds since the Unix epoch (0 before it).
std::uint64_t now();

// a + b, or the largest value when the sum would not fit.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);

// The claims of every web session, admitted with a grant or with a local access ticket.
struct Claims {
  std::uint8_t version = 1;
  std::string id;
  std::string browser;
  std::string public_key;  // base64 of the 65-byte point; empty for ticket sessions
  std::string service;
  std::optional<std::string> member;
  bool writable = false;
  std::string namespace_;
  std::string issuer;
  std::uint64_t issued = 0;
  std::uint64_t expires = 0;
  bool operator==(const Claims&) const = default;
};

constexpr auto record_fields(veltra_support::record::Tag<Claims>) {
  using veltra_support::record::Absent;
  using veltra_support::record::field;
  return std::tuple{field("version", &Claims::version),   field("id", &Claims::id),
                    field("browser", &Claims::browser),   field("public_key", &Claims::public_key),
                    field("service", &Claims::service),   field("member", &Claims::member, Absent::kDefault),
                    field("writable", &Claims::writable), field("namespace", &Claims::namespace_),
                    field("issuer", &Claims::issuer),     field("issued", &Claims::issued),
                    field("expires", &Claims::expires)};
}
constexpr veltra_support::record::RecordOptions record_options(veltra_support::record::Tag<Claims>) {
  return {.deny_unknown = true, .object_only = true, .name = "Claims"};
}

enum class Access { kReadOnly, kWritable };

struct Grant {
  std::string payload;  // the claims as compact JSON
  std::string signature;
  std::string certificate;
  std::string intermediate;
  bool operator==(const Grant&) const = default;

  // Issues a grant for a browser, signed by the bridge's own key, at `now_s`.
  static veltra_support::Result<Grant> issue_at(const identity::Identity& bridge, std::string_view browser,
                                                std::string_view public_key, std::optional<std::string> member,
                                                Access access, std::uint64_t now_s);
  static veltra_support::Result<Grant> issue(const identity::Identity& bridge, std::string_view browser,
                                             std::string_view public_key, std::optional<std::string> member,
                                             Access access);

  // Checks the grant against the verifying bridge's band root and its issuer's rights.
  veltra_support::Result<Claims> verify_at(const identity::Identity& verifier, std::uint64_t now_s) const;
  veltra_support::Result<Claims> verify(const identity::Identity& verifier) const;

  // "VELTRA-BROWSER-1" NUL bridge NUL epoch NUL nonce NUL sha256-hex(payload)
  std::string challenge(std::string_view bridge, std::string_view epoch, std::string_view nonce) const;
  // Checks the browser's base64 proof over the challenge with the key the claims name.
  veltra_support::Status prove(const Claims& claims, std::string_view bridge, std::string_view epoch,
                               std::string_view nonce, std::string_view proof) const;
};

constexpr auto record_fields(veltra_support::record::Tag<Grant>) {
  using veltra_support::record::field;
  return std::tuple{field("payload", &Grant::payload), field("signature", &Grant::signature),
                    field("certificate", &Grant::certificate), field("intermediate", &Grant::intermediate)};
}
constexpr veltra_support::record::RecordOptions record_options(veltra_support::record::Tag<Grant>) {
  return {.deny_unknown = true, .object_only = true, .name = "Grant"};
}

// Reads a grant's payload as claims ("Browsertoegang ongeldig" for anything unreadable).
veltra_support::Result<Claims> read_claims(std::string_view payload);

}  // namespace veltra_browser_bridge::grants
