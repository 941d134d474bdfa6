// The listen-along manager's ground: the mixer reads every operation shares, the journal's
// opening and commits, and the two read-only views (status and choices).
#include <korvala_core/iem/manager.hpp>

#include <sys/stat.h>

#include <korvala_core/osc/x32.hpp>
#include <korvala_core/scenes/durable.hpp>
#include <veltra_support/files.hpp>

namespace korvala_core::iem {

using nlohmann::json;
using veltra_support::fail;
using veltra_support::Result;
using veltra_support::Status;

namespace {

// The members offered as listening targets, in the order in which `choices` lists them.
constexpr std::array<std::string_view, 5> kRoster{"Tolvane", "Dirvo-Kast", "Velko", "Vrosk", "Zeft"};

json text_or_null(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

std::string labels(const std::vector<Output>& outputs) {
  std::string out;
  for (const Output& output : outputs) {
    if (!out.empty()) out += " + ";
    out += output.label();
  }
  return out;
}

}  // namespace

// ---- Mixer reads ---------------------------------------------------------------------------

Result<std::int32_t> read_int(osc::X32& x32, const std::string& address) {
  auto reply = x32.query_until(address);
  if (!reply.ok()) return fail(reply.error().message);
  // Anything but a single integer is an error instead of being converted, since routing decisions
  // rest on this value.
  if (reply->size() != 1 || (*reply)[0].kind() != osc::Arg::Kind::kInt) {
    return fail("Ongeldige uitgangsteruglezing: " + address);
  }
  return (*reply)[0].as_int();
}

// Reads source, position and inversion for both channels of an output pair, one query after
// another. A single failed read fails the whole result, so a half-known routing is never returned.
Result<std::array<Route, 2>> routes(osc::X32& x32, const Output& output) {
  std::array<Route, 2> out;
  for (unsigned offset = 0; offset < 2; ++offset) {
    VELTRA_ASSIGN(out[offset].src, read_int(x32, output.address(offset, "src")));
    VELTRA_ASSIGN(out[offset].pos, read_int(x32, output.address(offset, "pos")));
    VELTRA_ASSIGN(out[offset].invert, read_int(x32, output.address(offset, "invert")));
  }
  return out;
}

// Returns name, model and the last text of the reply; the first text is left out. Four text
// arguments are required, so the fixed positions used below exist.
Result<std::vector<std::string>> identity(osc::X32& x32) {
  auto reply = x32.query_until("/xinfo");
  if (!reply.ok()) return fail(reply.error().message);
  constexpr const char* kMissing = "Mixeridentiteit voor IEM-controle ontbreekt";
  if (reply->size() != 4) return fail(kMissing);
  for (const osc::Arg& arg : *reply) {
    if (arg.kind() != osc::Arg::Kind::kText) return fail(kMissing);
  }
  const std::string& name = (*reply)[1].as_text();
  const std::string& model = (*reply)[2].as_text();
  if (name.empty() || name.size() > 99) return fail(kMissing);
  // Only models whose name starts with X32 or M32 are accepted; any other console ends the
  // operation here.
  if (model.size() <= 2 || !(model.starts_with("X32") || model.starts_with("M32"))) return fail(kMissing);
  return std::vector<std::string>{name, model, (*reply)[3].as_text()};
}

// Address and port together, so two mixers at one address but on different ports stay distinct.
std::string endpoint_of(const osc::X32& x32) {
  const osc::Endpoint mixer = x32.mixer();
  return mixer.ip.text() + ":" + std::to_string(mixer.port);
}

// ---- Journal -------------------------------------------------------------------------------

Manager Manager::open(const std::filesystem::path& journal) {
  Manager manager;
  manager.journal = journal;
  struct stat st {};
  if (::stat(journal.c_str(), &st) != 0) return manager;

  auto read = veltra_support::read_capped(journal, kJournalMaxBytes);
  // A journal that cannot be read does not stop the program: the reason goes into `load_error`,
  // which makes `status` report blocked and `choices` refuse. The file itself is left untouched.
  if (!read.ok()) {
    manager.load_error = read.error().kind == veltra_support::FileError::Kind::kTooLarge
                             ? std::string("IEM-herstelbestand te groot; origineel behouden")
                             : read.error().detail;
    return manager;
  }
  auto parsed = read_journal(*read);
  if (!parsed.ok()) {
    manager.load_error = parsed.error();
    return manager;
  }
  if (!parsed->session) return manager;
  // The session must also pass its own validation before it is adopted. A journal that parses but
  // holds an invalid session leaves an error and no session, so nothing later acts on bad routing
  // data.
  if (auto valid = parsed->session->validate(); !valid.ok()) {
    manager.load_error = valid.error();
    return manager;
  }
  manager.session = std::move(parsed->session);
  return manager;
}

// File first, memory second: if the text cannot be made or the write fails, `session` keeps its
// old value. Passing no session writes a journal without one instead of deleting the file.
Status Manager::commit(const std::optional<Session>& next) {
  VELTRA_ASSIGN(const std::string text, journal_text(Journal{next}));
  VELTRA_ASSIGN(const veltra_support::Written written, scenes::durable_write(journal, text, 0600));
  // Once the rename put the new journal in place, the manager holds what the file holds; the
  // commit still fails while the folder is not flushed, so no routing is written on a journal
  // that a power cut could take back.
  session = next;
  if (written.folder_not_flushed) return fail(*written.folder_not_flushed);
  return {};
}

Status Manager::commit_phase(const std::string& phase) {
  // Needs a running session, as it is dereferenced unchecked. The phase changes on a copy, so a
  // failed write leaves the old phase in memory.
  Session next = *session;
  next.phase = phase;
  return commit(next);
}

// ---- Views ---------------------------------------------------------------------------------

json Manager::status(const std::string& member) const {
  // Details such as target, output and proof go only to the listener of the session. Other members
  // still see that a session blocks them and who is listening.
  const bool own = session && session->listener == member;
  json out = json::object();
  // Applies to every member: one running session or an unreadable journal holds up the whole band.
  out["blocked"] = session.has_value() || load_error.has_value();
  out["active"] = own && session->phase == "listening" && verified;
  // A listener whose session is not verified is shown recovery instead of active. Both are false
  // for a verified session in a phase other than listening.
  out["recovery"] = own && !verified;
  out["target"] = own ? json(session->target) : json(nullptr);
  if (own) {
    std::vector<Output> outputs;
    for (const OutputPair& pair : session->pairs()) outputs.push_back(pair.output);
    out["output"] = labels(outputs);
  } else {
    out["output"] = nullptr;
  }
  out["listener"] = session ? json(session->listener) : json(nullptr);
  out["can_return"] = own || (member == "admin" && session.has_value());
  // The whole session as a value; the recover path takes a `proof` field in its body.
  out["proof"] = own ? session_value(*session) : json(nullptr);
  out["error"] = text_or_null(load_error);
  out["personal"] = bus(member).ok();
  // A member without fixed outputs gets null here, not a failed status.
  auto fixed = fixed_outputs(member);
  out["wiring"] = fixed.ok() ? json(labels(*fixed)) : json(nullptr);
  return out;
}

// Offers only outputs that belong to the member and carry the member's own mix right now, so each
// choice reflects the mixer's present routing and not just the configuration.
Result<json> Manager::choices(osc::X32& x32, const std::string& member) {
  if (load_error) return fail(*load_error);
  VELTRA_ASSIGN(const unsigned left_bus, bus(member));
  const std::array<Output, 7> candidates{
      {{"aux", 1}, {"aux", 3}, {"aux", 5}, {"main", 1}, {"main", 3}, {"main", 5}, {"main", 7}}};
  const std::array<Route, 2> own = own_routes(left_bus);
  json outputs = json::array();
  for (const Output& candidate : candidates) {
    // Checked before any query, so the mixer is not asked about outputs of other members.
    if (!owns(member, candidate)) continue;
    if (candidate.bank == "main") {
      VELTRA_ASSIGN(const std::int32_t block, read_int(x32, block_address(candidate)));
      // Main outputs need this extra read; with any other block value the candidate is dropped
      // before its routes are read.
      if (block != 20) continue;
    }
    VELTRA_ASSIGN(const auto current, routes(x32, candidate));
    // Both channels must match the expected routes; a difference on one side is enough to leave
    // the output out.
    if (current != own) continue;
    outputs.push_back(json{{"id", candidate.id()}, {"label", candidate.label()}});
  }
  json targets = json::array();
  for (std::string_view name : kRoster) {
    if (name != member) targets.push_back(std::string(name));
  }
  return json{{"outputs", std::move(outputs)}, {"targets", std::move(targets)}, {"state", status(member)}};
}

// Gives a name only during verified listening. `Controller::editable_mix` compares it with the
// requested member, so in any other phase, or before verification, no mix matches and the faders
// stay locked.
std::optional<std::string> Manager::edit_target() const {
  if (session && verified && session->phase == "listening") return session->target;
  return std::nullopt;
}

}  // namespace korvala_core::iem
