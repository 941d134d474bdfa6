// Switching a listener's outputs to another member's bus pair and back. Every switch is
// journaled before its first write, and every write is preceded by a fresh check that each
// output still shows its old or its new route, so a routing somebody else changed is never
// overwritten and the way back is always in the journal.
#include <korvala_core/iem/manager.hpp>

#include <korvala_core/osc/x32.hpp>
#include <veltra_support/random.hpp>

namespace korvala_core::iem {

using nlohmann::json;
using veltra_support::fail;
using veltra_support::Result;
using veltra_support::Status;

namespace {

constexpr const char* kExternal = "IEM-uitgang is extern gewijzigd. Korvala overschrijft die wijziging niet";
constexpr const char* kOtherMixer = "Dit is niet de mixer van het IEM-herstelpunt";
constexpr const char* kProofForeign = "IEM-herstelbewijs hoort bij een andere gebruiker of mixer";

Status write_source(osc::X32& x32, const Output& output, unsigned offset, std::int32_t src) {
  auto written = x32.write(output.path(offset), {osc::Arg::Int(src)});
  if (!written.ok()) return fail(written.error().message);
  return {};
}

// Indexes both entries directly, so the pair must already be known to hold two routes.
std::array<Route, 2> before_of(const OutputPair& pair) { return {pair.before[0], pair.before[1]}; }

}  // namespace

// Each side is judged on its own and may show either the old or the wanted route, so a
// half-finished switch still passes. From bus 1 to bus 5 the sources go from 4 and 5 to 8 and 9: a
// reading of 8 and 5 is accepted, 8 and 7 is not. The session's first before stands for all pairs,
// which validate guarantees by requiring the same routes in each.
Status Manager::check_current(osc::X32& x32, const Session& checked) {
  const std::array<Route, 2> wanted = checked.desired();
  for (const OutputPair& pair : checked.pairs()) {
    if (pair.output.bank == "main") {
      VELTRA_ASSIGN(const std::int32_t block, read_int(x32, block_address(pair.output)));
      if (block != 20) return fail("XLR-blokrouting is extern gewijzigd");
    }
    VELTRA_ASSIGN(const auto current, routes(x32, pair.output));
    for (std::size_t side = 0; side < 2; ++side) {
      if (current[side] != checked.before[side] && current[side] != wanted[side]) return fail(kExternal);
    }
  }
  return {};
}

// Only reads from the mixer and returns the plan as JSON; start does the committing and writing.
// All of the member's outputs must carry the complete own mix, because these readings become the
// routes to restore later.
Result<json> Manager::prepare(osc::X32& x32, const std::string& member, const std::string& target) {
  if (session || load_error) return fail("Keer eerst terug naar je eigen IEM-mix");
  VELTRA_ASSIGN(const unsigned member_bus, bus(member));
  VELTRA_ASSIGN(const unsigned target_bus, bus(target));
  if (member == target) return fail("Je hoort je eigen mix al");

  VELTRA_ASSIGN(const std::vector<Output> outputs, fixed_outputs(member));
  const std::array<Route, 2> own = own_routes(member_bus);
  std::vector<OutputPair> kept;
  for (const Output& output : outputs) {
    if (output.bank == "main") {
      VELTRA_ASSIGN(const std::int32_t block, read_int(x32, block_address(output)));
      if (block != 20) return fail("XLR-routing is veranderd; er is niets omgeschakeld");
    }
    VELTRA_ASSIGN(const auto current, routes(x32, output));
    if (current != own) return fail("Deze stereo-uitgang bevat niet jouw volledige mix. Er is niets omgeschakeld");
    kept.push_back(OutputPair{output, {current[0], current[1]}});
  }
  // The first kept pair becomes the session's main output below, and front() on an empty vector
  // would be undefined.
  if (kept.empty()) return fail("Alleen een stereo Aux- of XLR-paar is beschikbaar");

  // Target bus 5 asks for "/config/buslink/5-6". Both buses of the target must be linked, since
  // the listener gets them as left and right.
  const std::string link = "/config/buslink/" + std::to_string(target_bus) + "-" + std::to_string(target_bus + 1);
  VELTRA_ASSIGN(const std::int32_t linked, read_int(x32, link));
  if (linked != 1) return fail("De andere mix is geen gekoppeld stereopaar");

  Session planned;
  planned.id = veltra_support::uuid_v4();
  planned.listener = member;
  planned.target = target;
  planned.endpoint = endpoint_of(x32);
  VELTRA_ASSIGN(planned.identity, identity(x32));
  planned.output = kept.front().output;
  planned.before = kept.front().before;
  planned.additional.assign(kept.begin() + 1, kept.end());
  planned.phase = "switching";
  VELTRA_TRY(planned.validate());
  return session_value(planned);
}

// Runs in a fixed order: plan, commit, write, read back, then mark as listening. Because the
// session is committed before the first write, a failure halfway can be undone by stop, and a
// failed undo can be tried again later.
Result<json> Manager::start(osc::X32& x32, const std::string& member, const std::string& target) {
  VELTRA_ASSIGN(const json plan, prepare(x32, member, target));
  VELTRA_ASSIGN(const Session planned, read_session(plan));
  VELTRA_TRY(commit(planned));
  verified = false;
  const std::array<Route, 2> wanted = planned.desired();

  auto switched = [&]() -> Status {
    for (const OutputPair& pair : planned.pairs()) {
      VELTRA_TRY(check_current(x32, planned));
      VELTRA_TRY(write_source(x32, pair.output, 0, wanted[0].src));
      // Checked again between the two sides, as someone may have changed the routing since the
      // left write. The pair now shows a new left and an old right, which check_current accepts.
      VELTRA_TRY(check_current(x32, planned));
      VELTRA_TRY(write_source(x32, pair.output, 1, wanted[1].src));
    }
    // The writes alone prove nothing, so every pair is read back, and pos and invert must match
    // along with the source.
    for (const OutputPair& pair : planned.pairs()) {
      auto current = routes(x32, pair.output);
      if (!current.ok() || *current != wanted) return fail("IEM-omschakeling niet bevestigd");
    }
    return {};
  }();
  if (!switched.ok()) {
    // Only the success of the undo is used here. The reported error stays that of the failed
    // switch, with the outcome of the undo added to it.
    const bool back = stop(x32, member).ok();
    return fail(switched.error() + ". " +
                (back ? "Eigen IEM-mix hersteld"
                      : "Herstelpunt bewaard; controleer verbinding en kies Terug naar mijn mix"));
  }

  VELTRA_TRY(commit_phase("listening"));
  verified = true;
  return status(member);
}

// Without a session this just reports the status, so a repeated call does no harm. Otherwise
// endpoint, identity and current routes must all match the session before the phase changes or
// anything is written.
Result<json> Manager::stop(osc::X32& x32, const std::string& member) {
  if (load_error) return fail(*load_error);
  if (!session) return status(member);
  if (session->listener != member) return fail("Deze IEM-luisterstand hoort bij een ander bandlid");
  verified = false;
  VELTRA_TRY(session->validate());
  if (endpoint_of(x32) != session->endpoint) return fail(kOtherMixer);
  VELTRA_ASSIGN(const std::vector<std::string> seen, identity(x32));
  if (seen != session->identity) return fail(kOtherMixer);
  VELTRA_TRY(check_current(x32, *session));
  VELTRA_TRY(commit_phase("returning"));
  verified = false;

  const Session returning = *session;
  for (const OutputPair& pair : returning.pairs()) {
    VELTRA_TRY(check_current(x32, returning));
    VELTRA_ASSIGN(auto current, routes(x32, pair.output));
    // A side that already has its old source is skipped, so a return that broke off halfway can be
    // run again and only finishes what is left.
    if (current[0].src != pair.before[0].src) VELTRA_TRY(write_source(x32, pair.output, 0, pair.before[0].src));
    VELTRA_TRY(check_current(x32, returning));
    VELTRA_ASSIGN(current, routes(x32, pair.output));
    if (current[1].src != pair.before[1].src) VELTRA_TRY(write_source(x32, pair.output, 1, pair.before[1].src));
  }
  // If any pair fails this read-back, the function leaves before the session is cleared, and stop
  // can be called again.
  for (const OutputPair& pair : returning.pairs()) {
    auto current = routes(x32, pair.output);
    if (!current.ok() || *current != before_of(pair)) {
      return fail("Eigen IEM-mix nog niet bevestigd; herstelpunt blijft bewaard");
    }
  }
  VELTRA_TRY(commit(std::nullopt));
  return status(member);
}

// Takes over a session from its JSON proof when none is held here, then lets stop do the return.
// The proof must pass validate, name this member and match the mixer's identity and current routes
// before it is committed.
Result<json> Manager::recover(osc::X32& x32, const std::string& member, const json& proof) {
  if (session || load_error) return fail("Herstel eerst de bestaande IEM-luisterstand op deze brug");
  auto read = read_session(proof);
  if (!read.ok()) return fail("IEM-herstelbewijs ongeldig");
  Session taken = std::move(read).value();
  VELTRA_TRY(taken.validate());
  if (taken.listener != member) return fail(kProofForeign);
  VELTRA_ASSIGN(const std::vector<std::string> seen, identity(x32));
  if (seen != taken.identity) return fail(kProofForeign);
  VELTRA_TRY(check_current(x32, taken));
  // The mixer is recognised by identity, so its endpoint may differ from the one in the proof. It
  // is replaced because stop compares endpoints and would otherwise refuse.
  taken.endpoint = endpoint_of(x32);
  taken.phase = "returning";
  VELTRA_TRY(commit(taken));
  verified = false;
  return stop(x32, member);
}

// Can only withdraw the verified flag, not set it. A failed read counts as a deviation, and once
// the flag is down the mixer is no longer asked.
void Manager::observe(osc::X32& x32) {
  if (!verified || !session) return;
  const std::array<Route, 2> wanted = session->desired();
  for (const OutputPair& pair : session->pairs()) {
    auto current = routes(x32, pair.output);
    if (!current.ok() || *current != wanted) {
      verified = false;
      return;
    }
  }
}

// Reads only. Any output that differs from the member's own routes fails the whole call, so the
// result is never a partial list.
Result<json> Manager::own_output(osc::X32& x32, const std::string& member) {
  if (session && session->listener == member) {
    return fail("Dit bandlid luistert momenteel mee; zijn mix wordt niet gewijzigd");
  }
  VELTRA_ASSIGN(const unsigned member_bus, bus(member));
  VELTRA_ASSIGN(const std::vector<Output> outputs, fixed_outputs(member));
  const std::array<Route, 2> own = own_routes(member_bus);
  json out = json::array();
  for (const Output& output : outputs) {
    if (output.bank == "main") {
      VELTRA_ASSIGN(const std::int32_t block, read_int(x32, block_address(output)));
      if (block != 20) return fail("IEM-uitgangsrouting gewijzigd");
    }
    VELTRA_ASSIGN(const auto current, routes(x32, output));
    if (current != own) return fail("Dit bandlid luistert mee of zijn IEM-uitgang is anders ingesteld; niets gewijzigd");
    json route_values = json::array();
    for (const Route& route : current) {
      route_values.push_back(json{{"src", route.src}, {"pos", route.pos}, {"invert", route.invert}});
    }
    out.push_back(json{{"output", {{"bank", output.bank}, {"left", output.left}}}, {"routes", std::move(route_values)}});
  }
  return out;
}

}  // namespace korvala_core::iem
