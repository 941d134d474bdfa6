// Helpers of the technical assistant's own files.
#pragma once

#include <nlohmann/json.hpp>

#include <veltra_support/record.hpp>

namespace korvala_core::ruvo_admin {

// The member `name` of an object, or null (also when `object` is no object).
inline const nlohmann::json& member_of(const nlohmann::json& object, const char* name) {
  static const nlohmann::json null;
  if (!object.is_object()) return null;
  const auto it = object.find(name);
  return it == object.end() ? null : *it;
}

// A record as the JSON value its strict writer makes.
template <class T>
nlohmann::json as_json(const T& value) {
  return veltra_support::record::to_value(veltra_support::record::write_json(value));
}

}  // namespace korvala_core::ruvo_admin
