// The technical guard, the admin context, the parameter reading and the drafts. A draft writes
// nothing to the mixer; its fence is what the card stays bound to until execution.
#include <korvala_core/ruvo_admin/admin.hpp>

#include <algorithm>
#include <cmath>
#include <set>

#include <korvala_core/fx/runtime.hpp>
#include <korvala_core/iem/manager.hpp>
#include <korvala_core/mix.hpp>
#include <korvala_core/osc/x32.hpp>
#include <korvala_core/recorder/link.hpp>
#include <korvala_core/ruvo_admin/helpers.hpp>
#include <korvala_core/ruvo_admin/journal.hpp>
#include <korvala_core/scenes/backup.hpp>
#include <korvala_core/scenes/catalog.hpp>
#include <veltra_support/record.hpp>

#include "ruvo_admin/shared.hpp"

namespace korvala_core::ruvo_admin {

using nlohmann::json;
using veltra_support::fail;
using veltra_support::Result;
using veltra_support::Status;

namespace {

constexpr const char* kOnce = "Eenmalig na Uitvoeren. Geen automatische herhaling.";
constexpr const char* kWholeBand = "Dit geldt voor de hele band. Opnieuw verbinden sluit openstaande kaarten en meeluisteren.";
constexpr const char* kReconnectLine = "Alleen de bestaande geverifieerde verbinding; geen mixerinstellingen schrijven.";

// A state without the field, or with something other than a boolean in it, counts as not
// recording.
bool recording(const Parts& p) {
  const json state = p.recorder.state();
  const auto it = state.find("recording");
  return it != state.end() && it->is_boolean() && it->get<bool>();
}

// The shape shared by all drafts. The recorder and mix drafts add their own keys afterwards,
// outside the fence, for use at execution.
json draft_of(json fence, std::string title, json lines, json warnings) {
  return json{{"fence", std::move(fence)}, {"title", std::move(title)}, {"lines", std::move(lines)},
              {"warnings", std::move(warnings)}};
}

// Goes by the JSON type and not by the value: 17 passes, 17.0 is a float and does not.
bool whole_number(const json& value) { return value.is_number_integer() || value.is_number_unsigned(); }

// Turns a JSON integer into a signed number without checking the channel range; negative values
// come through, so callers must test the range themselves.
Result<std::int64_t> channel_of(const json& value, const char* missing) {
  // Unsigned has to be tested first, because the library also reports unsigned values as integers.
  // The limit keeps a huge value from turning negative in the cast: 18446744073709551615 would
  // become -1.
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > 1'000'000) return fail(missing);
    return static_cast<std::int64_t>(n);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return fail(missing);
}

// 1 linked, 0 not; any other reading cannot be trusted.
Result<bool> linked(const Parts& p, std::int64_t channel) {
  // The odd channel names the pair: 17 and 18 both give a = 17 and so the path ending in 17-18.
  // The caller must have made sure that there is a mixer.
  const std::int64_t a = channel % 2 == 1 ? channel : channel - 1;
  auto value = p.host.mixer()->scalar("/config/chlink/" + std::to_string(a) + "-" + std::to_string(a + 1));
  if (!value.ok()) return fail(value.error().message);
  if (*value == 1.0) return true;
  if (*value == 0.0) return false;
  return fail("Stereokoppeling niet bevestigd");
}

// The highest earlier level known for one parameter: the reading, the member's quick profiles
// and the confirmed or undone mix changes in the journal.
Result<double> highest_known(const Parts& p, const std::string& member, const json& norm, const json& before) {
  const auto number_or = [](const json& value, std::optional<double> fallback) -> std::optional<double> {
    if (value.is_number()) return value.get<double>();
    return fallback;
  };
  // Starts from the present reading, or from -90 when that holds no number, so that there is
  // always something to compare with.
  double highest = number_or(member_of(before, "value"), -90.0).value();
  const std::string kind = norm["kind"];
  const json& channel = norm["channel"];
  // Looks through the profiles of every song, not just the current one: a level the member once
  // saved elsewhere also counts as known.
  for (const auto& [song, members] : p.data.profiles) {
    const auto found = members.find(member);
    if (found == members.end()) continue;
    for (const auto& [slot, mix] : found->second) {
      // Only the volume and send levels are taken from profiles. For fx_level the result rests on
      // the reading and the journal.
      if (kind == "my_volume") highest = std::max(highest, mix.master_db);
      if (kind == "send_level" && whole_number(channel)) {
        // The sends are keyed by the channel number as text; dumping the integer 17 gives exactly
        // "17".
        const auto send = mix.sends.find(channel.dump());
        if (send != mix.sends.end()) highest = std::max(highest, send->second.level_db);
      }
    }
  }
  // An unreadable journal fails the whole draft instead of giving a maximum based on half the
  // sources.
  VELTRA_ASSIGN(const Rows rows, ruvo_log_rows(journal_of(p)));
  for (const json& row : rows) {
    const json& state = member_of(row, "state");
    // Rows that are still running or ended uncertain do not count, since their values were not
    // confirmed.
    if (state != "verified" && state != "undone") continue;
    const json& drafted = member_of(row, "before");
    if (member_of(drafted, "member") != member) continue;
    // The member and rows searched here have the layout that draft_mix puts in its draft: each
    // item holds the normalized input and the reading from before the change.
    const json& items = member_of(drafted, "rows");
    if (!items.is_array()) continue;
    for (const json& item : items) {
      const json& input = member_of(item, "input");
      // Channels are compared as stored. draft_mix reduces a linked pair to its odd channel before
      // it fills its rows, so a change asked for on 18 is found under 17 if the pair was linked
      // then.
      if (member_of(input, "kind") != norm["kind"] || member_of(input, "channel") != channel) continue;
      // Both ends of an earlier change count. A change from -5 to -12 makes -5 known, even though
      // the level went down.
      if (auto v = number_or(member_of(input, "value"), std::nullopt)) highest = std::max(highest, *v);
      if (auto v = number_or(member_of(member_of(item, "before"), "value"), std::nullopt)) {
        highest = std::max(highest, *v);
      }
    }
  }
  return highest;
}

Result<json> draft_reconnect(const Parts& p, const json& input, json context, json warnings) {
  // The field check comes before the lookups: on a const object the library does not handle an
  // absent key in square brackets.
  VELTRA_TRY(fields(input, {"target"}));
  if (input["target"] != "mixer") return fail("Zoek band/cloud direct via Tavendro");
  if (recording(p)) return fail("Wacht tot de opname klaar is");
  // Needs no live connection, only the mixer that ruvo_admin_guard remembered at an earlier check.
  // This is what makes reconnecting possible after the connection is gone.
  if (!p.actions.mixer) return fail("Er is geen eerder gecontroleerde mixer om opnieuw te verbinden");
  warnings.push_back(kWholeBand);
  // The context alone is the fence here; there is no further subject that could change between
  // card and execution.
  return draft_of(std::move(context), "Dezelfde mixer opnieuw verbinden", json::array({kReconnectLine}),
                  std::move(warnings));
}

Result<json> draft_config(const Parts& p, const json& input, json context, json warnings) {
  VELTRA_TRY(fields(input, {"app", "key", "current_value", "new_value", "reason"}));
  // Exactly one combination is accepted, the one that starts the search for the recorder. Every
  // other setting is refused, so this tool is no general way to change the configuration.
  if (input["app"] != "korvala" || input["key"] != "recorder.find" || input["current_value"] != "" ||
      input["new_value"] != "zoeken" || !text_ok(input["reason"], 300)) {
    return fail("Dit kan Ruvo niet; gebruik de instellingen in de app");
  }
  if (recording(p)) return fail("Wacht tot de opname klaar is");
  warnings.push_back(kWholeBand);
  return draft_of(std::move(context), "Opname-Mac opnieuw zoeken", json::array({kReconnectLine}),
                  std::move(warnings));
}

Result<json> draft_scene(const Parts& p, const json& input, json context, json warnings) {
  VELTRA_TRY(fields(input, {"action", "scene_id", "name", "reason"}));
  if (!text_ok(input["reason"], 300)) return fail("Reden ontbreekt");
  if (!p.host.mixer()) return fail("Verbind eerst de mixer");
  // The reply serves twice: a restore is checked against it, and its texts become part of the
  // fence, so another reply at execution gives another fence.
  auto info = p.host.mixer()->query_until("/info");
  if (!info.ok()) return fail(info.error().message);
  json subject;
  const json& action = input["action"];
  if (action == "backup") {
    if (!text_ok(input["name"], 65) || input["scene_id"] != "") {
      return fail("Kies een back-upnaam en laat scène-ID leeg");
    }
    subject = json{{"name", input["name"]}};
  } else if (action == "prepare_restore") {
    // Only preparing a restore is held back by a recording; a backup may be drafted while one
    // runs.
    if (recording(p)) return fail("Stop eerst de opname");
    if (!input["scene_id"].is_string()) return fail("Kies een opgeslagen scène");
    VELTRA_ASSIGN(const scenes::Entry entry, p.scenes.get(input["scene_id"].get<std::string>()));
    // The backup must be valid and fit the connected mixer before a card appears. Both checks
    // happen while drafting; nothing is restored here.
    VELTRA_TRY(entry.backup.validate());
    VELTRA_TRY(scenes::Backup::restore_target(entry.backup, *info));
    // With the hash in the fence, a backup whose content changed under the same ID no longer
    // matches the card.
    subject = json{{"id", input["scene_id"]}, {"name", entry.backup.name}, {"sha256", entry.backup.sha256}};
  } else {
    return fail("Ruvo maakt een back-up of zet alleen het herstelscherm klaar; hij herstelt nooit zelf");
  }
  warnings.push_back(
      "Dit geldt voor de hele band. Scèneherstel vraagt daarna jouw afzonderlijke bevestiging in het herstelscherm.");
  json texts = json::array();
  for (const osc::Arg& arg : *info) texts.push_back(arg.text());
  const std::string title = action == "backup" ? "Beschermde scèneback-up maken" : "Scèneherstel klaarzetten";
  // The name is copied before subject is moved into the fence on the next line; the other way
  // round the card would lose it.
  json lines = json::array({subject["name"]});
  return draft_of(json::array({std::move(context), std::move(texts), std::move(subject)}), title, std::move(lines),
                  std::move(warnings));
}

Result<json> draft_recorder(const Parts& p, const json& input, json context, json warnings) {
  VELTRA_TRY(fields(input, {"action", "reason"}));
  if (!text_ok(input["reason"], 300)) return fail("Reden ontbreekt");
  const json st = p.recorder.state();
  const json& action = input["action"];
  // Any action other than start or stop leaves flag null. The test below must look at that first,
  // because member_of needs a real key.
  const char* flag = action == "start" ? "can_start" : (action == "stop" ? "can_stop" : nullptr);
  // Only a literal JSON true opens the way; an absent flag or the text "true" is refused.
  if (flag == nullptr || member_of(st, flag) != true) {
    return fail("Quenmar is niet gereed voor deze actie; lees de status opnieuw");
  }
  warnings.push_back("Dit geldt voor de hele band.");
  json fence = json::array({std::move(context)});
  // The readiness flags are in the fence along with the context, so a recorder that starts, stops,
  // becomes busy or turns uncertain after the card was made changes the fence.
  for (const char* name : {"context", "recording", "can_start", "can_stop", "busy", "uncertain"}) {
    fence.push_back(member_of(st, name));
  }
  json draft = draft_of(std::move(fence), action == "start" ? "Quenmar starten" : "Quenmar stoppen",
                        json::array({p.data.song}), std::move(warnings));
  // Also kept outside the fence, because execution sends this value along with the command.
  draft["recorder_context"] = member_of(st, "context");
  return draft;
}

// The listener is the owner of this device and the member in the input is the one listened to.
// Stopping is refused here, since it needs no card.
Result<json> draft_listen(const Parts& p, const json& input, json context, json warnings) {
  VELTRA_TRY(fields(input, {"action", "member", "reason"}));
  if (input["action"] != "start" || !text_ok(input["reason"], 300)) {
    return fail("Start vraagt een kaart; stoppen kan direct");
  }
  const auto owner = p.host.device_owner();
  if (!owner) return fail("Kies je vaste bandlidnaam");
  if (!input["member"].is_string()) return fail("Kies wie je wilt horen");
  if (!p.host.mixer()) return fail("Verbind eerst de mixer");
  const std::string target = input["member"];
  VELTRA_ASSIGN(json plan, p.iem.prepare(*p.host.mixer(), *owner, target));
  // The rest of the plan is compared through the fence. An ID that differs from one preparation to
  // the next would make two otherwise equal plans unequal.
  if (plan.is_object()) plan.erase("id");
  return draft_of(json::array({std::move(context), std::move(plan)}), "Meeluisteren met " + target,
                  json::array({"Je eigen in-ears horen tijdelijk de mix van " + target}), std::move(warnings));
}

// Normalizes each change, drops repeats, has the member tools judge it and reads the present
// value. One bad change fails the whole draft, so a card never shows only part of what was asked.
Result<json> draft_mix(const Parts& p, const json& input, json context, json warnings) {
  VELTRA_TRY(fields(input, {"member", "changes", "reason"}));
  if (!text_ok(input["reason"], 300)) return fail("Reden ontbreekt");
  if (!input["member"].is_string() || !is_member(input["member"].get_ref<const std::string&>())) {
    return fail("Kies een bandlid uit Korvala");
  }
  const std::string member = input["member"];
  // Becomes part of the fence, so another output for this member gives another fence. It stays
  // null without a mixer.
  json own = nullptr;
  if (p.host.mixer()) {
    VELTRA_ASSIGN(own, p.iem.own_output(*p.host.mixer(), member));
  }
  const json& changes = input["changes"];
  if (!changes.is_array() || changes.empty() || changes.size() > 8) return fail("Kies 1 tot 8 mixwijzigingen");

  json lines = json::array();
  json rows = json::array();
  std::map<std::string, json> seen;  // key -> value
  for (const json& change : changes) {
    VELTRA_TRY(fields(change, {"kind", "channel", "value"}));
    // The working copy gets the shared reason, as the member tools expect one with each single
    // change. The lookups of kind and value below still use the original.
    json norm = change;
    norm["reason"] = input["reason"];
    const json& kind = change["kind"];
    // Pan is left on the channel asked for: the two sides of a linked pair keep their own pan,
    // while level and on/off are treated as one parameter.
    if (kind == "send_level" || kind == "channel_on") {
      const json& channel = change["channel"];
      if (!whole_number(channel)) return fail("Kies kanaal 17 tot 32");
      VELTRA_ASSIGN(const std::int64_t number, channel_of(channel, "Kies kanaal 17 tot 32"));
      if (number < 17 || number > 32) return fail("Kies kanaal 17 tot 32");
      if (p.host.mixer()) {
        VELTRA_ASSIGN(const bool pair, linked(p, number));
        // A linked 18 becomes 17, so that both sides lead to the same key, the same journal
        // channel and a single write.
        if (pair) norm["channel"] = number % 2 == 1 ? number : number - 1;
      }
    }
    // Built from the normalized channel; with the original one, 17 and 18 of a linked pair would
    // slip past as two separate changes.
    const std::string key = kind.dump() + ":" + norm["channel"].dump();
    if (const auto met = seen.find(key); met != seen.end()) {
      // With 17 and 18 linked, -6 for both leaves one row, while -6 and -8 are refused because one
      // parameter cannot take both. Two equal changes on the same channel are merged as well.
      if (met->second == change["value"]) continue;
      return fail("Gekoppelde parameter heeft twee verschillende waarden");
    }
    seen.emplace(key, change["value"]);

    // The same judgement a member's own change gets. Its lines and warnings go on the card; its
    // fence is not used, because the rows below hold the readings.
    VELTRA_ASSIGN(const ruvo_actions::Proposal proposal,
                  ruvo_actions::propose(p.member_tools(), member,
                                        json{{"tool", "propose_my_mix_change"}, {"input", norm}}));
    // Ends up in rows and through them in the fence, so a level that someone moves after the card
    // was made shows up as a difference.
    VELTRA_ASSIGN(json before, ruvo_param(p, member, norm));
    if (kind == "my_volume" || kind == "send_level" || kind == "fx_level") {
      VELTRA_ASSIGN(const double highest, highest_known(p, member, norm, before));
      // A value that is not a number is compared as -90, the same floor that highest_known falls
      // back on.
      const double wanted = norm["value"].is_number() ? norm["value"].get<double>() : -90.0;
      // A warning, not a refusal. The margin absorbs rounding: with -10 as the highest known,
      // -9.995 stays silent and -9.9 warns.
      if (wanted > highest + 0.01) {
        warnings.push_back("Hoger dan de hoogste bekende eerdere stand voor " + member +
                           "; controleer het IEM-volume");
      }
    }
    for (const std::string& line : proposal.lines) lines.push_back(line);
    for (const std::string& warning : proposal.warnings) warnings.push_back(warning);
    rows.push_back(json{{"input", norm}, {"before", std::move(before)}});
  }
  // The fence takes a copy of rows, which execution needs again as a separate key; the move below
  // may therefore only follow after this.
  json draft = draft_of(json::array({std::move(context), own, rows}), "Mix van " + member, std::move(lines),
                        std::move(warnings));
  draft["rows"] = std::move(rows);
  draft["member"] = member;
  return draft;
}

}  // namespace

