// Checking local access tickets and passing them on to the online service.
#include <veltra_browser_bridge/local_access.hpp>

#include <algorithm>
#include <limits>

#include <veltra_support/base64.hpp>

namespace veltra_browser_bridge::local_access {
namespace {

using veltra_support::fail;
using veltra_support::Result;

constexpr const char* kUnreadable = "Lokaal toegangsticket ongeldig";

// Ties the access level to the service: mix tickets must be writable and name a roster member,
// tavendro tickets must be read-only and name "library". An unknown service fits nothing.
bool fits_service(const LocalClaims& claims) {
  if (claims.service == "mix") return identity::is_roster_member(claims.member) && claims.writable;
  if (claims.service == "tavendro") return claims.member == "library" && !claims.writable;
  return false;
}

}  // namespace

// Has the layout of the grant text but its own tag, kTicketTag. Signer and verifier must build the
// same bytes, including the zero byte between tag and payload.
std::string signed_text(std::string_view payload) {
  std::string text(kTicketTag);
  text.push_back('\0');
  text.append(payload);
  return text;
}

// Turns a ticket into the same claims a browser grant yields, so a session can be handled alike
// for both. Sizes are tested before parsing and signature work, and nothing from the ticket is
// returned until the signature holds.
Result<grants::Claims> LocalAccess::verify_at(const identity::Identity& bridge, std::uint64_t now_s) const {
  if (payload.size() > kMaxPayloadBytes || signature.size() > kMaxSignatureBytes ||
      certificate.size() > kMaxCertificateBytes || intermediate.size() > kMaxCertificateBytes) {
    return fail("Lokaal toegangsticket te groot");
  }
  VELTRA_ASSIGN(const LocalClaims claims, this->claims());
  if (!bridge.bundle) return fail("Brug nog niet ingericht");
  const identity::Bundle& bundle = *bridge.bundle;
  // An end not after the start needs its own test because a ticket may be dated slightly ahead: at
  // 100, one issued at 102 and ending at 101 has not expired yet, but is refused here.
  if ((bridge.service != "mix" && bridge.service != "tavendro") || claims.version != 1 ||
      claims.service != bridge.service || claims.namespace_ != bundle.namespace_ || !fits_service(claims) ||
      claims.issued > grants::saturating_add(now_s, grants::kLeadS) || claims.expires <= now_s ||
      claims.expires <= claims.issued || claims.expires > grants::saturating_add(claims.issued, grants::kLifetimeS) ||
      !identity::parses_as_uuid(claims.id) || !identity::parses_as_uuid(claims.browser) ||
      !identity::parses_as_uuid(claims.issuer)) {
    return fail("Lokaal toegangsticket verlopen of voor een andere band/mix");
  }
  const auto check_time_s =
      static_cast<std::int64_t>(std::min<std::uint64_t>(now_s, std::numeric_limits<std::int64_t>::max()));
  // The anchor is the bridge's own root; the ticket supplies only the certificates below it, and
  // its issuer determines the host they must name.
  VELTRA_ASSIGN(const identity::Leaf leaf,
                identity::verify_leaf_at(bundle.root, intermediate, certificate,
                                         identity::host_name(claims.issuer, claims.service), check_time_s));
  const identity::CertificateScope& rights = leaf.scope;
  const bool role_ok = claims.service == "mix" ? (rights.role == "admin" || rights.role == claims.member)
                                               : rights.role == "library";
  if (rights.namespace_ != claims.namespace_ || rights.service != claims.service || rights.id != claims.issuer ||
      !role_ok) {
    return fail("Lokaal toegangsticket hoort bij een andere gebruiker");
  }
  VELTRA_ASSIGN(const std::int64_t certificate_end_s, identity::actual_expiry(certificate));
  // A ticket may end together with its certificate but not later: with the certificate ending at
  // 1000, 1000 passes and 1001 is refused.
  if (claims.expires > static_cast<std::uint64_t>(certificate_end_s)) {
    return fail("Lokaal toegangsticket hoort bij een andere gebruiker");
  }
  VELTRA_TRY(identity::verify_signature(leaf.public_key, signed_text(payload), signature));

  grants::Claims session;
  session.version = 1;
  session.id = claims.id;
  session.browser = claims.browser;
  session.service = claims.service;
  // For tavendro the member stays unset and "library" is not passed on, in line with grants, where
  // that service has no member.
  if (claims.service == "mix") session.member = claims.member;
  session.writable = claims.writable;
  session.namespace_ = claims.namespace_;
  session.issuer = claims.issuer;
  session.issued = claims.issued;
  session.expires = claims.expires;
  return session;
}

// Reads without verifying, so the result is only what the ticket says about itself. The size limit
// is repeated because this can be called without verify_at.
Result<LocalClaims> LocalAccess::claims() const {
  if (payload.size() > kMaxPayloadBytes) return fail(kUnreadable);
  auto read = veltra_support::record::read_text<LocalClaims>(payload);
  if (!read.ok()) return fail(kUnreadable);
  return std::move(read).value();
}

Result<grants::Claims> LocalAccess::verify(const identity::Identity& bridge) const {
  return verify_at(bridge, grants::now());
}

// Writes out the whole ticket, certificates and signature included, without checking it first.
Result<std::string> LocalAccess::profile_grant_header() const {
  auto text = veltra_support::record::write_text(*this);
  if (!text.ok()) return fail(kUnreadable);
  // base64url without padding is the standard alphabet with two letters swapped and "=" dropped.
  std::string encoded = veltra_support::base64_encode(*text);
  while (!encoded.empty() && encoded.back() == '=') encoded.pop_back();
  // Together with the dropped padding, "+/8=" becomes "-_8", which needs no escaping in a header
  // or URL.
  std::replace(encoded.begin(), encoded.end(), '+', '-');
  std::replace(encoded.begin(), encoded.end(), '/', '_');
  return encoded;
}

}  // namespace veltra_browser_bridge::local_access
