// Lower-case hexadecimal SHA-256 of a text.
#pragma once

#include <openssl/evp.h>

#include <string>
#include <string_view>

#include <veltra_support/random.hpp>

namespace veltra_ruvo::web {

inline std::string sha256_hex(std::string_view text) {
  // Sized for the largest digest the library knows; the call sets length to the part really used.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  // Only length bytes are converted: 32 for SHA-256, giving 64 characters.
  return veltra_support::hex_lower(std::string_view(reinterpret_cast<const char*>(digest), length));
}

}  // namespace veltra_ruvo::web
