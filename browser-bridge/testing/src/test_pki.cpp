// The test band PKI: certificates built with OpenSSL's X509 functions, signed with P-256 keys
// made for each instance.
#include <veltra_browser_bridge/testing/test_pki.hpp>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

#include <veltra_support/random.hpp>
#include <veltra_support/record.hpp>

namespace veltra_browser_bridge::testing {
namespace {

// Turns a failed step into an exception that names it: check(false, "key") throws "test PKI: key".
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

std::shared_ptr<EVP_PKEY> new_key() {
  std::shared_ptr<EVP_PKEY> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free);
  check(key != nullptr, "key");
  return key;
}

// `value` is in OpenSSL's configuration syntax, where a leading "critical," sets the critical
// flag. The context supplies the two certificates that some values are computed from: "hash" reads
// the subject's public key and "keyid" the issuer's key identifier, so both must be in place
// before the call. Extensions also have to be added before signing, since the signature covers
// them.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(extension != nullptr, "extension");
  // The certificate takes its own copy, and -1 puts it after the extensions already there.
  X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
}

// The PEM text that `write` puts into a memory buffer.
template <class Write>
std::string pem_text(Write write, const char* what) {
  BIO* bio = BIO_new(BIO_s_mem());
  check(bio != nullptr && write(bio) == 1, what);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  // `data` points into the BIO's own memory, so the text is copied out before the BIO is freed.
  std::string pem(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return pem;
}

std::string pem_of(X509* cert) {
  return pem_text([cert](BIO* bio) { return PEM_write_bio_X509(bio, cert); }, "pem");
}

using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

// No cipher and no passphrase are given, so the key is written unencrypted and of_pem can read it
// back without a password callback.
std::string pem_of_key(EVP_PKEY* key) {
  return pem_text([key](BIO* bio) { return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr); },
                  "key pem");
}

// A PEM text read by `read` (PEM_read_bio_PrivateKey, PEM_read_bio_X509); null when it does not read.
template <class T, class Read, class Free>
std::shared_ptr<T> of_pem(const std::string& pem, Read read, Free free) {
  // The BIO reads straight from the string's memory without a copy, so `pem` has to outlive it.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return nullptr;
  T* value = read(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (value == nullptr) return nullptr;
  return std::shared_ptr<T>(value, free);
}

// Fills in everything but extensions and signature, which the caller adds in that order. A null
// issuer makes the certificate name itself as issuer, as the root does. A null common name leaves
// the subject empty, as leaf() does.
Cert new_cert(EVP_PKEY* subject_key, const char* common_name, X509* issuer, std::int64_t from_s, std::int64_t until_s) {
  Cert cert(X509_new(), X509_free);
  check(cert != nullptr, "cert");
  // Random serials: a restored PKI keeps issuing under the same intermediate in later processes.
  std::uint64_t serial = 0;
  check(RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) == 1, "serial");
  // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  // The shift clears the top bit and the OR sets the lowest, so the serial is never zero and fits
  // in 63 bits. A random 0 becomes 1, and 6 becomes 3.
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), (serial >> 1) | 1);
  check(ASN1_TIME_set(X509_getm_notBefore(cert.get()), static_cast<time_t>(from_s)) != nullptr, "not before");
  check(ASN1_TIME_set(X509_getm_notAfter(cert.get()), static_cast<time_t>(until_s)) != nullptr, "not after");
  X509_set_pubkey(cert.get(), subject_key);
  // This pointer belongs to the certificate, so the entry added below changes the certificate
  // itself and nothing is freed here.
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (common_name != nullptr) {
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1,
                               -1, 0);
  }
  // Has to follow the common name: for a self-issued certificate the subject copied here is the
  // one just filled in.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer != nullptr ? issuer : cert.get()));
  return cert;
}

}  // namespace

// What is needed after the PEM texts are made. Leaves are signed with the intermediate key and
// take their issuer name from the intermediate certificate; the root key is kept so that saved()
// can write it out.
struct TestPki::Keys {
  std::shared_ptr<EVP_PKEY> root_key;
  std::shared_ptr<EVP_PKEY> intermediate_key;
  std::shared_ptr<X509> intermediate;
};

