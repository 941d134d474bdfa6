// The member tools of the assistant: the common refusals, the three read tools, and the two
// steps of a change of the member's own mix (a card, then one execution with read-back).
#include <korvala_core/controller.hpp>

#include <korvala_core/api_values.hpp>
#include <korvala_core/ruvo_actions/actions.hpp>
#include <korvala_core/ruvo_actions/input_depth.hpp>

namespace korvala_core {

using nlohmann::json;
using ruvo_actions::Kind;
using veltra_support::fail;
using veltra_support::Result;

namespace {

constexpr const char* kNotKorvala = "Deze Ruvo-functie hoort niet bij Korvala";
constexpr const char* kInvalidOp = "Ongeldige Ruvo-opdracht";

bool is_empty_object(const json& value) { return value.is_object() && value.empty(); }

}  // namespace

Result<json> Controller::ruvo_local(const std::string& context, const json& request) {
  const auto owner = device_owner();
  if (!owner) return fail("Kies eerst je vaste Korvala-gebruiker");
  return ruvo_scoped(context, *owner, true, false, request);
}

Result<json> Controller::ruvo_browser(const std::string& context, const std::string& member_name, bool may_write,
                                      const json& request) {
  return ruvo_scoped(context, member_name, may_write, true, request);
}

Result<json> Controller::ruvo_scoped(const std::string& context, const std::string& member_name, bool may_write,
                                     bool browser, const json& request) {
  if (soundcheck_fenced()) return fail("Soundcheck bezig: Ruvo leest of bedient de mixer nu niet");
  if (paused || confirm_pending) return fail("Korvala gepauzeerd; open de app opnieuw");
  if (!is_member(member_name)) return fail("Persoonlijke mix niet gekoppeld");
  // A card keeps its whole request; comparing and copying it recurses into every level.
  if (ruvo_actions::nesting_depth(request) > ruvo_actions::kMaxInputDepth) return fail(ruvo_actions::kTooDeep);
  const json& op = member_or_null(request, "op");
  if (!op.is_string()) return fail(kInvalidOp);

  if (op == "read") {
    const json& tool = member_or_null(request, "tool");
    const json& input = member_or_null(request, "input");
    if (tool == "read_my_mix" && is_empty_object(input)) {
      return ruvo_read(member_name, false, json{{"section", "mix"}, {"channel", 0}});
    }
    if (tool == "read_mixer") return ruvo_read(member_name, !browser && explicit_beheer(), input);
    if (tool == "app_status" && is_empty_object(input)) {
      return json{{"app", "Korvala"},
                  {"member", member_name},
                  {"song", data.song},
                  {"connected", x32 != nullptr},
                  {"source", "app_cache"},
                  {"current", false},
                  {"personal_controls", {"send_level", "pan", "channel_on", "my_volume", "fx_level"}},
                  {"iem_changes_via_ruvo", false}};
    }
    return fail(kNotKorvala);
  }

  if (!may_write) return fail("Deze webkoppeling kan alleen uitlezen");
  if (iem.session || iem.load_error) return fail("Stop eerst meeluisteren; Ruvo wijzigt alleen je vaste eigen mix");
  VELTRA_TRY(editable_base());
  if (live_error) return fail("Mixer alleen-lezen of verbinding onzeker");

  if (op == "prepare") {
    VELTRA_ASSIGN(ruvo_actions::Proposal proposal, ruvo_proposal(member_name, request));
    const std::string ticket = ruvo_actions.confirmations.prepare(context, proposal.fence, request);
    return json{{"ticket", ticket},
                {"title", "Persoonlijke mix wijzigen"},
                {"lines", proposal.lines},
                {"warnings", proposal.warnings},
                {"reason", request["input"]["reason"]},
                {"expires_in_seconds", 45}};
  }
  if (op != "execute") return fail(kInvalidOp);

  const json& ticket = member_or_null(request, "ticket");
  if (!ticket.is_string()) return fail("Voorstel ontbreekt");
  VELTRA_ASSIGN(auto redeemed,
                ruvo_actions.confirmations.consume(ticket.get_ref<const std::string&>(), context));
  VELTRA_ASSIGN(const ruvo_actions::Proposal now, ruvo_proposal(member_name, redeemed.b));
  if (now.fence != redeemed.a) {
    return fail("Mixer, gebruiker, nummer of stand veranderd. Niets uitgevoerd; vraag een nieuw voorstel");
  }
  const json& input = redeemed.b["input"];
  const json& value = input["value"];
  if (!value.is_number()) return fail("Waarde ontbreekt");
  const json& channel = input["channel"];
  const auto kind = ruvo_actions::kind_named(input["kind"].get_ref<const std::string&>());
  if (!kind) return fail("Ongeldige mixparameter");

  json written;
  switch (*kind) {
    case Kind::kSendLevel: {
      VELTRA_ASSIGN(written, change_selected(member_name, {{"channel", channel}, {"patch", {{"level_db", value}}}}, true));
      break;
    }
    case Kind::kPan: {
      VELTRA_ASSIGN(written, change_selected(member_name, {{"channel", channel}, {"patch", {{"pan", value}}}}, true));
      break;
    }
    case Kind::kChannelOn: {
      const bool on = value.get<double>() == 1.0;
      VELTRA_ASSIGN(written, change_selected(member_name, {{"channel", channel}, {"patch", {{"on", on}}}}, true));
      break;
    }
    case Kind::kMyVolume: {
      VELTRA_ASSIGN(written, master(member_name, {{"db", value}}));
      break;
    }
    case Kind::kFxLevel: {
      VELTRA_ASSIGN(written, fx_change_selected(member_name, {{"fx", channel}, {"patch", {{"level_db", value}}}}, true));
      break;
    }
  }
  const bool live = x32 != nullptr;
  return json{{"content", "Uitgevoerd voor " + member_name + "; alleen de persoonlijke in-earmix. Niets herhaald."},
              {"verified", live},
              {"route_result", std::move(written)},
              {"source", live ? "live_x32" : "owned_fixture"}};
}

}  // namespace korvala_core
