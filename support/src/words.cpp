/*
 * Finds white space in UTF-8 text without decoding it all up front, stepping through it one
 * character at a time. Splitting and searching share the same scanner, which relies on
 * is_white_space for the decision. The words handed out are views into the caller's text, so that
 * text must outlive them.
 */
#include <veltra_support/text.hpp>
#include <veltra_support/words.hpp>

#include <utf8proc.h>

namespace veltra_support {
namespace {

// Length in bytes of the character at `offset` and whether it is white space.
std::pair<std::size_t, bool> scan_one(std::string_view text, std::size_t offset) {
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data()) + offset;
  utf8proc_int32_t cp = 0;
  const utf8proc_ssize_t n = utf8proc_iterate(bytes, static_cast<utf8proc_ssize_t>(text.size() - offset), &cp);
  // An invalid byte counts as one non-space character, so it stays inside its word, and the loops
  // still move forward.
  if (n <= 0 || cp < 0) return {1, false};
  return {static_cast<std::size_t>(n), is_white_space(static_cast<char32_t>(cp))};
}

}  // namespace

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t offset = 0;
  std::size_t word_start = 0;
  bool in_word = false;
  while (offset < text.size()) {
    const auto [length, space] = scan_one(text, offset);
    if (space) {
      if (in_word) words.push_back(text.substr(word_start, offset - word_start));
      in_word = false;
    } else if (!in_word) {
      in_word = true;
      word_start = offset;
    }
    offset += length;
  }
  // A word that runs to the end of the text has no white space after it to close it.
  if (in_word) words.push_back(text.substr(word_start));
  return words;
}

bool contains_white_space(std::string_view text) {
  std::size_t offset = 0;
  while (offset < text.size()) {
    const auto [length, space] = scan_one(text, offset);
    if (space) return true;
    offset += length;
  }
  return false;
}

// The result is the byte length of the white space character, so 0 means either no white space
// there or an offset past the end.
std::size_t white_space_at(std::string_view text, std::size_t offset) {
  if (offset >= text.size()) return 0;
  const auto [length, space] = scan_one(text, offset);
  return space ? length : 0;
}

}  // namespace veltra_support
