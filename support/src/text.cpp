/*
 * Measures, trims, cuts and repairs text by code point instead of by byte. Most functions first
 * decode the whole text into code points with byte offsets, then use those offsets to cut the
 * original bytes, so a character is not split. Invalid UTF-8 makes the decoding fail as a whole,
 * and each caller has its own answer to that: trimming and truncating hand the text back
 * unchanged, while the lossy conversion works byte by byte.
 */
#include <veltra_support/text.hpp>

#include <utf8proc.h>

#include <vector>

namespace veltra_support {
namespace {

struct Decoded {
  char32_t code_point;
  std::size_t offset;
  std::size_t length;
};

// The code point that starts at `offset`; nothing when the bytes there are not valid UTF-8.
std::optional<Decoded> decode_at(std::string_view text, std::size_t offset) {
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_int32_t cp = 0;
  // The offset must not exceed the text's size, or the remaining length would turn negative. A
  // result of zero or less means no character could be read.
  const utf8proc_ssize_t n = utf8proc_iterate(bytes + offset, static_cast<utf8proc_ssize_t>(text.size() - offset), &cp);
  if (n <= 0 || cp < 0) return std::nullopt;
  return Decoded{static_cast<char32_t>(cp), offset, static_cast<std::size_t>(n)};
}

// Decodes valid UTF-8 into code points with their byte offsets; empty optional when invalid.
std::optional<std::vector<Decoded>> decode(std::string_view text) {
  std::vector<Decoded> out;
  std::size_t offset = 0;
  while (offset < text.size()) {
    const auto one = decode_at(text, offset);
    if (!one) return std::nullopt;
    out.push_back(*one);
    offset += one->length;
  }
  return out;
}

}  // namespace

bool valid_utf8(std::string_view text) { return decode(text).has_value(); }

std::optional<std::size_t> char_count(std::string_view text) {
  auto decoded = decode(text);
  if (!decoded) return std::nullopt;
  return decoded->size();
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // U+200B, the zero width space, lies just past this range and does not count as white space.
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string trim(std::string_view text) {
  auto decoded = decode(text);
  if (!decoded || decoded->empty()) return std::string(decoded ? "" : text);
  std::size_t first = 0;
  while (first < decoded->size() && is_white_space((*decoded)[first].code_point)) ++first;
  // Text of nothing but white space stops here; the indexing below needs at least one remaining
  // character.
  if (first == decoded->size()) return {};
  std::size_t last = decoded->size();
  while (last > first && is_white_space((*decoded)[last - 1].code_point)) --last;
  // For a no-break space (2 bytes), "é" (2 bytes) and a space, first is 1 and last is 2, so bytes
  // 2 to 4 are kept.
  const std::size_t begin = (*decoded)[first].offset;
  const std::size_t end = (*decoded)[last - 1].offset + (*decoded)[last - 1].length;
  return std::string(text.substr(begin, end - begin));
}

std::string lossy_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t offset = 0;
  while (offset < text.size()) {
    const auto one = decode_at(text, offset);
    if (!one) {
      out += "\xEF\xBF\xBD";
      // Skips a single byte, so a sequence cut short can give several replacement characters: E2
      // 82 followed by "a" becomes two of them and then "a".
      ++offset;
      continue;
    }
    out.append(text.substr(offset, one->length));
    offset += one->length;
  }
  return out;
}

std::string truncate_chars(std::string_view text, std::size_t max_chars) {
  auto decoded = decode(text);
  if (!decoded || decoded->size() <= max_chars) return std::string(text);
  // Without this return, max_chars - 1 would wrap around and index far outside the vector.
  if (max_chars == 0) return {};
  const auto& last = (*decoded)[max_chars - 1];
  return std::string(text.substr(0, last.offset + last.length));
}

bool has_control(std::string_view text) {
  auto decoded = decode(text);
  if (!decoded) {
    // In undecodable text only the ASCII controls are looked for, since bytes from 0x80 up may be
    // pieces of longer characters. The unsigned type keeps those bytes from comparing as negative
    // and so below 0x20.
    for (unsigned char c : text) {
      if (c < 0x20 || c == 0x7f) return true;
    }
    return false;
  }
  for (const auto& d : *decoded) {
    if (utf8proc_category(static_cast<utf8proc_int32_t>(d.code_point)) == UTF8PROC_CATEGORY_CC) return true;
  }
  return false;
}

}  // namespace veltra_support
