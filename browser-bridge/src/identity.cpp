// The bridge's own key and bundle: creation, the certificate request, key exports, signing,
// and the rules that guard installing a bundle.
#include <veltra_browser_bridge/identity.hpp>

#include <openssl/err.h>
#include <openssl/pem.h>

#include <algorithm>

#include <veltra_support/base64.hpp>
#include <veltra_support/clock.hpp>
#include <veltra_support/random.hpp>

#include "openssl_handles.hpp"

namespace veltra_browser_bridge::identity {
namespace {

using veltra_support::fail;
using veltra_support::Result;
using veltra_support::Status;

// Used wherever a stored or supplied key cannot be read, has the wrong type or cannot be exported.
constexpr const char* kKeyBroken = "Brugsleutel beschadigd";
constexpr const char* kOtherInstallation = "Brugcertificaat hoort bij een andere installatie";

// The PEM text as an unencrypted PKCS #8 private key, or none.
ssl::Key parse_key(std::string_view pem) {
  ssl::Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (bio == nullptr) return nullptr;
  ssl::Pkcs8 info(PEM_read_bio_PKCS8_PRIV_KEY_INFO(bio.get(), nullptr, nullptr, nullptr));
  ssl::Key key(info == nullptr ? nullptr : EVP_PKCS82PKEY(info.get()));
  // Cleared on success and failure alike; the caller learns of a failure from the null handle.
  ERR_clear_error();
  return key;
}

// The type test comes first because only some key types have a group. OpenSSL reports P-256 as
// "prime256v1", even for keys generated under the name "P-256".
bool is_p256(EVP_PKEY* key) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return false;
  char group[64] = {};
  std::size_t length = 0;
  if (EVP_PKEY_get_group_name(key, group, sizeof group, &length) != 1) return false;
  return std::string_view(group, length) == "prime256v1";
}

// The cast matters where char is signed: bytes from 0x80 up would be negative there and pass the
// comparison.
bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The PKCS #8 DER bytes of a key.
Result<std::string> pkcs8_der(EVP_PKEY* key) {
  ssl::Pkcs8 info(EVP_PKEY2PKCS8(key));
  unsigned char* out = nullptr;
  // With a null output pointer OpenSSL allocates the buffer itself, and it is this function's to
  // free.
  const int length = info == nullptr ? -1 : i2d_PKCS8_PRIV_KEY_INFO(info.get(), &out);
  if (length <= 0) {
    ERR_clear_error();
    return fail(kKeyBroken);
  }
  std::string bytes(reinterpret_cast<char*>(out), static_cast<std::size_t>(length));
  // Wipes the private key bytes before freeing them; the returned string is a separate copy that
  // the caller has to look after.
  OPENSSL_clear_free(out, static_cast<std::size_t>(length));
  return bytes;
}

// Builds a request that carries the host as its only alternative name and leaves the subject
// empty. Failures return without clearing OpenSSL's error queue; csr does that once for all of
// them.
Result<std::string> build_request(EVP_PKEY* key, const std::string& host) {
  ssl::Request request(X509_REQ_new());
  ssl::GeneralNames names(GENERAL_NAMES_new());
  ssl::Extensions extensions(sk_X509_EXTENSION_new_null());
  if (request == nullptr || names == nullptr || extensions == nullptr) return fail("Brugaanvraag mislukt");
  // These two are raw pointers until a container takes them, so each early return has to free what
  // has not yet been handed over.
  GENERAL_NAME* name = GENERAL_NAME_new();
  ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
  if (name == nullptr || dns == nullptr || ASN1_STRING_set(dns, host.data(), static_cast<int>(host.size())) != 1) {
    GENERAL_NAME_free(name);
    ASN1_IA5STRING_free(dns);
    return fail("Brugaanvraag mislukt");
  }
  // The name now owns dns. From here on freeing the name frees both, and freeing dns separately
  // would be a double free.
  GENERAL_NAME_set0_value(name, GEN_DNS, dns);
  if (sk_GENERAL_NAME_push(names.get(), name) == 0) {
    GENERAL_NAME_free(name);
    return fail("Brugaanvraag mislukt");
  }
  X509_EXTENSION* alt_names = X509V3_EXT_i2d(NID_subject_alt_name, 0, names.get());
  // The stack owns the extension only after a successful push. Freeing it in the failure branch
  // also works when it is null.
  if (alt_names == nullptr || sk_X509_EXTENSION_push(extensions.get(), alt_names) == 0) {
    X509_EXTENSION_free(alt_names);
    return fail("Brugaanvraag mislukt");
  }
  ssl::Bio out(BIO_new(BIO_s_mem()));
  // Key and extensions are part of what gets signed, so they must be set before the signing call.
  // That call returns the signature's length, hence the test for <= 0 instead of != 1.
  if (X509_REQ_set_version(request.get(), X509_REQ_VERSION_1) != 1 || X509_REQ_set_pubkey(request.get(), key) != 1 ||
      X509_REQ_add_extensions(request.get(), extensions.get()) != 1 ||
      X509_REQ_sign(request.get(), key, EVP_sha256()) <= 0 || out == nullptr ||
      PEM_write_bio_X509_REQ(out.get(), request.get()) != 1) {
    return fail("Brugaanvraag mislukt");
  }
  return ssl::bio_text(out.get());
}

}  // namespace

