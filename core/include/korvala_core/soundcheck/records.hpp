// The guided soundcheck's stored records: measuring steps, soundcheck bases (sealed by their
// checksum), the run record, the active-basis choice, and their JSON forms. Every text form is
// the compact canonical text that checksums and byte comparisons rest on. Plain values; any
// thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <korvala_core/soundcheck_map/snapshot.hpp>
#include <korvala_core/soundcheck_stats/stats.hpp>
#include <veltra_support/canonical_json.hpp>
#include <veltra_support/record.hpp>
#include <veltra_support/result.hpp>

namespace korvala_core::soundcheck {

struct Step {
  std::vector<std::uint8_t> channels;
  std::string name;
  std::string player;  // a roster name
  soundcheck_stats::Kind kind = soundcheck_stats::Kind::kContinu;
  std::string instruction;
  double tolerance_db = 0.0;  // how far a check may lie from the basis level
  bool operator==(const Step&) const = default;
};

inline constexpr const char* kBasisFormat = "veltra-soundcheck-basis-1";

struct Basis {
  std::string format = kBasisFormat;
  std::string id;  // lower-case hyphenated UUID; names the file
  std::string name;
  std::uint64_t created_at = 0;  // wall-clock ms
  bool stagebox_preamps = false;
  soundcheck_map::Snapshot snapshot;
  nlohmann::json scene_backup;  // {"id", "sha256"} of the run's safety backup
  nlohmann::json meter;         // the meter profile
  std::vector<Step> steps;
  veltra_support::record::LaterWinsMap<std::uint8_t, soundcheck_stats::Measurement> channels;
  std::string sha256;
  bool operator==(const Basis&) const = default;

  // The meter profile every new basis carries.
  static nlohmann::json meter_profile();
  // SHA-256 (lower-case hex) of the compact text with `sha256` set to the empty text.
  std::string checksum() const;
  // Nothing when the basis may be used, else the Dutch text of the first rule it breaks.
  veltra_support::Status validate() const;
};

struct Record {
  std::uint64_t rev = 0;
  std::string id;
  std::string name;
  std::string mode;   // "meters", "basis" or "check"
  std::string phase;  // "preparing" … "done", "aborted"
  std::uint64_t index = 0;
  std::vector<Step> steps;
  veltra_support::record::LaterWinsMap<std::string, nlohmann::json> results;  // by channel number text
  std::optional<soundcheck_map::Snapshot> snapshot;
  veltra_support::record::LaterWinsMap<std::uint8_t, soundcheck_stats::Measurement> measurements;
  nlohmann::json scene_backup;  // null until the run stored its safety backup
  std::uint64_t started_at = 0;
  std::uint64_t updated_at = 0;
  bool foh = false;
  bool stagebox_preamps = false;
  std::optional<std::string> new_basis_model;
  bool operator==(const Record&) const = default;
};

struct BasisRef {
  std::string id;
  std::string sha256;
  bool operator==(const BasisRef&) const = default;
};

// "active.json": the basis activated last and, per model display name, the active basis.
struct ActiveBases {
  std::string basis;
  std::string sha256;
  std::map<std::string, BasisRef> models;
  bool operator==(const ActiveBases&) const = default;
};

// The compact canonical text of a record (or of a dynamic value, keys in byte order).
template <class T>
std::string to_text(const T& value);

// Short user texts: not empty once trimmed, at most `max_chars` scalar values (counted
// untrimmed), no control character.
bool label(std::string_view text, std::size_t max_chars);

// Nothing when the steps are a valid measuring plan, else the Dutch text.
veltra_support::Status validate_steps(const std::vector<Step>& steps);

// A UUID in one of its usual text forms (32 hex digits, hyphenated, in braces, URN), digits of
// either case (`veltra_support::UuidForm::kFourForms`).
bool uuid_text(std::string_view text);

constexpr auto record_fields(veltra_support::record::Tag<Step>) {
  using veltra_support::record::field;
  return std::tuple{field("channels", &Step::channels), field("name", &Step::name),
                    field("player", &Step::player),     field("kind", &Step::kind),
                    field("instruction", &Step::instruction), field("tolerance_db", &Step::tolerance_db)};
}
constexpr veltra_support::record::RecordOptions record_options(veltra_support::record::Tag<Step>) {
  return {.deny_unknown = true, .exact_array = true, .name = "Step"};
}

constexpr auto record_fields(veltra_support::record::Tag<Basis>) {
  using veltra_support::record::field;
  using veltra_support::record::Absent;
  using veltra_support::record::Omit;
  return std::tuple{field("format", &Basis::format),
                    field("id", &Basis::id),
                    field("name", &Basis::name),
                    field("created_at", &Basis::created_at),
                    field("stagebox_preamps", &Basis::stagebox_preamps, Absent::kDefault, Omit::kWhenFalse),
                    field("snapshot", &Basis::snapshot),
                    field("scene_backup", &Basis::scene_backup),
                    field("meter", &Basis::meter),
                    field("steps", &Basis::steps),
                    field("channels", &Basis::channels),
                    field("sha256", &Basis::sha256)};
}
constexpr veltra_support::record::RecordOptions record_options(veltra_support::record::Tag<Basis>) {
  return {.exact_array = true, .name = "Basis"};
}

constexpr auto record_fields(veltra_support::record::Tag<Record>) {
  using veltra_support::record::field;
  using veltra_support::record::Absent;
  return std::tuple{field("rev", &Record::rev, Absent::kDefault),
                    field("id", &Record::id),
                    field("name", &Record::name),
                    field("mode", &Record::mode),
                    field("phase", &Record::phase),
                    field("index", &Record::index),
                    field("steps", &Record::steps),
                    field("results", &Record::results),
                    field("snapshot", &Record::snapshot, Absent::kDefault),
                    field("measurements", &Record::measurements),
                    field("scene_backup", &Record::scene_backup),
                    field("started_at", &Record::started_at),
                    field("updated_at", &Record::updated_at),
                    field("foh", &Record::foh),
                    field("stagebox_preamps", &Record::stagebox_preamps, Absent::kDefault),
                    field("new_basis_model", &Record::new_basis_model, Absent::kDefault)};
}
constexpr veltra_support::record::RecordOptions record_options(veltra_support::record::Tag<Record>) {
  return {.name = "Record"};
}

constexpr auto record_fields(veltra_support::record::Tag<BasisRef>) {
  using veltra_support::record::field;
  return std::tuple{field("id", &BasisRef::id), field("sha256", &BasisRef::sha256)};
}
constexpr veltra_support::record::RecordOptions record_options(veltra_support::record::Tag<BasisRef>) {
  return {.exact_array = true, .name = "BasisRef"};
}

constexpr auto record_fields(veltra_support::record::Tag<ActiveBases>) {
  using veltra_support::record::field;
  using veltra_support::record::Absent;
  return std::tuple{field("basis", &ActiveBases::basis), field("sha256", &ActiveBases::sha256),
                    field("models", &ActiveBases::models, Absent::kDefault)};
}
constexpr veltra_support::record::RecordOptions record_options(veltra_support::record::Tag<ActiveBases>) {
  return {.exact_array = true, .name = "ActiveBases"};
}

template <class T>
std::string to_text(const T& value) {
  return veltra_support::canonical_json(veltra_support::record::write_json(value));
}

}  // namespace korvala_core::soundcheck
