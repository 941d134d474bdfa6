/*
 * Checks and classifies address text: strict dotted IPv4 parsing, a range test on the parsed
 * number, and a UUID test handed on to is_uuid.
 */
#include <veltra_support/address_text.hpp>

#include <veltra_support/uuid_text.hpp>

namespace veltra_support {

bool is_uuid_text(std::string_view text) { return is_uuid(text, UuidForm::kFourFormsAnyCaseUrn); }

std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
  std::uint32_t address = 0;
  int parts = 0;
  std::size_t i = 0;
  while (parts < 4) {
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
    const std::size_t start = i;
    unsigned value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      if (value > 255 || i - start >= 3) return std::nullopt;
      ++i;
    }
    // A lone "0" passes, but "01" is refused, since some parsers read a leading zero as octal.
    if (i - start > 1 && text[start] == '0') return std::nullopt;
    address = (address << 8) | value;
    ++parts;
    if (parts < 4) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
  }
  if (i != text.size()) return std::nullopt;
  return address;
}

bool is_private_or_loopback_ipv4(std::uint32_t address) {
  const unsigned a = address >> 24;
  const unsigned b = (address >> 16) & 0xff;
  return a == 10 || a == 127 || (a == 169 && b == 254) || (a == 172 && b >= 16 && b <= 31) ||
         (a == 192 && b == 168);
}

}  // namespace veltra_support
