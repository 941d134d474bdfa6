/*
 * Random bytes, SHA-256 digests, HMAC tags and the text forms built from them. random_bytes feeds
 * uuid_v4 and random_hex, and the string_view overloads pass a byte view to the span versions. A
 * failing random source or digest ends the process, so callers have no error to check and cannot
 * go on with unfilled output.
 */
#include <veltra_support/random.hpp>

#include <sys/random.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <veltra_support/uuid_text.hpp>

namespace veltra_support {

namespace {

// A digest over memory fails only in a broken library: nothing may go on with a wrong one.
void digest_failed() {
  std::fputs("SHA-256 unavailable\n", stderr);
  std::abort();
}

// A view of the same memory, valid as long as the text behind it is.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

void random_bytes(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
    // continues from `filled`.
    const ssize_t got = getrandom(out.data() + filled, out.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::fputs("random source unavailable\n", stderr);
      std::abort();
    }
    filled += static_cast<std::size_t>(got);
  }
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // High half first: 0x4b becomes "4b".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

std::string hex_lower(std::string_view bytes) { return hex_lower(bytes_of(bytes)); }

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
  Sha256Digest digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != digest.size()) {
    digest_failed();
  }
  return digest;
}

Sha256Digest sha256(std::string_view bytes) { return sha256(bytes_of(bytes)); }

Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) {
  Sha256Digest tag{};
  unsigned int length = 0;
  // HMAC takes the key length as an int; the check comes first so that the cast below cannot
  // change the value.
  if (key.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), message.data(), message.size(), tag.data(),
           &length) == nullptr ||
      length != tag.size()) {
    digest_failed();
  }
  return tag;
}

Sha256Digest hmac_sha256(std::string_view key, std::string_view message) {
  return hmac_sha256(bytes_of(key), bytes_of(message));
}

std::string uuid_v4() {
  std::array<std::uint8_t, 16> b{};
  random_bytes(b);
  // The high half of byte 6 holds the version, 4: 0xab becomes 0x4b. It is hex digit 12, the first
  // of the third group.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  // The top two bits of byte 8 hold the variant, binary 10, so the fourth group starts with 8, 9,
  // a or b: 0xff becomes 0xbf.
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  const std::string hex = hex_lower(std::span<const std::uint8_t>(b));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

// The text is twice as long as `byte_count`: 16 bytes give 32 digits.
std::string random_hex(std::size_t byte_count) {
  std::string raw(byte_count, '\0');
  random_bytes(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(raw.data()), raw.size()));
  return hex_lower(std::string_view(raw));
}

bool is_lower_uuid(std::string_view text) { return is_uuid(text, UuidForm::kLowerHyphenated); }

// Collects the differences of all bytes instead of stopping at the first, so the time does not
// show where two texts of equal length differ. A length mismatch returns at once.
bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff = static_cast<unsigned char>(diff | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
  }
  return diff == 0;
}

}  // namespace veltra_support
