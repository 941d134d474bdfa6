// The checks every signed token of the bridge rests on: PEM and X.509 reading, the leaf check
// against the band root as the only trust anchor, the rights extension, signatures and hashes.
#include <veltra_browser_bridge/identity.hpp>

#include <openssl/err.h>
#include <openssl/pem.h>

#include <ctime>
#include <limits>

#include <veltra_support/base64.hpp>
#include <veltra_support/random.hpp>
#include <veltra_support/uuid_text.hpp>

#include "openssl_handles.hpp"

#ifndef VELTRA_PRIVATE_ENTERPRISE_NUMBER
#error "VELTRA_PRIVATE_ENTERPRISE_NUMBER must come from the build"
#endif

namespace veltra_browser_bridge::identity {
namespace {

using veltra_support::fail;
using veltra_support::Result;
using veltra_support::Status;

// Several different failures share one of these texts, so the message tells which area refused,
// not which check. kChainRefused, for one, covers an unreadable intermediate, a failed path and a
// leaf that is itself an authority.
constexpr const char* kCertificateInvalid = "Brugcertificaat ongeldig";
constexpr const char* kChainRefused = "Brugcertificaat is verlopen of hoort bij een andere verbinding";
constexpr const char* kScopeInvalid = "Brugrechten ongeldig";
constexpr const char* kScopeRefused = "Brugidentiteit ongeldig";
constexpr const char* kSignatureWrong = "Handtekening klopt niet";

// Failed OpenSSL calls leave entries in the thread's error queue; none of them is reported
// further, so they must not linger into the next call.
template <class T>
T cleared(T value) {
  // The argument is built before the body runs, so the queue is emptied after the failed call it
  // belongs to.
  ERR_clear_error();
  return value;
}

// A DNS name as TLS server names allow it: 1 to 253 characters, labels of 1 to 63 letters,
// digits and hyphens, no label starting or ending with a hyphen.
bool valid_server_name(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  std::size_t start = 0;
  // The bound includes host.size() so that a trailing dot gets one more round: for "mix." the dot
  // is at 3, start becomes 4, the label is empty and the name is refused.
  while (start <= host.size()) {
    const std::size_t dot = host.find('.', start);
    const std::size_t end = dot == std::string_view::npos ? host.size() : dot;
    const std::string_view label = host.substr(start, end - start);
    // The emptiness test has to stay first, because front() and back() are undefined on an empty
    // label.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (const char c : label) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

// Judges the rights by their values; read_scope only settles whether the text can be read. The
// host must already have been matched to the certificate, as verify_leaf_at does, since here it is
// only compared with the id and service in the rights.
Status check_scope(const CertificateScope& scope, std::string_view host) {
  const bool mix = scope.service == "mix";
  const bool tavendro = scope.service == "tavendro";
  // Any service other than "mix" is measured against "library" here, and the service test below
  // still refuses an unknown one.
  const bool role_ok = mix ? (scope.role == "admin" || is_roster_member(scope.role)) : scope.role == "library";
  if (scope.version != 1 || !parses_as_uuid(scope.id) || !(mix || tavendro) ||
      host != host_name(scope.id, scope.service) || scope.namespace_.empty() || scope.namespace_.size() > 80 ||
      !role_ok) {
    return fail(kScopeRefused);
  }
  return {};
}

// Builds a path from the leaf to the store's root at the given time, for the given host. The
// intermediate is only offered as path material: it gains no trust by being passed in, and must
// itself lead to the root.
Status verify_chain(X509_STORE* store, std::string_view intermediate_der, X509* leaf, std::string_view host,
                    std::int64_t check_time_s) {
  ssl::Certificate intermediate = ssl::parse_certificate(intermediate_der);
  ssl::Certificates untrusted(sk_X509_new_null());
  // The push takes ownership only when it succeeds. On failure the handle still owns the
  // certificate and frees it, which is why release() comes after this test.
  if (intermediate == nullptr || untrusted == nullptr || sk_X509_push(untrusted.get(), intermediate.get()) == 0) {
    return cleared(fail(kChainRefused));
  }
  intermediate.release();  // owned by the stack now
  ssl::StoreContext context(X509_STORE_CTX_new());
  if (context == nullptr || X509_STORE_CTX_init(context.get(), store, leaf, untrusted.get()) != 1) {
    return cleared(fail("Brugvertrouwen ontbreekt"));
  }
  // Borrowed from the context: it must not be freed, and the settings below apply to this one
  // verification.
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(context.get());
  // Replaces the current clock, so validity periods are judged at the caller's moment.
  // Identity::validate_saved depends on this to check a bundle whose leaf has already expired.
  X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(check_time_s));
  // The host has to appear among the subject alternative names; a common name in the subject does
  // not count, nor does a wildcard that covers only part of a label.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // OpenSSL reads an empty name as "no host check", so callers must rule that out first, as
  // verify_leaf_at does through valid_server_name. The purpose makes the path fit for a TLS
  // server.
  if (X509_VERIFY_PARAM_set1_host(param, host.data(), host.size()) != 1 ||
      X509_STORE_CTX_set_purpose(context.get(), X509_PURPOSE_SSL_SERVER) != 1) {
    return cleared(fail("Brugvertrouwen ontbreekt"));
  }
  if (X509_verify_cert(context.get()) != 1) return cleared(fail(kChainRefused));
  // A certificate authority never stands in for a server, even one that names the host.
  if ((X509_get_extension_flags(leaf) & EXFLAG_CA) != 0) return cleared(fail(kChainRefused));
  return {};
}

}  // namespace

// Compares exact bytes, so a different case or a stray space makes a name unknown.
bool is_roster_member(std::string_view name) {
  for (const std::string_view member : kRoster) {
    if (member == name) return true;
  }
  return false;
}

bool parses_as_uuid(std::string_view text) {
  return veltra_support::is_uuid(text, veltra_support::UuidForm::kHyphenated);
}

// Puts a dot between id and service but nothing before the suffix: id "X" and service "mix" give
// "X.mix" followed directly by kHostSuffix. Certificate requests, installation and ticket checks
// all derive the name here, so changing the form makes certificates already issued stop matching.
std::string host_name(std::string_view id, std::string_view service) {
  std::string host;
  host.reserve(id.size() + service.size() + 1 + kHostSuffix.size());
  host.append(id).append(".").append(service).append(kHostSuffix);
  return host;
}

// The three literals join into one string, so the macro has to be a quoted string and not a bare
// number.
std::string rights_oid() { return "1.3.6.1.4.1." VELTRA_PRIVATE_ENTERPRISE_NUMBER ".1.1"; }

Result<CertificateScope> read_scope(std::string_view text) {
  auto scope = veltra_support::record::read_text<CertificateScope>(text);
  if (!scope.ok()) return fail(kScopeInvalid);
  return std::move(scope).value();
}

// Gives 64 lowercase hex digits. Root hashes are compared as text, so the letter case matters.
std::string hash(std::string_view bytes) {
  return veltra_support::hex_lower(veltra_support::sha256(bytes));
}

// Unwraps the first PEM block and ignores whatever follows it. The label is not compared, so
// callers learn whether the bytes are a certificate only when they parse them.
Result<std::string> der(std::string_view pem) {
  // The buffer length below is an int, and a negative one would make OpenSSL look for a
  // terminating zero, which a string_view need not have.
  if (pem.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return fail(kCertificateInvalid);
  // Reads from the caller's memory without copying, so pem has to outlive the bio.
  ssl::Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (bio == nullptr) return cleared(fail(kCertificateInvalid));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) return cleared(fail(kCertificateInvalid));
  std::string bytes(reinterpret_cast<char*>(data), static_cast<std::size_t>(length));
  // After a successful read all three buffers belong to this function, including the name and
  // header it does not use.
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return bytes;
}

Result<std::int64_t> actual_expiry(std::string_view pem) {
  VELTRA_ASSIGN(const std::string bytes, der(pem));
  const ssl::Certificate cert = ssl::parse_certificate(bytes);
  if (cert == nullptr) return cleared(fail(kCertificateInvalid));
  std::tm when{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &when) != 1) return cleared(fail(kCertificateInvalid));
  // The broken-down time is UTC; mktime would shift it by the machine's time zone.
  const std::int64_t seconds = timegm(&when);
  // With dates before 1970 refused, callers can cast the result to an unsigned type without
  // changing its value.
  if (seconds < 0) return fail("Certificaatduur ongeldig");
  return seconds;
}

// Proves the chain first and reads the rights and key from the leaf afterwards, so what it returns
// comes from a certificate that leads to the given root. Keep that order: before verify_chain
// succeeds, the contents of the leaf are mere claims.
Result<Leaf> verify_leaf_at(std::string_view root_pem, std::string_view intermediate_pem, std::string_view leaf_pem,
                            std::string_view host, std::int64_t check_time_s) {
  VELTRA_ASSIGN(const std::string root_der, der(root_pem));
  VELTRA_ASSIGN(const std::string intermediate_der, der(intermediate_pem));
  VELTRA_ASSIGN(const std::string leaf_der, der(leaf_pem));
  const ssl::Certificate root = ssl::parse_certificate(root_der);
  if (root == nullptr) return cleared(fail("Brugautoriteit ongeldig"));
  // A new store is empty and no system certificates are loaded, so the root added here is the
  // single anchor.
  const ssl::Store store(X509_STORE_new());
  if (store == nullptr || X509_STORE_add_cert(store.get(), root.get()) != 1) {
    return cleared(fail("Brugvertrouwen ontbreekt"));
  }
  if (!valid_server_name(host)) return fail("Brugnaam ongeldig");
  // A leaf that is not X.509 at all is reported as such rather than as a failed chain.
  const ssl::Certificate leaf = ssl::parse_certificate(leaf_der);
  if (leaf == nullptr) return cleared(fail(kCertificateInvalid));
  VELTRA_TRY(verify_chain(store.get(), intermediate_der, leaf.get(), host, check_time_s));

  // The 1 restricts the input to dotted numbers, so the text is never looked up as an object name.
  const ssl::Object oid(OBJ_txt2obj(rights_oid().c_str(), 1));
  if (oid == nullptr) return cleared(fail("Brugrechten ontbreken in certificaat"));
  // Searching after position -1 starts at the first extension; a negative result means it is
  // absent.
  const int index = X509_get_ext_by_OBJ(leaf.get(), oid.get(), -1);
  if (index < 0) return cleared(fail("Brugrechten ontbreken in certificaat"));
  // The value stays inside the leaf, and text below is a view of it, so both are valid only while
  // leaf lives. The octets are read directly as the rights text, with no inner ASN.1 string around
  // it.
  const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(X509_get_ext(leaf.get(), index));
  const std::string_view text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                              static_cast<std::size_t>(ASN1_STRING_length(value)));
  VELTRA_ASSIGN(CertificateScope scope, read_scope(text));
  VELTRA_TRY(check_scope(scope, host));

