// Strict number words of mixer node texts. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace korvala_core::soundcheck_map {

// Decimal digits with an optional leading "+", not empty, at most 255.
std::optional<std::uint8_t> parse_u8(std::string_view text);
// A finite decimal floating-point number, the whole word, an optional leading "+".
std::optional<double> parse_decimal(std::string_view text);

}  // namespace korvala_core::soundcheck_map
