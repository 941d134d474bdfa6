// The start-mix records: the band-wide settings (`Config` with `Source` and `Role`), one
// generated start mix (`Plan` with `Extra`), the per-model `Library`, the load journal
// (`Journal` with `Entry` and `Command`) and the link `Topology`, with their JSON forms.
// Settings and plans are strict (a foreign key refuses the record); libraries and journals
// skip foreign keys. Plain values; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <korvala_core/mix.hpp>
#include <korvala_core/soundcheck_v2/defaults.hpp>
#include <veltra_support/record.hpp>
#include <veltra_support/result.hpp>

namespace korvala_core::startmix {

// The eleven level types in their fixed order; the first two are the member's own sources.
inline constexpr std::array<std::string_view, 11> kLevelTypes{
    "own_vocal", "own_instrument", "vocal", "kick", "snare", "tom", "cymbal", "bass", "guitar", "sample", "fx"};
// The nine instrument groups a source may belong to.
inline constexpr std::array<std::string_view, 9> kGroups{"vocal", "kick",   "snare",  "tom", "cymbal",
                                                         "bass",  "guitar", "sample", "fx"};

// An object whose keys are kept in ascending byte order. Unlike other maps of the records a
// repeated key is not refused: the later entry replaces the earlier one.
template <class V>
struct OrderedMap : std::map<std::string, V> {
  using std::map<std::string, V>::map;
};

// Two levels in dB: slot A first, slot B second. Written as a JSON array of two numbers.
struct Pair {
  double a = 0.0;
  double b = 0.0;
  bool operator==(const Pair&) const = default;
};

struct Source {
  std::string kind;  // "ch", "auxin" or "fxrtn"
  std::uint8_t number = 0;
  std::string group;
  std::optional<std::string> owner;  // none: a shared source
  double pan = 0.0;
  bool enabled = false;
  bool operator==(const Source&) const = default;
};

struct Role {
  bool drummer = false;
  bool bassist = false;
  bool operator==(const Role&) const = default;
};

struct Plan;

struct Config {
  std::uint8_t version = 1;
  std::vector<Source> sources;
  OrderedMap<Role> roles;
  OrderedMap<Pair> levels;
  double master_db = -10.0;
  double more_me_db = 0.0;
  bool operator==(const Config&) const = default;

  // The range, count and name checks of the settings; the first failure's Dutch text.
  veltra_support::Status validate() const;
  // Default settings from the soundcheck's steps and its more-me value.
  static Config from_steps(const std::vector<soundcheck_v2::Step>& steps, double more_me_db);
  // The start mix of one member and slot for one model, from the member's current mix.
  veltra_support::Result<Plan> plan(std::string_view member, std::string_view slot, const Mix& base,
                                    std::string_view model) const;
};

struct Extra {
  std::string kind;  // "auxin" or "fxrtn"
  std::uint8_t number = 0;
  Send send;
  bool operator==(const Extra&) const = default;
};

struct Plan {
  std::uint8_t version = 1;
  std::string member;
  std::string slot;
  std::string model;
  Mix mix;
  std::vector<Extra> extra;
  bool operator==(const Plan&) const = default;

  // A stored or received plan checked against the members' personal mixes.
  veltra_support::Status validate(const Mixes& mixes) const;
  // Whether the plan's monitor bus pair may be written.
  veltra_support::Status destination() const;
};

struct Library {
  std::uint8_t version = 1;
  std::string model;
  std::string generation;
  OrderedMap<OrderedMap<Plan>> plans;  // member -> slot -> plan
  bool operator==(const Library&) const = default;
};

// One normalised mixer value (0 to 1) for an address and the addresses that follow it.
struct Command {
  std::string path;
  double value = 0.0;
  std::vector<std::string> mirrors;
  bool operator==(const Command&) const = default;
};

// A value read before a write: [address, value].
struct Before {
  std::string address;
  double value = 0.0;
  bool operator==(const Before&) const = default;
};

struct Entry {
  Command command;
  std::vector<Before> before;
  bool done = false;
  bool operator==(const Entry&) const = default;
};

class Transport;

struct Journal {
  std::string id;
  std::string state;
  bool room = false;
  std::vector<std::string> owners;
  std::optional<std::uint64_t> pending;
  std::string fence;
  std::vector<Entry> entries;
  std::string error;
  bool operator==(const Journal&) const = default;

