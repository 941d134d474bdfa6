/*
 * Writes a JSON value as compact text with one fixed spelling per value. append_canonical_json
 * walks the value recursively and appends to a single string, handing floats to append_float and
 * both keys and texts to append_string. Object members come out in their stored order, not sorted,
 * so two objects with the same members in another order give different text. canonical_float and
 * canonical_string expose the same spelling for single values.
 */
#include <veltra_support/canonical_json.hpp>

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <veltra_support/text.hpp>

namespace veltra_support {
namespace {

void append_float(std::string& out, double value) {
  // JSON has no spelling for NaN or the infinities, so they are written as null.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // Zero needs its own case: its magnitude is below the plain-notation range, so it would
  // otherwise come out as "0e0".
  if (value == 0.0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  // The shortest digits come from the scientific form "d.ddde-x"; the layout is ours.
  char buffer[64];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view text(buffer, static_cast<std::size_t>(written.ptr - buffer));
  const std::size_t e_at = text.find('e');
  std::string_view mantissa = text.substr(0, e_at);
  // The exponent has a sign and at least two digits, as in "e+02"; atoi reduces that to 2. The
  // copy gives atoi the terminator that a view lacks.
  const int exponent = std::atoi(std::string(text.substr(e_at + 1)).c_str());
  if (!mantissa.empty() && mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (const char c : mantissa) {
    if (c != '.') digits += c;
  }
  const double magnitude = std::fabs(value);
  // Plain notation covers 1e-5 up to but not including 1e16: 1e-5 becomes "0.00001", 1e16 becomes
  // "1e16".
  if (magnitude >= 1e-5 && magnitude < 1e16) {
    if (exponent >= 0) {
      const std::size_t whole = static_cast<std::size_t>(exponent) + 1;
      // All digits lie before the point, so zeros fill up to it and ".0" keeps the number
      // recognisable as a float: digits "12" with exponent 3 give "1200.0".
      if (digits.size() <= whole) {
        out += digits;
        out.append(whole - digits.size(), '0');
        out += ".0";
      } else {
        out.append(digits, 0, whole);
        out += '.';
        out.append(digits, whole);
      }
    } else {
      out += "0.";
      // 0.00012 has digits "12" and exponent -4, so three zeros follow the point.
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    }
    return;
  }
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out.append(digits, 1);
  }
  out += 'e';
  out += std::to_string(exponent);
}

void append_string(std::string& out, std::string_view raw) {
  // Declared outside the branch because `raw` may point into it for the rest of the function.
  std::string repaired;
  if (!valid_utf8(raw)) {
    repaired = lossy_utf8(raw);
    raw = repaired;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (const char c : raw) {
    const auto byte = static_cast<unsigned char>(c);
    switch (byte) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out += kHex[byte >> 4];
          out += kHex[byte & 0x0F];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

}  // namespace

std::string canonical_float(double value) {
  std::string out;
  append_float(out, value);
  return out;
}

std::string canonical_string(std::string_view text) {
  std::string out;
  append_string(out, text);
  return out;
}

void append_canonical_json(std::string& out, const nlohmann::ordered_json& value) {
  using Type = nlohmann::ordered_json::value_t;
  switch (value.type()) {
    case Type::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case Type::number_integer: out += std::to_string(value.get<std::int64_t>()); return;
    case Type::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); return;
    case Type::number_float: append_float(out, value.get<double>()); return;
    case Type::string: append_string(out, value.get_ref<const std::string&>()); return;
    case Type::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ',';
        first = false;
        append_canonical_json(out, item);
      }
      out += ']';
      return;
    }
    case Type::object: {
      out += '{';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ',';
        first = false;
        append_string(out, it.key());
        out += ':';
        append_canonical_json(out, it.value());
      }
      out += '}';
      return;
    }
    // Null lands here, and so do the kinds without a case above, such as binary.
    default: out += "null"; return;
  }
}

std::string canonical_json(const nlohmann::ordered_json& value) {
  std::string out;
  out.reserve(128);
  append_canonical_json(out, value);
  return out;
}

}  // namespace veltra_support
