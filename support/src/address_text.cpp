#include <veltra_support/address_text.hpp>

#include <cctype>
#include <string>

namespace veltra_support {
namespace {

bool hex_digit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

bool plain_or_hyphenated(std::string_view text) {
  if (text.size() == 32) {
    for (const char c : text) {
      if (!hex_digit(c)) return false;
    }
    return true;
  }
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? text[i] != '-' : !hex_digit(text[i])) return false;
  }
  return true;
}

}  // namespace

bool is_uuid_text(std::string_view text) {
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    return text.substr(1, 36).size() == 36 && plain_or_hyphenated(text.substr(1, 36));
  }
  if (text.size() == 45) {
    std::string prefix(text.substr(0, 9));
    for (char& c : prefix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return prefix == "urn:uuid:" && plain_or_hyphenated(text.substr(9));
  }
  return plain_or_hyphenated(text);
}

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