// Besides refusing, this remembers the mixer: each successful pass with a connection renews the
// address, port and identity that a later reconnect must find again.
Status ruvo_admin_guard(const Parts& p) {
  if (!p.host.explicit_beheer()) return fail("Deze actie is alleen voor Beheer op een beheertoestel");
  if (p.host.paused()) return fail("Open Korvala opnieuw; de app is gepauzeerd");
  if (p.host.soundcheck_fenced()) return fail("Soundcheck bezig: Ruvo leest of bedient de mixer nu niet");
  if (p.host.mixer()) {
    // Comes before the mixer is remembered, so one that fails this check does not replace the
    // earlier verified one.
    if (auto stage = p.host.mixer()->require_stage(); !stage.ok()) return fail(stage.error().message);
    const osc::Endpoint mixer = p.host.mixer()->mixer();
    p.actions.mixer = ruvo_actions::Mixer{mixer.ip.text(), mixer.port, p.host.mixer()->identity()};
  }
  return {};
}

// The part of the state that the drafts share in their fences. Every key is present, with null for
// what is absent, so a lock, session or endpoint that appears or disappears makes two contexts
// differ.
json ruvo_admin_context(const Parts& p) {
  const auto optional_text = [](const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); };
  json endpoint = nullptr;
  if (p.host.mixer()) endpoint = iem::endpoint_of(*p.host.mixer());
  return json{{"owner", optional_text(p.host.device_owner())},
              {"beheer", p.host.explicit_beheer()},
              {"view", optional_text(p.host.local_role())},
              {"epoch", p.host.connection_id()},
              {"host", optional_text(p.host.mixer_host())},
              {"endpoint", std::move(endpoint)},
              {"song", p.data.song},
              {"iem", p.iem.session ? json(p.iem.session->id) : json(nullptr)},
              {"lock", p.data.band_lock ? as_json(*p.data.band_lock) : json(nullptr)},
              {"duck", p.data.duck ? as_json(*p.data.duck) : json(nullptr)}};
}

