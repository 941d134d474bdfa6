// Preparing a start-mix load behind a 30 s single-use ticket bound to the start-mix context,
// and the load and undo that end at the release gate. A preparation only reads the mixer.
#include <korvala_core/startmix_api/api.hpp>

#include <chrono>
#include <set>
#include <system_error>

#include <korvala_core/api_values.hpp>
#include <korvala_core/osc/x32.hpp>
#include <korvala_core/startmix/journal.hpp>
#include <korvala_core/startmix/store.hpp>
#include <korvala_core/startmix_api/osc_transport.hpp>
#include <veltra_network/mixer_model.hpp>
#include <veltra_support/random.hpp>

#include "startmix_api/paths.hpp"

namespace korvala_core::startmix_api {

using nlohmann::json;
using veltra_support::fail;
using veltra_support::Result;
using veltra_support::Status;
namespace record = veltra_support::record;

namespace {

// prepare_answer reports the same span as 30000 ms in expires_ms, so the two must change together.
constexpr auto kTicketLife = std::chrono::seconds(30);
constexpr const char* kUncertain =
    "Vorige startmixuitkomst is onzeker. Eerst controleren en herstellen; niets herhaald.";
constexpr const char* kNoBasis = "Geen actieve basis voor dit model. Alleen meten en tonen; geen startmix toepassen.";
constexpr const char* kChanged = "Startmixbevestiging verlopen of context gewijzigd; niets herhaald";

// The outcome in "last-run.json" must be final before anything new is prepared.
Status earlier_outcome(const Situation& s) {
  const auto file = folder(s) / "last-run.json";
  std::error_code error;
  // No journal means no earlier run, which counts as success. A journal that exists but does not
  // load passes its error on and so blocks the preparation.
  if (!std::filesystem::exists(std::filesystem::symlink_status(file, error))) return {};
  VELTRA_ASSIGN(const startmix::Journal journal, startmix::Journal::load(file));
  // Only these three states are final. Any other state leaves the result on the mixer in doubt,
  // and preparing stops there.
  if (journal.state != "done" && journal.state != "undone" && journal.state != "external_preserved") {
    return fail(kUncertain);
  }
  return {};
}

Result<std::vector<std::string>> members_of(const Situation& s, const std::string& user, std::string_view rest,
                                            const json& body) {
  // A plain "prepare" yields exactly one member; the other route takes a list and needs admin.
  if (rest == "prepare") {
    VELTRA_ASSIGN(std::string member_name, s.reads.startmix_member(user, body));
    return std::vector<std::string>{std::move(member_name)};
  }
  VELTRA_TRY(s.reads.admin(user));
  if (s.data.peer && s.data.peer->is_follow()) return fail("Een volger kan alleen zijn eigen startmix kiezen");
  const json& listed = member_or_null(body, "members");
  if (!listed.is_array()) return fail("Kies bewust de IEM-bestemmingen");
  std::vector<std::string> members;
  for (const json& element : listed) {
    if (!element.is_string() || !is_member(element.get<std::string>())) return fail("Onbekend bandlid");
    members.push_back(element.get<std::string>());
  }
  // This only bounds the count to one through five. Repeated names pass here and are caught by
  // prepare.
  if (members.empty() || members.size() > 5) return fail("Kies iedere IEM-bestemming eenmaal");
  return members;
}

json prepare_answer(const Ticket& ticket) {
  json plans = json::array();
  for (const auto& plan : ticket.plans) plans.push_back(record::write_value(plan));
  return json{{"can_apply", false},
              {"confirmation", ticket.room_unity
                                   ? "Laad deze IEM-startmixen en zet zaalkanalen 1–16 op de podium-X32 op 0 dB. "
                                     "Nummerprofielen blijven behouden."
                                   : "Laad deze startmix in je eigen IEM-mix. Nummerprofielen en andere mixen blijven "
                                     "behouden."},
              {"expires_ms", 30000},
              {"members", ticket.plans.size()},
              {"plans", std::move(plans)},
              {"release_gate", kReleaseGate},
              {"room_unity", ticket.room_unity},
              {"ticket", ticket.id}};
}

}  // namespace

Result<json> prepare(Context& c, const std::string& user, std::string_view rest, const json& body) {
  const Situation& s = c.situation;
  // An unsettled earlier run stops the call first, before the request is examined or the mixer is
  // contacted.
  VELTRA_TRY(earlier_outcome(s));
  VELTRA_ASSIGN(const std::vector<std::string> members, members_of(s, user, rest, body));
  // A set drops repeats, so a name listed twice gives sizes 1 and 2 and is refused; otherwise one
  // destination would be planned twice.
  if (std::set<std::string>(members.begin(), members.end()).size() != members.size()) {
    return fail("Kies iedere IEM-bestemming eenmaal");
  }
  const json& slot_value = member_or_null(body, "slot");
  const std::string slot = slot_value.is_string() ? slot_value.get<std::string>() : std::string();
  if (slot != "A" && slot != "B") return fail("Kies Startmix A of B");
  const json& room_value = member_or_null(body, "room_unity");
  // The room option counts only on the group route. On a plain "prepare" it stays false even when
  // the body asks for it.
  const bool room_unity = rest == "all/prepare" && room_value.is_boolean() && room_value.get<bool>();
  VELTRA_ASSIGN(const std::string model_code, s.reads.startmix_model(body));

  const startmix::Store store(folder(s));
  std::vector<startmix::Plan> plans;
  std::string generation;
  for (const auto& member_name : members) {
    VELTRA_ASSIGN(startmix::Stored stored, store.get(model_code, member_name, slot, s.data.mixes));
    // Only the success of the destination matters here; its value is not used.
    VELTRA_TRY(stored.plan.destination());
    // The first plan sets the generation and the later ones must match it. Each get reads the file
    // anew, so a save halfway through the list would otherwise mix old and new plans.
    if (plans.empty()) {
      generation = stored.generation;
    } else if (stored.generation != generation) {
      return fail("Startmixen zijn intussen opnieuw klaargezet");
    }
    plans.push_back(std::move(stored.plan));
  }

  // The mixer is needed only from here on, so mistakes in the members, slot or stored plans are
  // reported before it is queried.
  if (!s.x32) return fail("Verbind eerst de mixer");
  osc::X32& x32 = *s.x32;
  auto info = x32.query_until("/info");
  if (!info.ok()) return fail(info.error().message);
  // The model is read at index 2 and the firmware at index 3. Fewer than three values therefore
  // lack the model, exactly three lack only the firmware, and four or more make both reads valid.
  if (info->size() < 3) return fail("Mixermodel ontbreekt");
  if (info->size() == 3) return fail("Mixerfirmware ontbreekt");
  const std::string mixer_model = (*info)[2].text();
  const std::string firmware = (*info)[3].text();
  if (veltra_network::mixer_model::name(mixer_model) != veltra_network::mixer_model::name(model_code)) {
    return fail(kNoBasis);
  }
  // The group route always needs permission for this model and firmware. A single member needs it
  // only when a basis model is set.
  if ((rest == "all/prepare" || s.reads.basis_model()) && !s.reads.model_permitted(mixer_model, firmware)) {
    return fail(kNoBasis);
  }

  // The links read from the mixer shape the commands, and the journal is prepared from those
  // commands through the transport, so the three steps depend on this order.
  VELTRA_ASSIGN(const startmix::Topology links, topology(x32, plans));
  VELTRA_ASSIGN(const std::vector<startmix::Command> commands, startmix::commands(plans, links, room_unity));
  OscTransport transport(plans, x32, room_unity);
  VELTRA_ASSIGN(startmix::Journal journal, startmix::Journal::prepare(commands, room_unity, transport));
  // The owners decide who sees this journal in the recovery view.
  journal.owners = members;

  // The ticket records requester, context and steady time at this moment; load compares all three
  // with the values at its own call.
  Ticket ticket{std::move(journal), veltra_support::uuid_v4(), user, generation, std::move(plans),
                s.reads.startmix_context(), c.clock.steady_now(), room_unity};
  // The answer is built before the move, because afterwards the local ticket no longer reliably
  // holds its plans and id. Storing it replaces any ticket still waiting, so one is pending at a
  // time.
  json answer = prepare_answer(ticket);
  c.ticket = std::move(ticket);
  return answer;
}

Result<json> load(Context& c, const std::string& user, const json& body) {
  if (!confirmed(body)) return fail("Bevestig de startmix");
  // The ticket is taken before it is checked, so a wrong id or another user also uses it up. The
  // reset is needed because moving from an optional leaves it engaged. A call without confirmation
  // returns earlier and keeps the ticket.
  std::optional<Ticket> ticket = std::move(c.ticket);
  c.ticket.reset();
  if (!ticket) return fail("Bereid de startmix opnieuw voor");
  const json& presented = member_or_null(body, "ticket");
  const std::string id = presented.is_string() ? presented.get<std::string>() : std::string();
  // All four must hold: id, age, requester and context. An age of exactly 30 s still passes,
  // anything longer does not.
  const bool valid = id == ticket->id && c.clock.steady_now() - ticket->created <= kTicketLife &&
                     user == ticket->requester && c.situation.reads.startmix_context() == ticket->context;
  if (!valid) return fail(kChanged);
  // Advice mode: the journal is dropped unexecuted and nothing is written.
  return fail(kReleaseGate);
}

// Takes only the body, so neither the journal nor a waiting ticket is touched.
Result<json> undo(const json& body) {
  if (!confirmed(body)) return fail("Bevestig startmix ongedaan maken");
  return fail(kReleaseGate);
}

std::string context_text(const Situation& s) {
  const auto optional_text = [](const std::optional<std::string>& value) {
    return value ? json(*value) : json(nullptr);
  };
  // Each value has a fixed place and an absent one is written as null, so a missing host with a
  // known owner cannot give the same text as the reverse. Reordering or adding a value changes the
  // text for every situation.
  const json context = json::array({
      s.connection_id,
      optional_text(s.mixer_host),
      optional_text(s.data.device_owner),
      optional_text(s.data.device_role),
      s.data.peer ? record::write_value(*s.data.peer) : json(nullptr),
      s.data.band_lock ? record::write_value(*s.data.band_lock) : json(nullptr),
      s.data.duck ? record::write_value(*s.data.duck) : json(nullptr),
      s.listen_along ? json(s.listen_along->id) : json(nullptr),
      s.reads.soundcheck_fenced(),
  });
  // Compact output on one line, with invalid UTF-8 replaced so that an odd byte in a name does not
  // throw.
  return context.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace korvala_core::startmix_api
