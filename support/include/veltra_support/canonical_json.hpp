// The one writer of JSON text that checksums and byte-compared files rest on: compact, members in
// the order the value holds them, integers in plain decimal, floats in their shortest round-trip
// form with a fixed layout, and only the escapes JSON requires. Pure; any thread.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace veltra_support {

// A 64-bit float as the shortest decimal text that reads back to the same value: plain notation
// for 1e-5 <= |x| < 1e16 with ".0" after a whole number ("2.0", "19.25", "0.00001",
// "1000000000000000.0"), else exponent notation without "+" or leading zeros ("1e-6", "1e16",
// "1.5e-7"); zero is "0.0" ("-0.0" when negative); NaN and infinities are "null".
std::string canonical_float(double value);

// A text between quotation marks: the quotation mark and the backslash escaped, U+0008, U+0009,
// U+000A, U+000C and U+000D as \b \t \n \f \r, every other character below U+0020 as \u00xx
// (lower-case hex); nothing else. Bytes that are not UTF-8 are written as U+FFFD.
std::string canonical_string(std::string_view text);

// The whole value in compact form. Never fails.
std::string canonical_json(const nlohmann::ordered_json& value);
void append_canonical_json(std::string& out, const nlohmann::ordered_json& value);

}  // namespace veltra_support