// Reads one parameter as a number in value, for comparing, and as the underlying readings in
// observed. Used for the draft and again for the read-back after a write, so both follow the same
// rules.
Result<json> ruvo_param(const Parts& p, const std::string& member, const json& parameter) {
  if (!is_member(member)) return fail("Onbekend bandlid");
  VELTRA_TRY(p.host.guard());
  // Has to precede the lookup in mixes below, which would otherwise give the levels from before
  // this read.
  VELTRA_TRY(p.host.sync_read(member));
  const json& kind = member_of(parameter, "kind");
  const json& channel = member_of(parameter, "channel");
  if (!kind.is_string()) return fail("Mixparameter ontbreekt");
  if (!whole_number(channel)) return fail("Kanaal ontbreekt");
  VELTRA_ASSIGN(const std::int64_t number, channel_of(channel, "Kanaal ontbreekt"));
  const Mix& mix = p.data.mixes.at(member);

  // The volume belongs to no channel, yet the parameter must carry channel 0; any other number
  // falls through to the refusal at the end.
  if (kind == "my_volume" && number == 0) return json{{"value", mix.master_db}, {"observed", mix.master_db}};
  if (kind == "fx_level" && (number == 1 || number == 2)) {
    VELTRA_TRY(p.host.read_fx(member));
    const auto sends = p.fx.sends.find(member);
    if (sends == p.fx.sends.end()) return fail("FX-teruglezing ontbreekt");
    // Each effect has a left and a right send next to each other: effect 1 uses positions 0 and 1,
    // effect 2 uses 2 and 3.
    const auto& left = sends->second[static_cast<std::size_t>(number - 1) * 2];
    const auto& right = sends->second[static_cast<std::size_t>(number - 1) * 2 + 1];
    // The louder side is the value, so a comparison with earlier levels does not go by the softer
    // one. Both sides remain visible in observed.
    return json{{"value", fx::louder(left.level_db, right.level_db)},
                {"observed", json::array({as_json(left), as_json(right)})}};
  }
  if ((kind == "pan" || kind == "send_level" || kind == "channel_on") && number >= 17 && number <= 32) {
    // Turns on and off into 1 and 0, so that switches go through the same numeric comparison as
    // levels.
    const auto send_value = [&](const Send& send) -> double {
      if (kind == "pan") return send.pan;
      if (kind == "send_level") return send.level_db;
      return send.on ? 1.0 : 0.0;
    };
    const auto send = mix.sends.find(std::to_string(number));
    if (send == mix.sends.end()) return fail("Kanaal niet in de IEM-mix");
    const double value = send_value(send->second);
    // Without a mixer the link cannot be read, and the value is returned as that of a single
    // channel.
    if (kind != "pan" && p.host.mixer()) {
      VELTRA_ASSIGN(const bool pair, linked(p, number));
      if (pair) {
        // The other half of the pair: 17 gives 18 and 18 gives 17.
        const std::int64_t partner = number % 2 == 1 ? number + 1 : number - 1;
        const auto other = mix.sends.find(std::to_string(partner));
        if (other == mix.sends.end()) return fail("Stereopartner ontbreekt");
        const double partner_value = send_value(other->second);
        // One number can stand for the pair only while both sides agree within the resolution of
        // this kind. If they differ, there is no single earlier value to show or go back to.
        if (!ruvo_near(kind.get<std::string>(), partner_value, value)) {
          return fail("Gekoppelde sends wijken af; geen voorstel");
        }
        return json{{"value", value}, {"observed", {{"linked", true}, {"values", {value, partner_value}}}}};
      }
    }
    return json{{"value", value}, {"observed", value}};
  }
  return fail("Mixparameter of kanaal niet toegestaan");
}

