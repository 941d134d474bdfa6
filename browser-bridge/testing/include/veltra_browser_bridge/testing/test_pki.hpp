// A band PKI made with OpenSSL at run time for tests, benchmarks and `make run`'s demo band: a
// band root, an intermediate, and leaves for bridges and ticket issuers with the rights
// extension. Every key is fresh per instance; nothing here is trusted outside the test or the
// demo band's data folder that made it. The program itself never links it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <veltra_browser_bridge/grants.hpp>
#include <veltra_browser_bridge/identity.hpp>
#include <veltra_browser_bridge/local_access.hpp>

namespace veltra_browser_bridge::testing {

struct LeafRequest {
  std::string subject_spki;          // DER SubjectPublicKeyInfo of the certified key
  std::string dns_name;              // the one DNS subject alternative name; empty: none
  std::optional<std::string> scope;  // the rights extension's value octets; none: no extension
  bool scope_critical = false;
  bool server_auth = true;  // extended key usage serverAuth, else clientAuth only
  bool authority = false;   // basic constraints CA:TRUE in place of CA:FALSE
  std::int64_t not_before_s = 0;
  std::int64_t not_after_s = 0;
};

// A PKI's certificates and private keys in PEM form, as the demo band keeps them (a secret).
struct SavedPki {
  std::string root;
  std::string root_key;
  std::string intermediate;
  std::string intermediate_key;
};

class TestPki {
 public:
  // A root and an intermediate valid from `from_s` to `until_s`.
  static TestPki make(std::int64_t from_s, std::int64_t until_s);
  // The PKI `saved` holds; nothing when a part does not read or the keys do not match.
  static std::optional<TestPki> restore(const SavedPki& saved);
  SavedPki saved() const;

  const std::string& root_pem() const { return root_pem_; }
  const std::string& intermediate_pem() const { return intermediate_pem_; }

  // A leaf issued by the intermediate, in PEM form.
  std::string leaf(const LeafRequest& wanted) const;

  // The rights extension's JSON text.
  static std::string scope_json(std::string_view id, std::string_view service, std::string_view role,
                                std::string_view band_namespace, int version = 1);

  // A bundle for `bridge` as the online service issues it: a leaf for its own key with the
  // given rights, expires_at = not_after_s · 1000.
  identity::Bundle bundle(const identity::Identity& bridge, std::string_view role, std::string_view band_namespace,
                          std::int64_t not_before_s, std::int64_t not_after_s) const;
  // The same bundle around a leaf made elsewhere.
  identity::Bundle bundle_around(const identity::Identity& bridge, std::string_view role,
                                 std::string_view band_namespace, std::string leaf_pem,
                                 std::uint64_t expires_at_ms) const;

  // A new bridge of `service` with an installed bundle of `role` in `band_namespace`, valid
  // from a day before `now_s` until `days` days after it.
  identity::Identity bridge(std::string_view service, std::string_view role, std::int64_t now_s,
                            std::int64_t days = 365, std::string_view band_namespace = "band-1") const;

 private:
  struct Keys;
  std::shared_ptr<Keys> keys_;
  std::string root_pem_;
  std::string intermediate_pem_;
};

// Claims as `issuer` writes them for `browser`: version 1, a fresh id, writable, the issuer's
// service and band, issued at `issued_s` and ending `lifetime_s` later. A test changes single
// fields from there.
grants::Claims grant_claims(const identity::Identity& issuer, std::string browser, std::string public_key,
                            std::optional<std::string> member, std::uint64_t issued_s, std::uint64_t lifetime_s);
local_access::LocalClaims ticket_claims(const identity::Identity& issuer, std::string browser, std::string member,
                                        std::uint64_t issued_s, std::uint64_t lifetime_s);

// `payload` signed by `issuer` with its own certificate: as a grant, and as a local access ticket.
grants::Grant signed_grant(const identity::Identity& issuer, std::string payload);
grants::Grant signed_grant(const identity::Identity& issuer, const grants::Claims& claims);
local_access::LocalAccess signed_ticket(const identity::Identity& issuer, std::string payload);
local_access::LocalAccess signed_ticket(const identity::Identity& issuer, const local_access::LocalClaims& claims);

}  // namespace veltra_browser_bridge::testing