// The decoder moves the cursor past what it has read. Requiring it to stop exactly at the end
// refuses a key followed by extra bytes.
Result<Signer> Signer::from_der(std::string_view pkcs8_der) {
  const auto* cursor = reinterpret_cast<const unsigned char*>(pkcs8_der.data());
  const auto* const end = cursor + pkcs8_der.size();
  ssl::Pkcs8 info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, static_cast<long>(pkcs8_der.size())));
  ssl::Key key(info == nullptr || cursor != end ? nullptr : EVP_PKCS82PKEY(info.get()));
  ERR_clear_error();
  if (key == nullptr) return fail(kKeyBroken);
  // Ownership passes to adopt, which frees the key if it refuses it.
  return adopt(key.release());
}

// Signs with SHA-256 and returns the raw signature, not base64. OpenSSL is called twice: once
// without a buffer to learn the largest size, then to sign.
Result<std::string> Signer::sign_raw(std::string_view message) const {
  auto* key = static_cast<EVP_PKEY*>(key_.get());
  ssl::DigestContext context(EVP_MD_CTX_new());
  std::size_t length = 0;
  if (context == nullptr || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(context.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1) {
    ERR_clear_error();
    return fail("Brugtoegang ondertekenen mislukt");
  }
  std::string der_signature(length, '\0');
  if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(der_signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    ERR_clear_error();
    return fail("Brugtoegang ondertekenen mislukt");
  }
  // The first call gives an upper bound. A DER signature for P-256 takes at most 72 bytes and is
  // often 70 or 71, so the unused tail has to go before conversion.
  der_signature.resize(length);
  auto raw = ssl::der_to_raw_signature(der_signature);
  if (!raw) return fail("Brugtoegang ondertekenen mislukt");
  return std::move(*raw);
}

// Makes a fresh id and key with no bundle. Such an identity can produce a request but cannot issue
// grants until install succeeds.
Result<Identity> Identity::create(std::string_view service) {
  if (service != "mix" && service != "tavendro") return fail("Onbekende brugdienst");
  const ssl::Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  // This kind of buffer draws on OpenSSL's secure heap, meant for key material, while the PEM text
  // is written.
  ssl::Bio out(BIO_new(BIO_s_secmem()));
  if (key == nullptr || out == nullptr ||
      PEM_write_bio_PKCS8PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    ERR_clear_error();
    return fail("Brugsleutel kon niet worden gemaakt");
  }
  return Identity{veltra_support::uuid_v4(), std::string(service), ssl::bio_text(out.get()), std::nullopt};
}

Result<std::string> Identity::csr() const {
  const ssl::Key parsed = parse_key(key);
  if (parsed == nullptr) return fail("Eigen brugsleutel beschadigd");
  const std::string host = host_name(id, service);
  // The alternative name is stored as an IA5String, which holds only ASCII.
  if (!is_ascii(host)) return fail("Brugnaam ongeldig");
  auto request = build_request(parsed.get(), host);
  // Runs after the request has been built, so the result is already held and leftovers from either
  // outcome are dropped.
  ERR_clear_error();
  return request;
}

// Hands out the private key unencrypted, in the form Signer::from_der reads.
Result<std::string> Identity::private_der() const {
  const ssl::Key parsed = parse_key(key);
  if (parsed == nullptr) return fail(kKeyBroken);
  return pkcs8_der(parsed.get());
}

// Makes a key that belongs to no Identity; Signer::from_der turns the bytes into a usable signer.
Result<std::string> new_key_der() {
  const ssl::Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (key == nullptr) {
    ERR_clear_error();
    return fail("Sleutel kon niet worden gemaakt");
  }
  return pkcs8_der(key.get());
}

// Gives the key with its algorithm information around it, unlike public_point, which is the bare
// 65 bytes.
Result<std::string> Identity::public_spki() const {
  const ssl::Key parsed = parse_key(key);
  if (parsed == nullptr) return fail(kKeyBroken);
  unsigned char* out = nullptr;
  const int length = i2d_PUBKEY(parsed.get(), &out);
  if (length <= 0) {
    ERR_clear_error();
    return fail(kKeyBroken);
  }
  std::string bytes(reinterpret_cast<char*>(out), static_cast<std::size_t>(length));
  OPENSSL_free(out);
  return bytes;
}

// A key that cannot be parsed arrives at adopt as null and is reported there as broken.
Result<Signer> Identity::signer() const { return Signer::adopt(parse_key(key).release()); }

// Owns the pointer from its first line, so callers must have released it and must not free it,
// whatever the result. Every Signer passes through here, which limits them to P-256 keys with a
// 65-byte point.
Result<Signer> Signer::adopt(void* key) {
  ssl::Key parsed(static_cast<EVP_PKEY*>(key));
  if (parsed == nullptr || !is_p256(parsed.get())) return fail(kKeyBroken);
  auto point = ssl::public_point(parsed.get());
  if (!point || point->size() != 65) {
    ERR_clear_error();
    return fail(kKeyBroken);
  }
  Signer signer;
  // Copies of a Signer share this one key, and the last copy frees it. The deleter casts back
  // because the pointer is held without its type.
  signer.key_ = std::shared_ptr<void>(parsed.release(), [](void* p) { EVP_PKEY_free(static_cast<EVP_PKEY*>(p)); });
  signer.public_point_ = std::move(*point);
  return signer;
}

// Parses the stored PEM again on each call. For many signatures, take one signer() and use
// sign_raw.
Result<std::string> Identity::sign(std::string_view message) const {
  VELTRA_ASSIGN(const Signer own, signer());
  VELTRA_ASSIGN(const std::string raw, own.sign_raw(message));
  return veltra_support::base64_encode(raw);
}

// Runs every check before the single assignment at the end, so a refused candidate leaves the
// current bundle as it was.
Status Identity::install_at(Bundle candidate, std::int64_t check_time_s) {
  if (candidate.protocol != kBundleProtocol || candidate.id != id || candidate.service != service ||
      candidate.hostname != host_name(id, service)) {
    return fail(kOtherInstallation);
  }
  VELTRA_ASSIGN(const std::string root_der, der(candidate.root));
  // The hash covers the DER bytes, so different line breaks in the PEM text do not change it.
  if (hash(root_der) != candidate.root_hash) return fail(kOtherInstallation);
  if (candidate.profile_url != std::string(kProfilePath) + candidate.root_hash + ".mobileconfig") {
    return fail(kOtherInstallation);
  }
  // The first bundle fixes root, namespace and role. Later ones may renew the certificate,
  // intermediate and expiry, but a change in those three is refused.
  if (bundle && (bundle->root_hash != candidate.root_hash || bundle->namespace_ != candidate.namespace_ ||
                 bundle->role != candidate.role)) {
    return fail("Bestaand bandvertrouwen wordt niet automatisch vervangen");
  }
  VELTRA_ASSIGN(const std::int64_t expiry_s, actual_expiry(candidate.certificate));
  // The bundle's milliseconds are cut to seconds: an expiry of 1700000000 matches anything from
  // 1700000000000 to 1700000000999. The cast is sound because actual_expiry refuses negative
  // times.
  if (static_cast<std::uint64_t>(expiry_s) != candidate.expires_at / 1000) return fail("Certificaatduur klopt niet");
  VELTRA_ASSIGN(const Leaf leaf, verify_leaf_at(candidate.root, candidate.intermediate, candidate.certificate,
                                                candidate.hostname, check_time_s));
  VELTRA_ASSIGN(const Signer own, signer());
  // Ties the certificate to the key held here. Without the point comparison, a valid certificate
  // for another key could be installed, and signatures made here would not verify against it.
  if (own.public_point() != leaf.public_key || leaf.scope.id != id || leaf.scope.service != service ||
      leaf.scope.role != candidate.role || leaf.scope.namespace_ != candidate.namespace_) {
    return fail("Brugcertificaat hoort niet bij de eigen sleutel of rechten");
  }
  bundle = std::move(candidate);
  return {};
}

Status Identity::install(Bundle candidate) {
  return install_at(std::move(candidate), veltra_support::system_clock()->unix_seconds());
}

Status Identity::validate_saved() const {
  if (!bundle) {
    // With no bundle to check, building a request shows that the saved key can be read and used;
    // the text itself is dropped.
    VELTRA_TRY(csr());
    return {};
  }
  VELTRA_ASSIGN(const std::int64_t expiry_s, actual_expiry(bundle->certificate));
  const std::int64_t now_s = std::max<std::int64_t>(veltra_support::system_clock()->unix_seconds(), 0);
  // install_at assigns the bundle on success, so the check runs on a copy and leaves this object
  // untouched.
  Identity copy = *this;
  // Time is held just before expiry, so an expired bundle still counts as intact: with expiry 1000
  // and now 5000 the chain is checked at 999, with now 500 at 500. Success therefore does not mean
  // the certificate is still current.
  return copy.install_at(*bundle, std::min(now_s, expiry_s - 1));
}

}  // namespace veltra_browser_bridge::identity
