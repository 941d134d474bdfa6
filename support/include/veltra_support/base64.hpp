// Strict standard base64 (RFC 4648 alphabet with "=" padding): the decoder refuses characters
// outside the alphabet (line breaks and spaces too), wrong padding and non-zero leftover bits.
// Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace veltra_support {

std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace veltra_support
