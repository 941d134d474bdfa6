// A throw-away certificate authority for loopback TLS doubles, made with OpenSSL at run time.
#include <veltra_network/testing/online_doubles.hpp>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace veltra_network::testing {
namespace {

// These deleters let unique_ptr own the OpenSSL objects, so they are freed even when check throws
// halfway through.
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

Key new_key() {
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  check(key != nullptr, "key");
  return key;
}

// Builds the extension from OpenSSL's text form. The context names issuer and subject because
// "hash" is computed from the subject's public key and "keyid" is copied from the issuer's
// certificate.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(extension != nullptr, "extension");
  X509_add_ext(cert, extension, -1);
  // X509_add_ext stores its own copy, so this one is still ours to free.
  X509_EXTENSION_free(extension);
}

Cert new_cert(EVP_PKEY* subject_key, const char* common_name, long serial, X509* issuer, EVP_PKEY* issuer_key,
              bool authority, const std::string& server_name = {}) {
  Cert cert(X509_new());
  check(cert != nullptr, "cert");
  // The field counts from zero: 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from an hour ago, which tolerates small clock differences, until seven days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), subject_key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // Without an issuer the certificate signs itself. Its subject name must already be set here,
  // because the next line copies it as the issuer name.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (authority) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    // The server certificate's "keyid" below refers to this identifier, so the CA has to be built
    // first.
    add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), signer, NID_subject_alt_name, ("IP:127.0.0.1,DNS:" + server_name).c_str());
    add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid");
  }
  // Signing comes last because the signature covers all fields and extensions; a later change
  // would invalidate it. X509_sign returns the signature's length, or 0 on failure.
  check(X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0, "sign");
  return cert;
}

std::string pem_of(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), cert) == 1, "pem");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  // The data pointer refers to memory owned by the BIO, so the text is copied before the BIO is
  // freed.
  return std::string(data, static_cast<std::size_t>(size));
}

std::string pem_of(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  // No cipher or passphrase is given, so the key is written unencrypted and the server can load it
  // without a password prompt.
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "pem key");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

TestCa TestCa::make(const std::string& server_name) {
  const Key ca_key = new_key();
  const Cert ca = new_cert(ca_key.get(), "Korvala test CA", 1, nullptr, ca_key.get(), true);
  const Key server_key = new_key();
  // Signed with the CA's key under a different serial, as an issuer's serials must be unique. The
  // CA key is not returned, so nothing more can be signed by this CA afterwards.
  const Cert server = new_cert(server_key.get(), "127.0.0.1", 2, ca.get(), ca_key.get(), false, server_name);
  return TestCa{pem_of(ca.get()), pem_of(server.get()), pem_of(server_key.get())};
}

}  // namespace veltra_network::testing
