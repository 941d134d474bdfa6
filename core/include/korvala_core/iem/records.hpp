// The ground of listen-along: which monitor bus pair and which physical output pair belong to
// each band member, the routing records kept in the recovery journal "iem-recovery.json", and
// the checks a session must pass before its way back can be trusted. Pure; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include <veltra_support/record.hpp>
#include <veltra_support/result.hpp>

namespace korvala_core::iem {

// The routing of one physical output as the mixer reports it.
struct Route {
  std::int32_t src = 0;     // source number (mix bus B is source B + 3)
  std::int32_t pos = 0;     // tap position
  std::int32_t invert = 0;  // 0: not inverted

  friend bool operator==(const Route&, const Route&) = default;
};

// One stereo pair of physical outputs: bank "main" (XLR) or "aux", left output number.
struct Output {
  std::string bank;
  std::uint8_t left = 0;

  friend bool operator==(const Output&, const Output&) = default;

  // "/outputs/{bank}/{left + offset, two digits}/{field}" with field "src", "pos" or "invert".
  std::string address(unsigned offset, std::string_view field) const;
  // The source address of output left + offset.
  std::string path(unsigned offset) const { return address(offset, "src"); }
  // "XLR 1/2", "Aux 3/4".
  std::string label() const;
  // "aux:3", "main:1".
  std::string id() const;
};

struct OutputPair {
  Output output;
  std::vector<Route> before;  // exactly two: left, right
};

struct Session {
  std::string id;
  std::string listener;
  std::string target;
  std::string endpoint;               // "192.168.1.20:10023"
  std::vector<std::string> identity;  // network name, model, firmware
  Output output;
  std::vector<Route> before;  // exactly two: left, right
  std::vector<OutputPair> additional;
  std::string phase;  // "switching", "listening" or "returning"

  // The main pair first, then the additional pairs.
  std::vector<OutputPair> pairs() const;
  // The routes of the listener's outputs while listening: `before` with the target's sources.
  std::array<Route, 2> desired() const;
  // Success, or the Dutch text of the first rule the session breaks.
  veltra_support::Status validate() const;
};

struct Journal {
  std::optional<Session> session;
};

inline constexpr const char* kNoMember = "Kies eerst eenmalig het vaste bandlid van dit apparaat";
inline constexpr const char* kInvalidSession = "IEM-herstelbestand ongeldig; origineel is behouden";

// The member's left monitor bus (Tolvane 1, Dirvo-Kast 3, Velko 5, Vrosk 9, Zeft 11).
veltra_support::Result<unsigned> bus(std::string_view member);
// Whether `output` is the member's fixed output pair.
bool owns(std::string_view member, const Output& output);
// The member's fixed output pairs (one each with this band's roster).
veltra_support::Result<std::vector<Output>> fixed_outputs(std::string_view member);
// The two routes that carry the member's own bus pair (left bus B): {B+3, 8, 0}, {B+4, 8, 0}.
std::array<Route, 2> own_routes(unsigned left_bus);
// "/config/routing/OUT/1-4" for a left XLR output below 4, else "/config/routing/OUT/5-8".
std::string block_address(const Output& output);

// The journal as its file holds it: compact, fields in declaration order.
veltra_support::Result<std::string> journal_text(const Journal& journal);
// Reads a journal text (every record refuses unknown keys; `before` holds exactly two routes).
veltra_support::Result<Journal> read_journal(std::string_view text);
// A session as a JSON value (keys sorted), the form of a plan and a proof.
nlohmann::json session_value(const Session& session);
// Reads a session from a JSON value with the journal's rules.
veltra_support::Result<Session> read_session(const nlohmann::json& value);

// ---- Record declarations -------------------------------------------------------------------

constexpr veltra_support::record::RecordOptions record_options(veltra_support::record::Tag<Route>) {
  return {.deny_unknown = true, .exact_array = true};
}
constexpr auto record_fields(veltra_support::record::Tag<Route>) {
  using veltra_support::record::field;
  return std::tuple{field("src", &Route::src), field("pos", &Route::pos), field("invert", &Route::invert)};
}
constexpr veltra_support::record::RecordOptions record_options(veltra_support::record::Tag<Output>) {
  return {.deny_unknown = true, .exact_array = true};
}
constexpr auto record_fields(veltra_support::record::Tag<Output>) {
  using veltra_support::record::field;
  return std::tuple{field("bank", &Output::bank), field("left", &Output::left)};
}
constexpr veltra_support::record::RecordOptions record_options(veltra_support::record::Tag<OutputPair>) {
  return {.deny_unknown = true, .exact_array = true};
}
constexpr auto record_fields(veltra_support::record::Tag<OutputPair>) {
  using veltra_support::record::field;
  return std::tuple{field("output", &OutputPair::output), field("before", &OutputPair::before)};
}
constexpr veltra_support::record::RecordOptions record_options(veltra_support::record::Tag<Session>) {
  return {.deny_unknown = true, .exact_array = true};
}
constexpr auto record_fields(veltra_support::record::Tag<Session>) {
  using veltra_support::record::field;
  return std::tuple{field("id", &Session::id),
                    field("listener", &Session::listener),
                    field("target", &Session::target),
                    field("endpoint", &Session::endpoint),
                    field("identity", &Session::identity),
                    field("output", &Session::output),
                    field("before", &Session::before),
                    field("additional", &Session::additional),
                    field("phase", &Session::phase)};
}
constexpr veltra_support::record::RecordOptions record_options(veltra_support::record::Tag<Journal>) {
  return {.deny_unknown = true};
}
constexpr auto record_fields(veltra_support::record::Tag<Journal>) {
  using veltra_support::record::Absent;
  using veltra_support::record::field;
  return std::tuple{field("session", &Journal::session, Absent::kDefault)};
}

}  // namespace korvala_core::iem
