#include "openssl_handles.hpp"

#include <openssl/core_names.h>
#include <openssl/params.h>

namespace veltra_browser_bridge::ssl {

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  if (size <= 0 || data == nullptr) return {};
  return std::string(data, static_cast<std::size_t>(size));
}

Certificate parse_certificate(std::string_view der_bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(der_bytes.data());
  const unsigned char* const end = p + der_bytes.size();
  Certificate cert(d2i_X509(nullptr, &p, static_cast<long>(der_bytes.size())));
  if (cert == nullptr || p != end) return nullptr;
  return cert;
}

std::optional<std::string> public_point(EVP_PKEY* key) {
  std::size_t length = 0;
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0, &length) != 1) {
    return std::nullopt;
  }
  std::string point(length, '\0');
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY,
                                      reinterpret_cast<unsigned char*>(point.data()), point.size(), &length) != 1) {
    return std::nullopt;
  }
  point.resize(length);
  return point;
}

Key key_from_point(std::string_view point) {
  if (point.size() != 65 || static_cast<unsigned char>(point[0]) != 0x04) return nullptr;
  KeyContext context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (context == nullptr || EVP_PKEY_fromdata_init(context.get()) != 1) return nullptr;
  char group[] = "prime256v1";
  std::string bytes(point);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, bytes.data(), bytes.size()),
      OSSL_PARAM_construct_end(),
  };
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_fromdata(context.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1) return nullptr;
  // Decoding the point refuses one that is not on the curve; P-256 has cofactor 1, so that is
  // the whole public-key check.
  return Key(raw);
}

std::optional<std::string> raw_to_der_signature(std::string_view raw) {
  if (raw.size() != 64) return std::nullopt;
  EcdsaSignature sig(ECDSA_SIG_new());
  if (sig == nullptr) return std::nullopt;
  BIGNUM* r = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), 32, nullptr);
  BIGNUM* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()) + 32, 32, nullptr);
  if (r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return std::nullopt;
  }
  unsigned char* out = nullptr;
  const int length = i2d_ECDSA_SIG(sig.get(), &out);
  if (length <= 0) return std::nullopt;
  std::string der(reinterpret_cast<char*>(out), static_cast<std::size_t>(length));
  OPENSSL_free(out);
  return der;
}

std::optional<std::string> der_to_raw_signature(std::string_view der, int half) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  EcdsaSignature sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
  if (sig == nullptr) return std::nullopt;
  std::string raw(static_cast<std::size_t>(half) * 2, '\0');
  auto* out = reinterpret_cast<unsigned char*>(raw.data());
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), out, half) != half ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), out + half, half) != half) {
    return std::nullopt;
  }
  return raw;
}

}  // namespace veltra_browser_bridge::ssl
