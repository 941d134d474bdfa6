// Reading the hand-over paths' request bodies: a confirmation or option counts only as the JSON
// value true.
#pragma once

#include <nlohmann/json.hpp>

#include <korvala_core/api_values.hpp>

namespace korvala_core::takeover {

inline bool body_flag(const nlohmann::json& body, const char* key) {
  const nlohmann::json& value = member_or_null(body, key);
  return value.is_boolean() && value.get<bool>();
}

}  // namespace korvala_core::takeover
