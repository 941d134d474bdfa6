// Splitting text at Unicode white space (the White_Space property), for protocol texts such as
// mixer node lines whose words are separated by any run of white space. Pure functions.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace veltra_support {

// The words of `text`: the pieces between runs of White_Space characters, empty pieces dropped.
// Bytes that are not valid UTF-8 count as word characters, one byte at a time.
std::vector<std::string_view> split_white_space(std::string_view text);

// True when `text` holds at least one White_Space character.
bool contains_white_space(std::string_view text);

// The byte length of the White_Space character at `offset`, or 0 when the character there is
// none (or not valid UTF-8).
std::size_t white_space_at(std::string_view text, std::size_t offset);

}  // namespace veltra_support
