// The member tools of the assistant: the common refusals, the three read tools, and the two
// steps of a change of the member's own mix (a card, then one execution with read-back).
#include <korvala_core/ruvo_actions/member_tools.hpp>

#include <korvala_core/api_values.hpp>
#include <korvala_core/data.hpp>
#include <korvala_core/iem/manager.hpp>
#include <korvala_core/ruvo_actions/input_depth.hpp>
#include <korvala_core/ruvo_read/read.hpp>

namespace korvala_core::ruvo_actions {

using nlohmann::json;
using veltra_support::fail;
using veltra_support::Result;

namespace {

constexpr const char* kNotKorvala = "Deze Ruvo-functie hoort niet bij Korvala";
constexpr const char* kInvalidOp = "Ongeldige Ruvo-opdracht";

// A missing input or an empty list does not pass: the value has to be an object with no keys, so
// read_my_mix without an input object ends in the general refusal.
bool is_empty_object(const json& value) { return value.is_object() && value.empty(); }

}  // namespace

// Binds the request to the fixed user of this device, so the request itself cannot choose whose
// mix is meant. Without an owner nothing reaches scoped.
Result<json> local(const Parts& parts, const std::string& context, const json& request) {
  const auto owner = parts.host.device_owner();
  if (!owner) return fail("Kies eerst je vaste Korvala-gebruiker");
  return scoped(parts, context, *owner, kMayWrite, !kBrowser, request);
}

// The refusals run from general to specific. The first group holds for reads and changes alike;
// reads then return before the write checks, so a read-only link or active listening does not stop
// them.
Result<json> scoped(const Parts& parts, const std::string& context, const std::string& member_name, bool may_write,
                    bool browser, const json& request) {
  Host& host = parts.host;
  const Data& data = parts.data;
  const iem::Manager& iem = parts.iem;
  if (host.soundcheck_fenced()) return fail("Soundcheck bezig: Ruvo leest of bedient de mixer nu niet");
  if (host.paused()) return fail("Korvala gepauzeerd; open de app opnieuw");
  if (!is_member(member_name)) return fail("Persoonlijke mix niet gekoppeld");
  // A card keeps its whole request; comparing and copying it recurses into every level.
  if (nesting_depth(request) > kMaxInputDepth) return fail(kTooDeep);
  const json& op = member_or_null(request, "op");
  if (!op.is_string()) return fail(kInvalidOp);

  if (op == "read") {
    const json& tool = member_or_null(request, "tool");
    const json& input = member_or_null(request, "input");
    if (tool == "read_my_mix" && is_empty_object(input)) {
      // The section and channel are set here rather than taken from the request, and the Beheer
      // view is off even on a Beheer device.
      return host.ruvo_read(member_name, !ruvo_read::kBeheerView, json{{"section", "mix"}, {"channel", 0}});
    }
    // The wider view needs both conditions: a browser request stays in the member view even when
    // the device has Beheer.
    if (tool == "read_mixer") return host.ruvo_read(member_name, !browser && host.explicit_beheer(), input);
    if (tool == "app_status" && is_empty_object(input)) {
      // Answers from what the app already holds, without asking the mixer for a reading; that is
      // why current is false even while connected is true.
      return json{{"app", "Korvala"},
                  {"member", member_name},
                  {"song", data.song},
                  {"connected", host.mixer_connected()},
                  {"source", "app_cache"},
                  {"current", false},
                  {"personal_controls", {"send_level", "pan", "channel_on", "my_volume", "fx_level"}},
                  {"iem_changes_via_ruvo", false}};
    }
    return fail(kNotKorvala);
  }

  // These checks cover prepare as well as execute. Because they precede the redeeming of the
  // ticket, a listening session started after the card was made refuses the execution with the
  // ticket still unredeemed.
  if (!may_write) return fail("Deze webkoppeling kan alleen uitlezen");
  if (iem.session || iem.load_error) return fail("Stop eerst meeluisteren; Ruvo wijzigt alleen je vaste eigen mix");
  VELTRA_TRY(host.editable_base());
  if (host.live_error()) return fail("Mixer alleen-lezen of verbinding onzeker");

  if (op == "prepare") {
    VELTRA_ASSIGN(Proposal proposal, propose(parts, member_name, request));
    // Stores the fence together with the complete request. Execution gets them back as redeemed.a
    // and redeemed.b, under the same context.
    const std::string ticket = parts.actions.confirmations.prepare(context, proposal.fence, request);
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
  VELTRA_ASSIGN(auto redeemed, parts.actions.confirmations.consume(ticket.get_ref<const std::string&>(), context));
  // Builds the proposal again from the present state and the stored request. What came along with
  // execute, apart from its ticket, has no influence on what is written.
  VELTRA_ASSIGN(const Proposal now, propose(parts, member_name, redeemed.b));
  if (now.fence != redeemed.a) {
    return fail("Mixer, gebruiker, nummer of stand veranderd. Niets uitgevoerd; vraag een nieuw voorstel");
  }
  const json& input = redeemed.b["input"];
  const json& value = input["value"];
  // A JSON true or false is not a number, so channel_on too needs its value as 1 or 0.
  if (!value.is_number()) return fail("Waarde ontbreekt");
  const json& channel = input["channel"];
  const auto kind = kind_named(input["kind"].get_ref<const std::string&>());
  if (!kind) return fail("Ongeldige mixparameter");

  json written;
  // One execution makes one write. The chosen branch passes the raw JSON value on, and a failed
  // host call leaves the function before a success answer is built.
  switch (*kind) {
    case Kind::kSendLevel: {
      VELTRA_ASSIGN(written,
                    host.change_selected(member_name, {{"channel", channel}, {"patch", {{"level_db", value}}}}));
      break;
    }
    case Kind::kPan: {
      VELTRA_ASSIGN(written, host.change_selected(member_name, {{"channel", channel}, {"patch", {{"pan", value}}}}));
      break;
    }
    case Kind::kChannelOn: {
      // Only exactly 1 switches on; 0 and every other number, such as 0.5, switch off.
      const bool on = value.get<double>() == 1.0;
      VELTRA_ASSIGN(written, host.change_selected(member_name, {{"channel", channel}, {"patch", {{"on", on}}}}));
      break;
    }
    case Kind::kMyVolume: {
      VELTRA_ASSIGN(written, host.master(member_name, {{"db", value}}));
      break;
    }
    case Kind::kFxLevel: {
      VELTRA_ASSIGN(written,
                    host.fx_change_selected(member_name, {{"fx", channel}, {"patch", {{"level_db", value}}}}));
      break;
    }
  }
  // Read after the write, once, so that verified and source in the answer describe the same
  // moment.
  const bool live = host.mixer_connected();
  return json{{"content", "Uitgevoerd voor " + member_name + "; alleen de persoonlijke in-earmix. Niets herhaald."},
              {"verified", live},
              {"route_result", std::move(written)},
              {"source", live ? "live_x32" : "owned_fixture"}};
}

}  // namespace korvala_core::ruvo_actions