// The entrance for all technical drafts. The shared refusals come first, then the context is
// taken, and only after that does the tool read what it needs itself.
Result<json> ruvo_admin_draft(const Parts& p, const std::string& tool, const json& input) {
  VELTRA_TRY(ruvo_admin_guard(p));
  if (p.host.storage_blocked() || p.data.band_lock || p.data.duck) {
    return fail("Mixer alleen-lezen of gezamenlijke luisterstand actief; niets voorbereid");
  }
  // Reconnecting is exempt, because it is the way out of an uncertain connection.
  if (tool != "reconnect" && p.host.live_error()) {
    return fail("Mixerverbinding onzeker; lees de stand of verbind opnieuw");
  }
  // draft_mix and ruvo_param can also work without a mixer; this check makes sure that an admin
  // card rests on a live one.
  if ((tool == "iem_listen" || tool == "scene_action" || tool == "propose_mix_change") && !p.host.mixer()) {
    return fail("Verbind eerst de mixer voor een verse lezing");
  }
  json context = ruvo_admin_context(p);
  json warnings = json::array({kOnce});
  // Listening and reconnecting pass while a session is active or failed to load; the other tools
  // have to wait until it has stopped.
  if (tool != "iem_listen" && tool != "reconnect" && (p.iem.session || p.iem.load_error)) {
    return fail("Stop eerst IEM-meeluisteren");
  }
  if (tool == "reconnect") return draft_reconnect(p, input, std::move(context), std::move(warnings));
  if (tool == "set_config_value") return draft_config(p, input, std::move(context), std::move(warnings));
  if (tool == "scene_action") return draft_scene(p, input, std::move(context), std::move(warnings));
  if (tool == "recorder_control") return draft_recorder(p, input, std::move(context), std::move(warnings));
  if (tool == "iem_listen") return draft_listen(p, input, std::move(context), std::move(warnings));
  if (tool == "propose_mix_change") return draft_mix(p, input, std::move(context), std::move(warnings));
  return fail("Deze technische functie is niet aangesloten");
}

}  // namespace korvala_core::ruvo_admin
