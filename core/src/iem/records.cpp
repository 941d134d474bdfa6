/*
 * Holds the fixed wiring of band members to monitor buses and outputs, and derives from it the
 * routes a session starts from and switches to. Names are looked up in one constant table, from
 * which bus, owns and fixed_outputs all answer. Session::validate measures a session against that
 * same wiring. Sessions travel as journal text or as JSON, and both readers check the route counts
 * before handing a session on.
 */
#include <korvala_core/iem/records.hpp>

#include <algorithm>
#include <charconv>

#include <veltra_support/address_text.hpp>

namespace korvala_core::iem {

using veltra_support::fail;
using veltra_support::Result;
using veltra_support::Status;

namespace {

// The output text must have the form Output::id() builds, because owns() compares the two as
// strings.
struct Member {
  std::string_view name;
  unsigned bus;
  std::string_view output;  // "bank:left"
};

// The band's wiring: each member's monitor bus pair and the output pair of its transmitter.
constexpr std::array<Member, 5> kWiring{{
    {"Tolvane", 1, "main:1"},
    {"Dirvo-Kast", 3, "main:3"},
    {"Velko", 5, "aux:5"},
    {"Vrosk", 9, "aux:1"},
    {"Zeft", 11, "aux:3"},
}};

// The match is exact. The pointer refers to the static table, so it stays valid, and it is null
// for an unknown name.
const Member* find_member(std::string_view name) {
  for (const Member& member : kWiring) {
    if (member.name == name) return &member;
  }
  return nullptr;
}

std::string two_digit(unsigned number) {
  std::string text = std::to_string(number);
  return text.size() < 2 ? "0" + text : text;
}

// Splits at the last colon and wants an IPv4 address before it and a decimal port after it.
// Parsing must consume the whole port, so "80a" is refused, while "70000" fits the five characters
// but fails the 65535 limit.
bool endpoint_text(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  if (!veltra_support::parse_ipv4(text.substr(0, colon))) return false;
  const std::string_view port = text.substr(colon + 1);
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  return ec == std::errc() && end == port.data() + port.size() && value <= 65535;
}

std::vector<Route> as_vector(const std::array<Route, 2>& routes) { return {routes[0], routes[1]}; }

constexpr const char* kUnreadable = "IEM-herstelbestand onleesbaar; origineel behouden";

// Later code such as before_of reads entries 0 and 1 without looking at the size, so a record with
// any other number of routes is refused on reading.
Status two_routes(const Session& session) {
  if (session.before.size() != 2) return fail(kUnreadable);
  for (const OutputPair& pair : session.additional) {
    if (pair.before.size() != 2) return fail(kUnreadable);
  }
  return {};
}

}  // namespace

// Offset 0 is the left side and 1 the right: bank "main" with left 1 and offset 1 gives
// "/outputs/main/02/" followed by the field.
std::string Output::address(unsigned offset, std::string_view field) const {
  return "/outputs/" + bank + "/" + two_digit(left + offset) + "/" + std::string(field);
}

std::string Output::label() const {
  return std::string(bank == "main" ? "XLR" : "Aux") + " " + std::to_string(left) + "/" + std::to_string(left + 1);
}

std::string Output::id() const { return bank + ":" + std::to_string(left); }

Result<unsigned> bus(std::string_view member) {
  const Member* found = find_member(member);
  if (found == nullptr) return fail(kNoMember);
  return found->bus;
}

bool owns(std::string_view member, const Output& output) {
  const Member* found = find_member(member);
  return found != nullptr && found->output == output.id();
}

// An unknown member is an error, not an empty list. The candidate order fixes the order of the
// result, which validate compares index by index.
Result<std::vector<Output>> fixed_outputs(std::string_view member) {
  VELTRA_TRY(bus(member));
  const std::array<Output, 6> candidates{{{"aux", 1}, {"aux", 3}, {"aux", 5}, {"main", 1}, {"main", 3}, {"main", 5}}};
  std::vector<Output> out;
  for (const Output& candidate : candidates) {
    if (owns(member, candidate)) out.push_back(candidate);
  }
  return out;
}

// Bus 5 gives sources 8 and 9, both with pos 8 and invert 0.
std::array<Route, 2> own_routes(unsigned left_bus) {
  const auto source = static_cast<std::int32_t>(left_bus) + 3;
  return {Route{source, 8, 0}, Route{source + 1, 8, 0}};
}

std::string block_address(const Output& output) {
  return output.left < 4 ? "/config/routing/OUT/1-4" : "/config/routing/OUT/5-8";
}

std::vector<OutputPair> Session::pairs() const {
  std::vector<OutputPair> out{OutputPair{output, before}};
  out.insert(out.end(), additional.begin(), additional.end());
  return out;
}

// Only the source changes; pos and invert carry over from before. Target bus 9 gives sources 12
// and 13. An unknown target counts as bus 0 here and missing routes as defaults, so the result
// means something only for a session that passes validate.
std::array<Route, 2> Session::desired() const {
  const auto target_bus = static_cast<std::int32_t>(bus(target).value_or(0));
  const Route left = before.size() > 0 ? before[0] : Route{};
  const Route right = before.size() > 1 ? before[1] : Route{};
  return {Route{target_bus + 3, left.pos, left.invert}, Route{target_bus + 4, right.pos, right.invert}};
}

Status Session::validate() const {
  const bool stereo = output.left % 2 == 1 &&
                      ((output.bank == "main" && output.left <= 7) || (output.bank == "aux" && output.left <= 5));
  if (!stereo) return fail("Alleen een stereo Aux- of XLR-paar is beschikbaar");
  VELTRA_ASSIGN(const unsigned listener_bus, bus(listener));
  VELTRA_TRY(bus(target));

  if (!owns(listener, output) || listener == target) return fail(kInvalidSession);
  if (!veltra_support::is_uuid_text(id)) return fail(kInvalidSession);
  if (!endpoint_text(endpoint)) return fail(kInvalidSession);
  if (identity.size() != 3 ||
      std::any_of(identity.begin(), identity.end(), [](const std::string& t) { return t.empty() || t.size() > 100; })) {
    return fail(kInvalidSession);
  }
  if (phase != "switching" && phase != "listening" && phase != "returning") return fail(kInvalidSession);
  auto fixed = fixed_outputs(listener);
  const std::vector<OutputPair> all = pairs();
  if (!fixed.ok() || fixed->size() != all.size()) return fail(kInvalidSession);
  const std::vector<Route> own = as_vector(own_routes(listener_bus));
  // Each pair must stand at its wired position and carry exactly the listener's own two routes, so
  // restoring it can only lead back to the listener's own mix.
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (!(all[i].output == (*fixed)[i]) || all[i].before != own) return fail(kInvalidSession);
  }
  if (before != own) return fail(kInvalidSession);
  return {};
}

Result<std::string> journal_text(const Journal& journal) {
  return veltra_support::record::write_text(journal, veltra_support::record::Layout::kCompact);
}

// A journal without a session is accepted. The parser's own error is replaced by one fixed
// message, unlike in read_session, which passes it on.
Result<Journal> read_journal(std::string_view text) {
  auto read = veltra_support::record::read_text<Journal>(text);
  if (!read.ok()) return fail(kUnreadable);
  if (read->session) VELTRA_TRY(two_routes(*read->session));
  return std::move(read).value();
}

nlohmann::json session_value(const Session& session) {
  return veltra_support::record::to_value(veltra_support::record::write_json(session));
}

Result<Session> read_session(const nlohmann::json& value) {
  auto read = veltra_support::record::read_value<Session>(value);
  if (!read.ok()) return fail(std::move(read).error());
  VELTRA_TRY(two_routes(*read));
  return std::move(read).value();
}

}  // namespace korvala_core::iem