// Builds the chain from the top down, since the intermediate takes its issuer name and authority
// key identifier from the finished root. Both certificates get the same validity period, in
// seconds since the Unix epoch.
TestPki TestPki::make(std::int64_t from_s, std::int64_t until_s) {
  TestPki pki;
  pki.keys_ = std::make_shared<Keys>();
  pki.keys_->root_key = new_key();
  pki.keys_->intermediate_key = new_key();
  Cert root = new_cert(pki.keys_->root_key.get(), "Band root (test)", nullptr, from_s, until_s);
  // The root is passed as its own issuer here and in the next two calls.
  add_extension(root.get(), root.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(root.get(), root.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(root.get(), root.get(), NID_subject_key_identifier, "hash");
  check(X509_sign(root.get(), pki.keys_->root_key.get(), EVP_sha256()) > 0, "sign root");
  Cert intermediate = new_cert(pki.keys_->intermediate_key.get(), "Band intermediate (test)", root.get(), from_s, until_s);
  // pathlen:0 lets the intermediate sign leaves but no further CA below it.
  add_extension(intermediate.get(), root.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
  add_extension(intermediate.get(), root.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(intermediate.get(), root.get(), NID_subject_key_identifier, "hash");
  // Copies the root's subject key identifier, which is why the root got its own extension first.
  add_extension(intermediate.get(), root.get(), NID_authority_key_identifier, "keyid");
  check(X509_sign(intermediate.get(), pki.keys_->root_key.get(), EVP_sha256()) > 0, "sign intermediate");
  pki.root_pem_ = pem_of(root.get());
  pki.intermediate_pem_ = pem_of(intermediate.get());
  // Ownership moves from the unique pointer to the shared one; release() keeps the certificate
  // from being freed twice.
  pki.keys_->intermediate = std::shared_ptr<X509>(intermediate.release(), X509_free);
  return pki;
}

// Rebuilds a PKI from the four texts that saved() gives, so that new leaves chain to the same
// root. Text that doesn't parse, or parts that don't belong together, give nullopt rather than an
// exception. Validity dates are not looked at.
std::optional<TestPki> TestPki::restore(const SavedPki& saved) {
  auto root = of_pem<X509>(saved.root, PEM_read_bio_X509, X509_free);
  auto intermediate = of_pem<X509>(saved.intermediate, PEM_read_bio_X509, X509_free);
  auto root_key = of_pem<EVP_PKEY>(saved.root_key, PEM_read_bio_PrivateKey, EVP_PKEY_free);
  auto intermediate_key = of_pem<EVP_PKEY>(saved.intermediate_key, PEM_read_bio_PrivateKey, EVP_PKEY_free);
  if (!root || !intermediate || !root_key || !intermediate_key) return std::nullopt;
  // Each key must be its certificate's, and the intermediate signed by the root.
  if (X509_check_private_key(root.get(), root_key.get()) != 1 ||
      X509_check_private_key(intermediate.get(), intermediate_key.get()) != 1 ||
      X509_verify(intermediate.get(), root_key.get()) != 1) {
    return std::nullopt;
  }
  TestPki pki;
  pki.keys_ = std::make_shared<Keys>();
  pki.keys_->root_key = std::move(root_key);
  pki.keys_->intermediate_key = std::move(intermediate_key);
  pki.keys_->intermediate = std::move(intermediate);
  // The certificate texts are kept as they were given, not written anew, so a later saved()
  // returns them unchanged.
  pki.root_pem_ = saved.root;
  pki.intermediate_pem_ = saved.intermediate;
  return pki;
}

// The values are assigned by position: root, root key, intermediate, intermediate key. The result
// holds both private keys in plain PEM.
SavedPki TestPki::saved() const {
  return SavedPki{root_pem_, pem_of_key(keys_->root_key.get()), intermediate_pem_,
                  pem_of_key(keys_->intermediate_key.get())};
}

// Issues a leaf for a public key given as DER, so the subject's private key is not needed. The
// request decides validity, purpose, CA flag and scope, and odd combinations are signed as asked.
// Failing steps throw through check().
std::string TestPki::leaf(const LeafRequest& wanted) const {
  const auto* p = reinterpret_cast<const unsigned char*>(wanted.subject_spki.data());
  // d2i_PUBKEY moves the pointer it is given, which is why it gets the local `p`.
  std::shared_ptr<EVP_PKEY> subject(d2i_PUBKEY(nullptr, &p, static_cast<long>(wanted.subject_spki.size())),
                                    EVP_PKEY_free);
  check(subject != nullptr, "subject key");
  X509* issuer = keys_->intermediate.get();
  Cert cert = new_cert(subject.get(), nullptr, issuer, wanted.not_before_s, wanted.not_after_s);
  add_extension(cert.get(), issuer, NID_basic_constraints, wanted.authority ? "critical,CA:TRUE" : "critical,CA:FALSE");
  add_extension(cert.get(), issuer, NID_key_usage, "critical,digitalSignature");
  add_extension(cert.get(), issuer, NID_ext_key_usage, wanted.server_auth ? "serverAuth" : "clientAuth");
  add_extension(cert.get(), issuer, NID_authority_key_identifier, "keyid");
  // The subject is empty, so this extension is the only place for a host name; an empty dns_name
  // yields a leaf with none.
  if (!wanted.dns_name.empty()) add_extension(cert.get(), issuer, NID_subject_alt_name, "DNS:" + wanted.dns_name);
  if (wanted.scope) {
    // The 1 accepts only the dotted number form of the identifier, not a registered name.
    ASN1_OBJECT* oid = OBJ_txt2obj(identity::rights_oid().c_str(), 1);
    ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
    check(oid != nullptr && value != nullptr &&
              ASN1_OCTET_STRING_set(value, reinterpret_cast<const unsigned char*>(wanted.scope->data()),
                                    static_cast<int>(wanted.scope->size())) == 1,
          "rights value");
    // The scope bytes become the extension value as they are, without a check that they are valid
    // JSON. The extension copies the identifier and the value, and the certificate copies the
    // extension, so all three are freed here.
    X509_EXTENSION* extension = X509_EXTENSION_create_by_OBJ(nullptr, oid, wanted.scope_critical ? 1 : 0, value);
    check(extension != nullptr && X509_add_ext(cert.get(), extension, -1) == 1, "rights extension");
    X509_EXTENSION_free(extension);
    ASN1_OCTET_STRING_free(value);
    ASN1_OBJECT_free(oid);
  }
  // Signing comes last, because a change made after it would not be covered by the signature.
  check(X509_sign(cert.get(), keys_->intermediate_key.get(), EVP_sha256()) > 0, "sign leaf");
  return pem_of(cert.get());
}

// Writes the fields in a fixed order and without escaping, so a quote or backslash in an argument
// ends up raw in the text. For id "a", service "b", role "c", namespace "d" and version 1 the
// result is {"version":1,"namespace":"d","service":"b","role":"c","id":"a"}.
std::string TestPki::scope_json(std::string_view id, std::string_view service, std::string_view role,
                                std::string_view band_namespace, int version) {
  std::string text = "{\"version\":" + std::to_string(version) + ",\"namespace\":\"";
  text.append(band_namespace).append("\",\"service\":\"").append(service).append("\",\"role\":\"");
  text.append(role).append("\",\"id\":\"").append(id).append("\"}");
  return text;
}

// Certifies the bridge's own public key and wraps the leaf in a bundle. Host name, service and id
// come from the identity, so certificate and bundle agree on them.
identity::Bundle TestPki::bundle(const identity::Identity& bridge, std::string_view role,
                                 std::string_view band_namespace, std::int64_t not_before_s,
                                 std::int64_t not_after_s) const {
  auto spki = bridge.public_spki();
  check(spki.ok(), "bridge key");
  LeafRequest wanted;
  wanted.subject_spki = *spki;
  wanted.dns_name = identity::host_name(bridge.id, bridge.service);
  wanted.scope = scope_json(bridge.id, bridge.service, role, band_namespace);
  wanted.not_before_s = not_before_s;
  wanted.not_after_s = not_after_s;
  // The certificate counts in seconds and the bundle in milliseconds: 1700000000 becomes
  // 1700000000000.
  return bundle_around(bridge, role, band_namespace, leaf(wanted), static_cast<std::uint64_t>(not_after_s) * 1000);
}

// Puts a ready leaf into a bundle without parsing it. The other fields come from the arguments, so
// they can differ from what the certificate says, the expiry included.
identity::Bundle TestPki::bundle_around(const identity::Identity& bridge, std::string_view role,
                                        std::string_view band_namespace, std::string leaf_pem,
                                        std::uint64_t expires_at_ms) const {
  auto root_der = identity::der(root_pem_);
  check(root_der.ok(), "root der");
  identity::Bundle out;
  out.protocol = std::string(identity::kBundleProtocol);
  out.id = bridge.id;
  out.hostname = identity::host_name(bridge.id, bridge.service);
  out.namespace_ = std::string(band_namespace);
  out.service = bridge.service;
  out.role = std::string(role);
  out.certificate = std::move(leaf_pem);
  out.intermediate = intermediate_pem_;
  out.root = root_pem_;
  // The hash is taken over the DER bytes, so line breaks in the PEM text don't affect it. It is
  // also the file name in profile_url.
  out.root_hash = identity::hash(*root_der);
  out.expires_at = expires_at_ms;
  out.profile_url = std::string(identity::kProfilePath) + out.root_hash + ".mobileconfig";
  return out;
}

// Makes an identity with its bundle installed. The identity comes first because the leaf needs its
// key and id. With now_s 1000000 and 30 days, the leaf is valid from 913600, one day back, until
// 3592000.
identity::Identity TestPki::bridge(std::string_view service, std::string_view role, std::int64_t now_s,
                                   std::int64_t days, std::string_view band_namespace) const {
  auto made = identity::Identity::create(service);
  check(made.ok(), "bridge identity");
  identity::Identity out = std::move(*made);
  const auto installed =
      out.install_at(bundle(out, role, band_namespace, now_s - 86'400, now_s + days * 86'400), now_s);
  check(installed.ok(), "bridge bundle");
  return out;
}

namespace {

// The fields grant and ticket claims share, as `issuer` writes them.
template <class Claims>
Claims claims_by(const identity::Identity& issuer, std::string browser, std::uint64_t issued_s, std::uint64_t lifetime_s) {
  // The id is fresh on each call, so two calls with equal arguments still give different claims.
  // An issuer without a bundle gets the namespace "band-1". Issued at 1000 with a lifetime of 60,
  // the claims expire at 1060.
  Claims c;
  c.version = 1;
  c.id = veltra_support::uuid_v4();
  c.browser = std::move(browser);
  c.service = issuer.service;
  c.writable = true;
  c.namespace_ = issuer.bundle ? issuer.bundle->namespace_ : "band-1";
  c.issuer = issuer.id;
  c.issued = issued_s;
  c.expires = issued_s + lifetime_s;
  return c;
}

}  // namespace

grants::Claims grant_claims(const identity::Identity& issuer, std::string browser, std::string public_key,
                            std::optional<std::string> member, std::uint64_t issued_s, std::uint64_t lifetime_s) {
  auto c = claims_by<grants::Claims>(issuer, std::move(browser), issued_s, lifetime_s);
  c.public_key = std::move(public_key);
  c.member = std::move(member);
  return c;
}

local_access::LocalClaims ticket_claims(const identity::Identity& issuer, std::string browser, std::string member,
                                        std::uint64_t issued_s, std::uint64_t lifetime_s) {
  auto c = claims_by<local_access::LocalClaims>(issuer, std::move(browser), issued_s, lifetime_s);
  c.member = std::move(member);
  return c;
}

// Signs the payload exactly as given, so it need not be valid claims. The issuer must have a
// bundle, whose certificates go along with the signature.
grants::Grant signed_grant(const identity::Identity& issuer, std::string payload) {
  // The separator is added as a char, which appends one zero byte; as a C string "\0" would append
  // nothing.
  const std::string text = std::string(grants::kGrantTag) + '\0' + payload;
  auto signature = issuer.sign(text);
  check(signature.ok() && issuer.bundle.has_value(), "grant signature");
  return grants::Grant{std::move(payload), std::move(*signature), issuer.bundle->certificate,
                       issuer.bundle->intermediate};
}

// The claims are written out once, and that same text is both signed and stored, so the signature
// matches the payload byte for byte.
grants::Grant signed_grant(const identity::Identity& issuer, const grants::Claims& claims) {
  auto payload = veltra_support::record::write_text(claims);
  check(payload.ok(), "grant claims");
  return signed_grant(issuer, std::move(*payload));
}

// Like signed_grant for text, but local_access::signed_text decides which bytes are signed; the
// ticket itself stores the bare payload.
local_access::LocalAccess signed_ticket(const identity::Identity& issuer, std::string payload) {
  auto signature = issuer.sign(local_access::signed_text(payload));
  check(signature.ok() && issuer.bundle.has_value(), "ticket signature");
  return local_access::LocalAccess{std::move(payload), std::move(*signature), issuer.bundle->certificate,
                                   issuer.bundle->intermediate};
}

local_access::LocalAccess signed_ticket(const identity::Identity& issuer, const local_access::LocalClaims& claims) {
  auto payload = veltra_support::record::write_text(claims);
  check(payload.ok(), "ticket claims");
  return signed_ticket(issuer, std::move(*payload));
}

}  // namespace veltra_browser_bridge::testing
