// One complete mixer scene as a backup: the record with its JSON form, the scene text (a header
// line and one node line per manifest address), the built-in manifest of 2117 node addresses,
// the validity rules, and the comparison form of a node line. Pure functions; any thread.
// Capture and restore (capture.cpp) use one mixer client alone for their whole run.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <korvala_core/osc/message.hpp>
#include <veltra_support/clock.hpp>
#include <veltra_support/record.hpp>
#include <veltra_support/result.hpp>

namespace korvala_core::osc {
class X32;
}

namespace korvala_core::scenes {

inline constexpr std::string_view kFormat = "veltra-x32-scene-1";
inline constexpr std::string_view kHeader = "#4.0# \"Korvala backup\" \"\" %000000000 1";
inline constexpr std::size_t kMaxSceneBytes = 2097152;
inline constexpr std::size_t kMaxNameChars = 80;
inline constexpr std::size_t kMaxModelBytes = 80;
inline constexpr std::size_t kMaxFirmwareBytes = 40;
inline constexpr std::size_t kMaxNodeLineBytes = 8192;
inline constexpr std::size_t kNodeCount = 2117;

struct Backup {
  std::string format;
  std::string id;
  std::string name;
  std::uint64_t created_at = 0;
  std::string model;
  std::string firmware;
  std::string sha256;
  std::string scn;

  // The first failing validity rule's Dutch text.
  veltra_support::Status validate() const;

  // Reads the mixer's whole scene node by node between two identical "/info" answers.
  static veltra_support::Result<Backup> capture(osc::X32& x32, std::string name);
  // The same with a cancel flag looked at before each node and, when given, a progress value
  // (whole percent, 0 to 99) written before each node.
  static veltra_support::Result<Backup> capture_progress(osc::X32& x32, std::string name,
                                                         std::atomic<unsigned>* progress,
                                                         const std::atomic<bool>& cancel);
  // Whether `backup` may be restored on the mixer of the identity answer `info`:
  // {"model", "model_name", "compatible_model_change", "notice"}.
  static veltra_support::Result<nlohmann::json> restore_target(const Backup& backup, const std::vector<osc::Arg>& info);
  // Writes every node line back, each after a fresh stage-routing check, and reads it back.
  static veltra_support::Status restore(const Backup& backup, osc::X32& x32);
};

constexpr auto record_fields(veltra_support::record::Tag<Backup>) {
  using veltra_support::record::field;
  return std::tuple{field("format", &Backup::format),         field("id", &Backup::id),
                    field("name", &Backup::name),             field("created_at", &Backup::created_at),
                    field("model", &Backup::model),           field("firmware", &Backup::firmware),
                    field("sha256", &Backup::sha256),         field("scn", &Backup::scn)};
}
constexpr veltra_support::record::RecordOptions record_options(veltra_support::record::Tag<Backup>) {
  return {.deny_unknown = true, .exact_array = true};
}

// A backup read from a JSON value: all eight keys, each once, nothing else.
veltra_support::Result<Backup> read_backup(const nlohmann::json& value);
// Its JSON form, keys in the record's order.
nlohmann::ordered_json write_backup(const Backup& backup);

// The 2117 node addresses in manifest order.
const std::vector<std::string>& manifest();
// Whether `address` is one of them.
bool in_manifest(std::string_view address);

bool valid_header(std::string_view line);
// Runs of white space outside double quotes become one space; leading and trailing white space
// is dropped; quoted texts are kept as they are.
std::string normalize(std::string_view line);
// Wall-clock milliseconds since the Unix epoch, 0 before it.
std::uint64_t now(const veltra_support::Clock& clock);

// The lines of a scene text: split at line feeds, a carriage return before a line feed dropped,
// a final line feed opening no further line.
std::vector<std::string_view> scene_lines(std::string_view scn);

// A UUID in one of the four text forms (plain, hyphenated, braced, "urn:uuid:"), digits of
// either case (`veltra_support::UuidForm::kFourForms`).
bool parses_as_uuid(std::string_view text);

}  // namespace korvala_core::scenes
