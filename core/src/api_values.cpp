/*
 * Reads JSON values into plain C++ types and answers with a labelled error, or with nothing, when
 * the kind or range does not fit. Text must be valid UTF-8, a number must be finite, and a whole
 * number is tested at its full stored width before it is narrowed. member_or_null fits in front of
 * these readers: an absent key reaches them as null and fails their kind test.
 */
#include <korvala_core/api_values.hpp>

#include <cmath>

#include <veltra_support/text.hpp>

namespace korvala_core {

using veltra_support::fail;
using veltra_support::Result;

Result<std::string> text(const nlohmann::json& value, std::string_view label) {
  if (value.is_string()) {
    const auto& held = value.get_ref<const std::string&>();
    if (veltra_support::valid_utf8(held)) return held;
  }
  return fail(std::string(label) + " moet tekst zijn");
}

Result<double> number(const nlohmann::json& value, std::string_view label) {
  double result = 0.0;
  if (value.is_number_unsigned()) {
    result = static_cast<double>(value.get<std::uint64_t>());
  } else if (value.is_number_integer()) {
    result = static_cast<double>(value.get<std::int64_t>());
  } else if (value.is_number_float()) {
    result = value.get<double>();
  } else {
    return fail(std::string(label) + " moet een eindig getal zijn");
  }
  if (!std::isfinite(result)) return fail(std::string(label) + " moet een eindig getal zijn");
  return result;
}

// A float is refused even when it has no fraction: 3 passes, 3.0 does not.
std::optional<unsigned> whole_number_in(const nlohmann::json& value, unsigned low, unsigned high) {
  if (!value.is_number_integer()) return std::nullopt;
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n < low || n > high) return std::nullopt;
    return static_cast<unsigned>(n);
  }
  const auto n = value.get<std::int64_t>();
  if (n < static_cast<std::int64_t>(low) || n > static_cast<std::int64_t>(high)) return std::nullopt;
  return static_cast<unsigned>(n);
}

const nlohmann::json& member_or_null(const nlohmann::json& object, std::string_view key) {
  // Static, because the caller gets a reference that must outlive this call.
  static const nlohmann::json null_value;
  if (!object.is_object()) return null_value;
  auto found = object.find(key);
  return found == object.end() ? null_value : *found;
}

}  // namespace korvala_core