  // Reads every value the commands will change, between two equal fingerprints (journal.cpp).
  static veltra_support::Result<Journal> prepare(const std::vector<Command>& commands, bool room,
                                                 Transport& transport);
  // Reads and checks "last-run.json"; the file is never changed.
  static veltra_support::Result<Journal> load(const std::filesystem::path& path);
  // Whether the journal describes writes that were or may have been made.
  static bool recoverable(const Journal& journal);
};

struct Topology {
  std::map<std::string, bool> links;  // link address -> on
  bool operator==(const Topology&) const = default;
};

// ---- JSON forms --------------------------------------------------------------------------

inline constexpr veltra_support::record::RecordOptions kStrict{.deny_unknown = true, .object_only = true};
inline constexpr veltra_support::record::RecordOptions kTolerant{.object_only = true};

constexpr auto record_options(veltra_support::record::Tag<Source>) { return kStrict; }
constexpr auto record_options(veltra_support::record::Tag<Role>) { return kStrict; }
constexpr auto record_options(veltra_support::record::Tag<Config>) { return kStrict; }
constexpr auto record_options(veltra_support::record::Tag<Extra>) { return kStrict; }
constexpr auto record_options(veltra_support::record::Tag<Plan>) { return kStrict; }
constexpr auto record_options(veltra_support::record::Tag<Library>) { return kTolerant; }
constexpr auto record_options(veltra_support::record::Tag<Command>) { return kTolerant; }
constexpr auto record_options(veltra_support::record::Tag<Entry>) { return kTolerant; }
constexpr auto record_options(veltra_support::record::Tag<Journal>) { return kTolerant; }

constexpr auto record_fields(veltra_support::record::Tag<Source>) {
  using veltra_support::record::Absent;
  using veltra_support::record::field;
  return std::tuple{field("kind", &Source::kind),
                    field("number", &Source::number),
                    field("group", &Source::group),
                    field("owner", &Source::owner, Absent::kDefault),
                    field("pan", &Source::pan),
                    field("enabled", &Source::enabled)};
}

constexpr auto record_fields(veltra_support::record::Tag<Role>) {
  using veltra_support::record::field;
  return std::tuple{field("drummer", &Role::drummer), field("bassist", &Role::bassist)};
}

constexpr auto record_fields(veltra_support::record::Tag<Config>) {
  using veltra_support::record::field;
  return std::tuple{field("version", &Config::version),       field("sources", &Config::sources),
                    field("roles", &Config::roles),           field("levels", &Config::levels),
                    field("master_db", &Config::master_db),   field("more_me_db", &Config::more_me_db)};
}

constexpr auto record_fields(veltra_support::record::Tag<Extra>) {
  using veltra_support::record::field;
  return std::tuple{field("kind", &Extra::kind), field("number", &Extra::number), field("send", &Extra::send)};
}

constexpr auto record_fields(veltra_support::record::Tag<Plan>) {
  using veltra_support::record::field;
  return std::tuple{field("version", &Plan::version), field("member", &Plan::member), field("slot", &Plan::slot),
                    field("model", &Plan::model),     field("mix", &Plan::mix),       field("extra", &Plan::extra)};
}

constexpr auto record_fields(veltra_support::record::Tag<Library>) {
  using veltra_support::record::field;
  return std::tuple{field("version", &Library::version), field("model", &Library::model),
                    field("generation", &Library::generation), field("plans", &Library::plans)};
}

constexpr auto record_fields(veltra_support::record::Tag<Command>) {
  using veltra_support::record::field;
  return std::tuple{field("path", &Command::path), field("value", &Command::value),
                    field("mirrors", &Command::mirrors)};
}

constexpr auto record_fields(veltra_support::record::Tag<Entry>) {
  using veltra_support::record::field;
  return std::tuple{field("command", &Entry::command), field("before", &Entry::before), field("done", &Entry::done)};
}

constexpr auto record_fields(veltra_support::record::Tag<Journal>) {
  using veltra_support::record::Absent;
  using veltra_support::record::field;
  return std::tuple{field("id", &Journal::id),
                    field("state", &Journal::state),
                    field("room", &Journal::room),
                    field("owners", &Journal::owners, Absent::kDefault),
                    field("pending", &Journal::pending, Absent::kDefault),
                    field("fence", &Journal::fence),
                    field("entries", &Journal::entries),
                    field("error", &Journal::error)};
}

constexpr auto record_fields(veltra_support::record::Tag<Topology>) {
  using veltra_support::record::field;
  return std::tuple{field("links", &Topology::links)};
}

}  // namespace korvala_core::startmix

namespace veltra_support::record {

template <class V>
struct Codec<korvala_core::startmix::OrderedMap<V>> {
  static Status read(const Node& node, korvala_core::startmix::OrderedMap<V>& out) {
    if (node.kind != Node::Kind::kObject) return type_error(node, "a map");
    out.clear();
    for (const Member& member : node.members) {
      V value{};
      VELTRA_TRY(Codec<V>::read(member.value, value));
      out.insert_or_assign(member.key, std::move(value));
    }
    return {};
  }
  static nlohmann::ordered_json write(const korvala_core::startmix::OrderedMap<V>& values) {
    return Codec<std::map<std::string, V>>::write(values);
  }
};

template <>
struct Codec<korvala_core::startmix::Pair> {
  static Status read(const Node& node, korvala_core::startmix::Pair& out);
  static nlohmann::ordered_json write(const korvala_core::startmix::Pair& pair);
};

template <>
struct Codec<korvala_core::startmix::Before> {
  static Status read(const Node& node, korvala_core::startmix::Before& out);
  static nlohmann::ordered_json write(const korvala_core::startmix::Before& before);
};

}  // namespace veltra_support::record
