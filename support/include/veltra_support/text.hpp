// Unicode text rules shared by every library: lengths count scalar values, trimming uses the
// White_Space property, control characters include C1 (U+007F-U+009F). Pure functions.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace veltra_support {

// True when `text` is well-formed UTF-8 (no surrogates, no overlong forms).
bool valid_utf8(std::string_view text);

// Number of Unicode scalar values; nothing when the text is not valid UTF-8.
std::optional<std::size_t> char_count(std::string_view text);

// The text without leading and trailing White_Space characters (valid UTF-8 expected).
std::string trim(std::string_view text);

// The text with every byte that does not begin a valid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view text);

// The first `max_chars` scalar values of `text` (valid UTF-8 expected).
std::string truncate_chars(std::string_view text, std::size_t max_chars);

// True when the text holds a control character (Cc: U+0000-U+001F, U+007F-U+009F).
bool has_control(std::string_view text);

// True for White_Space code points.
bool is_white_space(char32_t code_point);

}  // namespace veltra_support
