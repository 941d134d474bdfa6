// Issuing and checking browser grants, and the proof a browser gives over one connection.
#include <veltra_browser_bridge/grants.hpp>

#include <algorithm>
#include <limits>

#include <veltra_support/base64.hpp>
#include <veltra_support/clock.hpp>
#include <veltra_support/random.hpp>

namespace veltra_browser_bridge::grants {
namespace {

using veltra_support::fail;
using veltra_support::Result;
using veltra_support::Status;

constexpr const char* kBrowserKeyInvalid = "Browsersleutel ongeldig";

// Tag, zero byte, payload. Issuing and verifying must produce identical bytes, so a change here
// invalidates grants already handed out. The tag ties the signature to this kind of message.
std::string signed_text(std::string_view payload) {
  std::string text(kGrantTag);
  text.push_back('\0');
  text.append(payload);
  return text;
}

// An uncompressed P-256 point is 1 + 32 + 32 = 65 bytes, the first being 0x04. The size test comes
// first so that key[0] exists.
bool is_point(const std::string& key) { return key.size() == 65 && static_cast<unsigned char>(key[0]) == 0x04; }

// The member rule that issuing and checking share: for "mix" a roster member the role allows.
bool member_allowed(const std::optional<std::string>& member, std::string_view role) {
  // Role "admin" may pick anyone on the roster, another role only itself. A missing member fails,
  // so a mix grant always names one.
  return member && identity::is_roster_member(*member) && (role == "admin" || role == *member);
}

}  // namespace

// A clock before 1970 counts as 0 instead of wrapping to a huge time, at which everything would
// look expired.
std::uint64_t now() {
  const std::int64_t seconds = veltra_support::system_clock()->unix_seconds();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// Tests against max - b, which cannot wrap, before adding. With a = max - 1 and b = 5, a exceeds
// max - 5 and the result is max rather than 3.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Settles only that the payload can be read; the values mean nothing until verify_at has checked
// them.
Result<Claims> read_claims(std::string_view payload) {
  auto claims = veltra_support::record::read_text<Claims>(payload);
  if (!claims.ok()) return fail("Browsertoegang ongeldig");
  return std::move(claims).value();
}

// Signs claims with the bridge's own key and packs them with its certificate and intermediate. The
// root is left out because the verifier uses its own. Needs an installed bundle, which supplies
// namespace, role and expiry.
Result<Grant> Grant::issue_at(const identity::Identity& bridge, std::string_view browser,
                              std::string_view public_key, std::optional<std::string> member, Access access,
                              std::uint64_t now_s) {
  if (!bridge.bundle) return fail("Haal eerst het brugcertificaat op");
  const identity::Bundle& bundle = *bridge.bundle;
  const auto key = veltra_support::base64_decode(public_key);
  if (!key) return fail(kBrowserKeyInvalid);
  if (!is_point(*key) || !identity::parses_as_uuid(browser)) return fail("Browseridentiteit ongeldig");
  if (bridge.service == "tavendro" && member) return fail("Mixrechten horen niet bij de Tavendro-koppeling");
  if (bridge.service == "mix" && !member_allowed(member, bundle.role)) {
    return fail("Koppel alleen de toegestane persoonlijke mix");
  }
  Claims claims;
  claims.version = 1;
  claims.id = veltra_support::uuid_v4();
  claims.browser = std::string(browser);
  // Kept as the base64 text it arrived in; verify_at and prove decode it again.
  claims.public_key = std::string(public_key);
  claims.service = bridge.service;
  claims.member = std::move(member);
  claims.writable = access == Access::kWritable;
  claims.namespace_ = bundle.namespace_;
  claims.issuer = bridge.id;
  claims.issued = now_s;
  // The bundle counts in milliseconds and claims in seconds. Dividing rounds down, so 5999 becomes
  // 5 and the grant does not outlast the certificate.
  claims.expires = std::min(saturating_add(now_s, kLifetimeS), bundle.expires_at / 1000);
  auto payload = veltra_support::record::write_text(claims);
  if (!payload.ok()) return fail("Browsertoegang mislukt");
  // The signature covers this exact text, and verify_at checks the payload as received. Writing
  // the claims out again for a check could alter bytes and break it.
  VELTRA_ASSIGN(std::string signature, bridge.sign(signed_text(*payload)));
  return Grant{std::move(payload).value(), std::move(signature), bundle.certificate, bundle.intermediate};
}

Result<Grant> Grant::issue(const identity::Identity& bridge, std::string_view browser, std::string_view public_key,
                           std::optional<std::string> member, Access access) {
  return issue_at(bridge, browser, public_key, std::move(member), access, now());
}

// Claims are read early because they name the issuer whose certificate is needed, but they are
// returned only after chain, rights and signature agree.
Result<Claims> Grant::verify_at(const identity::Identity& verifier, std::uint64_t now_s) const {
  // Sizes first, so an oversized grant costs no parsing, chain or signature work.
  if (payload.size() > kMaxPayloadBytes || certificate.size() > kMaxCertificateBytes ||
      intermediate.size() > kMaxCertificateBytes) {
    return fail("Toegangspakket te groot");
  }
  VELTRA_ASSIGN(Claims claims, read_claims(payload));
  if (!verifier.bundle) return fail("Brug nog niet ingericht");
  const identity::Bundle& bundle = *verifier.bundle;
  // The expiry is exclusive: with expires at 100 a grant passes at 99 and fails at 100. Issue time
  // may run ahead by kLeadS to absorb clock differences, and the lifetime is capped here too, so
  // an issuer cannot extend it by writing a later end.
  if (claims.version != 1 || claims.namespace_ != bundle.namespace_ || claims.service != verifier.service ||
      claims.issued > saturating_add(now_s, kLeadS) || claims.expires <= now_s ||
      claims.expires > saturating_add(claims.issued, kLifetimeS) || !identity::parses_as_uuid(claims.id) ||
      !identity::parses_as_uuid(claims.browser)) {
    return fail("Browsertoegang verlopen of voor een andere band/app");
  }
  // Capped before the cast, since a larger value would turn into a negative time.
  const auto check_time_s = static_cast<std::int64_t>(std::min<std::uint64_t>(now_s, std::numeric_limits<std::int64_t>::max()));
  // The root comes from the verifier's bundle, never from the grant. The host is derived from the
  // claimed issuer, so a valid certificate of another bridge does not fit.
  VELTRA_ASSIGN(const identity::Leaf leaf,
                identity::verify_leaf_at(bundle.root, intermediate, certificate,
                                         identity::host_name(claims.issuer, claims.service), check_time_s));
  const identity::CertificateScope& rights = leaf.scope;
  // The certificate states what the issuer may grant; claims outside it are refused even if
  // correctly signed.
  bool fits = rights.namespace_ == claims.namespace_ && rights.service == claims.service && rights.id == claims.issuer;
  if (claims.service == "tavendro") fits = fits && !claims.member;
  if (claims.service == "mix") fits = fits && member_allowed(claims.member, rights.role);
  if (!fits) return fail("Browserrechten horen bij een andere mix of app");
  VELTRA_TRY(identity::verify_signature(leaf.public_key, signed_text(payload), signature));
  // Ensures that claims which pass hold a key of the right shape for prove to use.
  const auto key = veltra_support::base64_decode(claims.public_key);
  if (!key || !is_point(*key)) return fail(kBrowserKeyInvalid);
  return claims;
}

Result<Claims> Grant::verify(const identity::Identity& verifier) const { return verify_at(verifier, now()); }

// Joins tag, bridge, epoch, nonce and payload hash with zero bytes, so "ab", "c" and "a", "bc"
// give different texts. The hash binds the proof to this grant, the other parts to one connection.
std::string Grant::challenge(std::string_view bridge, std::string_view epoch, std::string_view nonce) const {
  std::string text(kBrowserTag);
  for (const std::string_view part : {bridge, epoch, nonce}) {
    text.push_back('\0');
    text.append(part);
  }
  text.push_back('\0');
  text.append(identity::hash(payload));
  return text;
}

// Takes the claims on trust: they must come from a successful verify of this same grant, because
// neither its signature nor its expiry is looked at again here.
Status Grant::prove(const Claims& claims, std::string_view bridge, std::string_view epoch, std::string_view nonce,
                    std::string_view proof) const {
  const auto key = veltra_support::base64_decode(claims.public_key);
  if (!key) return fail(kBrowserKeyInvalid);
  return identity::verify_signature(*key, challenge(bridge, epoch, nonce), proof);
}

}  // namespace veltra_browser_bridge::grants
