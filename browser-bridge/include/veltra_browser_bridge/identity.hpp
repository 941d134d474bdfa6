// The bridge's identity: its id, service and own P-256 key, the certificate bundle the online
// service issues under the band root, the rights every bridge certificate carries, and the
// checks and signatures that grants, tickets and revocations rest on. Plain functions on values
// without shared state; any thread may call them.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <veltra_support/record.hpp>
#include <veltra_support/result.hpp>

namespace veltra_browser_bridge::identity {

inline constexpr std::string_view kBundleProtocol = "veltra-browser-tls-1";
inline constexpr std::string_view kProfilePath = "/api/grupelo/v1/browser/profile/";
inline constexpr std::string_view kHostSuffix = ".veltra.local";
// The band roster: the members a "mix" certificate, grant or ticket may name.
inline constexpr std::array<std::string_view, 5> kRoster = {"Tolvane", "Dirvo-Kast", "Velko", "Vrosk", "Zeft"};

bool is_roster_member(std::string_view name);
// A UUID in hyphenated form (8-4-4-4-12 hexadecimal digits, either case).
bool parses_as_uuid(std::string_view text);
// "{id}.{service}.veltra.local"
std::string host_name(std::string_view id, std::string_view service);
// The object identifier of the rights extension, with the maker's private-enterprise number
// from the build setting VELTRA_PRIVATE_ENTERPRISE_NUMBER.
std::string rights_oid();

struct Bundle {
  std::string protocol;
  std::string id;
  std::string hostname;
  std::string namespace_;
  std::string service;
  std::string role;
  std::string certificate;
  std::string intermediate;
  std::string root;
  std::string root_hash;
  std::uint64_t expires_at = 0;  // leaf expiry in ms since the Unix epoch
  std::string profile_url;
  bool operator==(const Bundle&) const = default;
};

constexpr auto record_fields(veltra_support::record::Tag<Bundle>) {
  using veltra_support::record::field;
  return std::tuple{field("protocol", &Bundle::protocol),       field("id", &Bundle::id),
                    field("hostname", &Bundle::hostname),       field("namespace", &Bundle::namespace_),
                    field("service", &Bundle::service),         field("role", &Bundle::role),
                    field("certificate", &Bundle::certificate), field("intermediate", &Bundle::intermediate),
                    field("root", &Bundle::root),               field("root_hash", &Bundle::root_hash),
                    field("expires_at", &Bundle::expires_at),   field("profile_url", &Bundle::profile_url)};
}
constexpr veltra_support::record::RecordOptions record_options(veltra_support::record::Tag<Bundle>) {
  return {.object_only = true, .name = "Bundle"};
}

// The rights the online service writes into every bridge certificate.
struct CertificateScope {
  std::uint8_t version = 0;
  std::string namespace_;
  std::string service;
  std::string role;
  std::string id;
  bool operator==(const CertificateScope&) const = default;
};

constexpr auto record_fields(veltra_support::record::Tag<CertificateScope>) {
  using veltra_support::record::field;
  return std::tuple{field("version", &CertificateScope::version), field("namespace", &CertificateScope::namespace_),
                    field("service", &CertificateScope::service), field("role", &CertificateScope::role),
                    field("id", &CertificateScope::id)};
}
constexpr veltra_support::record::RecordOptions record_options(veltra_support::record::Tag<CertificateScope>) {
  return {.deny_unknown = true, .object_only = true, .name = "CertificateScope"};
}

// Reads the rights extension's value; any failure is "Brugrechten ongeldig".
veltra_support::Result<CertificateScope> read_scope(std::string_view text);

// An ECDSA P-256 / SHA-256 signing key, parsed from the identity's PEM key or from a PKCS #8
// document in DER (the onboarding device key).
class Signer {
 public:
  // The key of a DER PKCS #8 document holding exactly one P-256 key and nothing after it.
  static veltra_support::Result<Signer> from_der(std::string_view pkcs8_der);
  // 64 bytes: r then s, 32 bytes each, big-endian; a fresh nonce for every signature.
  veltra_support::Result<std::string> sign_raw(std::string_view message) const;
  // The 65-byte uncompressed point.
  const std::string& public_point() const { return public_point_; }

 private:
  // Takes ownership of an EVP_PKEY (freed also on failure); only P-256 keys become signers.
  static veltra_support::Result<Signer> adopt(void* key);
  friend struct Identity;
  std::shared_ptr<void> key_;  // EVP_PKEY
  std::string public_point_;
};

struct Identity {
  std::string id;
  std::string service;
  std::string key;  // PKCS #8 PEM
  std::optional<Bundle> bundle;
  bool operator==(const Identity&) const = default;

  // A fresh identity for "mix" or "tavendro", with its own new key and no bundle.
  static veltra_support::Result<Identity> create(std::string_view service);

  veltra_support::Result<std::string> csr() const;          // PKCS #10, PEM
  veltra_support::Result<std::string> private_der() const;  // PKCS #8, DER
  veltra_support::Result<std::string> public_spki() const;  // SubjectPublicKeyInfo, DER
  veltra_support::Result<Signer> signer() const;
  // Standard base64 (88 characters) of the 64-byte signature of `message`.
  veltra_support::Result<std::string> sign(std::string_view message) const;

  // Installs `bundle` after checking it at `check_time_s`; on failure the identity is unchanged.
  veltra_support::Status install_at(Bundle bundle, std::int64_t check_time_s);
  veltra_support::Status install(Bundle bundle);
  // Re-checks a loaded identity: its key, and its bundle at its last valid second at the latest.
  veltra_support::Status validate_saved() const;
};

constexpr auto record_fields(veltra_support::record::Tag<Identity>) {
  using veltra_support::record::Absent;
  using veltra_support::record::field;
  return std::tuple{field("id", &Identity::id), field("service", &Identity::service), field("key", &Identity::key),
                    field("bundle", &Identity::bundle, Absent::kDefault)};
}
constexpr veltra_support::record::RecordOptions record_options(veltra_support::record::Tag<Identity>) {
  return {.deny_unknown = true, .object_only = true, .name = "Identity"};
}

// What a leaf check answers: the certificate's rights and its public key (65-byte point).
struct Leaf {
  CertificateScope scope;
  std::string public_key;
};

// Checks `leaf_pem` with its one intermediate against `root_pem` as the only trust anchor, for
// `host` at `check_time_s`, and reads its rights.
veltra_support::Result<Leaf> verify_leaf_at(std::string_view root_pem, std::string_view intermediate_pem,
                                            std::string_view leaf_pem, std::string_view host,
                                            std::int64_t check_time_s);

// Checks a base64 fixed-length ECDSA P-256 / SHA-256 signature under a 65-byte point.
veltra_support::Status verify_signature(std::string_view public_key, std::string_view message,
                                        std::string_view signature);

// A fresh P-256 key as a PKCS #8 document in DER (a secret: the caller keeps it private).
veltra_support::Result<std::string> new_key_der();

// SHA-256, 64 lower-case hexadecimal characters.
std::string hash(std::string_view bytes);
// The bytes of the text's first PEM block.
veltra_support::Result<std::string> der(std::string_view pem);
// The certificate's notAfter in seconds since the Unix epoch.
veltra_support::Result<std::int64_t> actual_expiry(std::string_view pem);

}  // namespace veltra_browser_bridge::identity
