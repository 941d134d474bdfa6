// The P-256 primitives of the onboarding device key: a new key as a PKCS#8 document, reading one
// back (P-256 only, the whole document), the raw 64-byte r||s signature over SHA-256 and the
// uncompressed public point. Pure; any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/evp.h>

namespace veltra_browser_bridge::onboarding::device_key {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// The DER bytes of a fresh key's PKCS#8 document; nothing when OpenSSL fails.
std::optional<std::string> generate_pkcs8();
// The key of a PKCS#8 document that holds exactly one P-256 key and nothing after it.
Key read_pkcs8(std::string_view der);
// r then s, 32 bytes each; nothing when signing fails.
std::optional<std::string> sign(EVP_PKEY* key, std::string_view message);
// 0x04, X, Y: 65 bytes; nothing when OpenSSL fails.
std::optional<std::string> public_point(EVP_PKEY* key);

}  // namespace veltra_browser_bridge::onboarding::device_key
