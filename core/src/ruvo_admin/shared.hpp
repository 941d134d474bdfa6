// Helpers of the technical assistant's own files.
#pragma once

#include <nlohmann/json.hpp>

#include <korvala_core/data.hpp>
#include <korvala_core/ruvo_admin/admin.hpp>
#include <korvala_core/ruvo_admin/journal.hpp>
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

// The app's journal as it stands now: the fixed user and the mixer client are read at each use.
inline Journal journal_of(const Parts& parts) {
  return Journal{journal_path(parts.host.data_file()), parts.data.device_id, parts.host.device_owner(),
                 parts.host.mixer(), parts.host.clock()};
}

}  // namespace korvala_core::ruvo_admin