  EVP_PKEY* leaf_key = X509_get0_pubkey(leaf.get());
  // The key is borrowed from the leaf as well; the point is a copy and can be moved into the
  // result.
  auto point = leaf_key == nullptr ? std::nullopt : ssl::public_point(leaf_key);
  if (!point) return cleared(fail(kCertificateInvalid));
  return Leaf{std::move(scope), std::move(*point)};
}

// Checks ECDSA with SHA-256, taking the key as a raw point and the signature as base64 of its raw
// form. OpenSSL expects the DER form, hence the conversion. It is the counterpart of
// Identity::sign.
Status verify_signature(std::string_view public_key, std::string_view message, std::string_view signature) {
  const auto raw = veltra_support::base64_decode(signature);
  if (!raw) return fail("Handtekening ongeldig");
  const auto der_signature = ssl::raw_to_der_signature(*raw);
  const ssl::Key key = ssl::key_from_point(public_key);
  if (!der_signature || key == nullptr) return cleared(fail(kSignatureWrong));
  ssl::DigestContext context(EVP_MD_CTX_new());
  // A mismatch gives 0 and other errors may give a negative number, so only exactly 1 counts as
  // valid.
  if (context == nullptr || EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(der_signature->data()),
                       der_signature->size(), reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1) {
    return cleared(fail(kSignatureWrong));
  }
  return {};
}

}  // namespace veltra_browser_bridge::identity
