// "ruvo/native": the technical assistant API of a Beheer device. Every write goes prepare ->
// card -> execute once; every action is journalled before it starts, and an uncertain outcome
// blocks further technical actions until a fresh reading has marked it.
#include <korvala_core/ruvo_admin/native.hpp>

#include <korvala_core/iem/manager.hpp>
#include <korvala_core/mix.hpp>
#include <korvala_core/recorder/link.hpp>
#include <korvala_core/ruvo_admin/admin.hpp>
#include <korvala_core/ruvo_admin/helpers.hpp>
#include <korvala_core/ruvo_admin/journal.hpp>

#include "ruvo_admin/shared.hpp"

namespace korvala_core::ruvo_admin {

using nlohmann::json;
using veltra_support::fail;
using veltra_support::Result;
using veltra_support::Status;

namespace {

using Op = NativeRequest::Op;

bool has_state(const json& row, std::string_view state) {
  const json& value = member_of(row, "state");
  return value.is_string() && value.get_ref<const std::string&>() == state;
}

// Reads the mix of every roster member before touching the journal, so one failed read leaves all
// blocks in place. With a mixer attached, blocking rows then become uncertain_observed, which lets
// prepare_op continue. Without a mixer the answer is labelled as cache and releases nothing.
Result<json> mixes_overview(const Parts& p) {
  json mixes = json::array();
  for (const auto& name : kRoster) {
    const std::string member(name);
    VELTRA_TRY(p.host.sync_read(member));
    const Mix& mix = p.data.mixes.at(member);
    json channels = json::object();
    for (const auto& [channel, send] : mix.sends) channels[channel] = as_json(send);
    mixes.push_back(json{{"member", member}, {"master_db", mix.master_db}, {"channels", std::move(channels)}});
  }
  if (p.host.mixer()) {
    VELTRA_ASSIGN(Rows rows, ruvo_log_rows(journal_of(p)));
    for (json& row : rows) {
      // A mixer reading says nothing about the recorder, so recorder rows are left for
      // recorder_overview or result_op.
      if (member_of(row, "tool") != "recorder_control" && blocking_row(row)) row["state"] = "uncertain_observed";
    }
    VELTRA_TRY(ruvo_log_save(journal_of(p), std::move(rows)));
  }
  return json{{"source", p.host.mixer() ? "live_x32" : "app_cache"}, {"mixes", std::move(mixes)}};
}

// Settles recorder_control rows only, and only while the recorder is connected: a sent row takes
// the state the recorder confirms for its stored command, and an uncertain one becomes
// uncertain_observed. A row still in state running is left alone.
Result<json> recorder_overview(const Parts& p) {
  const json state = p.recorder.state();
  if (member_of(state, "connected") == true) {
    VELTRA_ASSIGN(Rows rows, ruvo_log_rows(journal_of(p)));
    for (json& row : rows) {
      if (member_of(row, "tool") != "recorder_control") continue;
      if (has_state(row, "sent")) {
        const json confirmation = p.recorder.confirmation(member_of(member_of(row, "result"), "command"));
        row["state"] = member_of(confirmation, "state");
        // The link's answer is stored masked like every other value of the journal.
        if (!row.contains("result") || !row["result"].is_object()) row["result"] = json::object();
        row["result"]["status"] = scrub(confirmation);
      } else if (has_state(row, "uncertain")) {
        row["state"] = "uncertain_observed";
      }
    }
    VELTRA_TRY(ruvo_log_save(journal_of(p), std::move(rows)));
  }
  return scrub(state);
}

// Passes on the members named below and leaves the rest of each item out. An answer without an
// items array gives an empty scenes list.
Result<json> scenes_overview(const Parts& p) {
  VELTRA_ASSIGN(const json list, p.host.scene_backup_api("scene/list", json::object()));
  json scenes = json::array();
  const json& items = member_of(list, "items");
  if (items.is_array()) {
    for (const json& item : items) {
      scenes.push_back(json{{"id", member_of(item, "id")},
                            {"name", member_of(item, "name")},
                            {"date", member_of(item, "created_at")},
                            {"protected", member_of(item, "protected")},
                            {"model", member_of(item, "model")}});
    }
  }
  return json{{"scenes", std::move(scenes)}};
}

Result<json> read_op(const Parts& p, const NativeRequest& request) {
  if (request.tool == "read_admin_overview") {
    VELTRA_TRY(fields(request.input, {"area"}));
    const json& area = request.input["area"];
    if (area == "mixen") return mixes_overview(p);
    if (area == "recorder") return recorder_overview(p);
    if (area == "scenes") return scenes_overview(p);
    return fail("Dit overzicht is hier niet aangesloten");
  }
  if (request.tool == "read_log") {
    VELTRA_ASSIGN(const std::size_t lines, read_log_lines(request.input));
    VELTRA_ASSIGN(const Rows rows, ruvo_log_rows(journal_of(p)));
    json entries = json::array();
    // Walks backwards because new rows are appended, so the newest comes first: with 80 rows and
    // 50 lines it answers rows 80 down to 31. Each row is scrubbed again as it leaves, whatever
    // the file holds.
    for (auto row = rows.rbegin(); row != rows.rend() && entries.size() < lines; ++row) entries.push_back(scrub(*row));
    return json{{"entries", std::move(entries)}};
  }
  return fail("Deze Beheer-leesfunctie is niet aangesloten");
}

// Ends the row and answers `error`, or the journal's own error when ending failed.
Result<json> end_failed(const Parts& p, const std::string& id, std::string_view state, json result,
                        const std::string& error) {
  VELTRA_TRY(ruvo_log_end(journal_of(p), id, state, result));
  return fail(error);
}

// Runs the two actions that need no card. Any other tool, and iem_listen with an action other than
// stop, is refused before the journal is touched. Both actions keep the same order: check the
// input, ruvo_log_begin, act, ruvo_log_end.
Result<json> small_op(const Parts& p, const std::string& requester, const NativeRequest& request) {
  if (request.tool != "iem_listen" && request.tool != "switch_user") return fail("Deze actie vraagt een bevestigingskaart");
  const json& input = request.input;
  if (request.tool == "iem_listen") {
    if (member_of(input, "action") != "stop") return fail("Deze actie vraagt een bevestigingskaart");
    VELTRA_TRY(fields(input, {"action", "member", "reason"}));
    if (input["member"] != "" || !text_ok(input["reason"], 300)) return fail("Ongeldige stopopdracht");
    const auto owner = p.host.device_owner();
    if (!owner) return fail("Kies je vaste naam");
    const json before = p.iem.session ? json(p.iem.session->id) : json(nullptr);
    VELTRA_ASSIGN(const std::string id, ruvo_log_begin(journal_of(p), "iem_listen", input, before));
    auto stopped = p.host.iem_api(*owner, "iem/stop", json{{"confirm", true}});
    // After a failed stop it is unknown what is being heard, so the row becomes uncertain and
    // blocks prepare_op. A failed switch further down ends as rejected, which does not block.
    if (!stopped.ok()) return end_failed(p, id, "uncertain", json{{"error", stopped.error()}}, stopped.error());
    p.host.set_user(*owner);
    VELTRA_TRY(ruvo_log_end(journal_of(p), id, "verified", *stopped));
    return json{{"content", "Je eigen IEM-mix is terug."}, {"result", *stopped}};
  }
  VELTRA_TRY(fields(input, {"profile", "reason"}));
  if (!text_ok(input["reason"], 300)) return fail("Reden ontbreekt");
  // Taken before the switch, since the undo offered in the answer needs the view that was active
  // until now.
  const json before{{"view", p.host.local_role().value_or(requester)}};
  VELTRA_ASSIGN(const std::string id, ruvo_log_begin(journal_of(p), "switch_user", input, before));
  auto switched = p.host.switch_user(requester, json{{"role", input["profile"]}});
  if (!switched.ok()) return end_failed(p, id, "rejected", json{{"error", switched.error()}}, switched.error());
  // Only the chosen view goes into the journal, because the switch's own answer carries a session
  // token.
  VELTRA_TRY(ruvo_log_end(journal_of(p), id, "verified", json{{"view", input["profile"]}}));
  // The switch's own answer {token, role, state}: a changed view replaces the session token, and
  // the page can only go on with the new one.
  return json{{"content", "Mixweergave gewisseld; open kaarten zijn vervallen."},
              {"switch", *switched},
              {"undo", {{"name", "switch_user"},
                        {"input", {{"profile", before["view"]}, {"reason", "Terug naar vorige weergave"}}}}}};
}

// Settles one recorder command. The row must still be in state sent, so once that has changed the
// same id is refused and the caller is pointed to the ordinary status.
Result<json> result_op(const Parts& p, const NativeRequest& request) {
  VELTRA_ASSIGN(const Rows rows, ruvo_log_rows(journal_of(p)));
  const json* found = nullptr;
  for (const json& row : rows) {
    if (member_of(row, "id") == request.id && member_of(row, "tool") == "recorder_control") {
      found = &row;
      break;
    }
  }
  if (found == nullptr) return fail("Quenmar-opdracht niet gevonden");
  if (!has_state(*found, "sent")) return fail("Quenmar-uitkomst is al gelezen; lees de gewone status");
  const json confirmation = p.recorder.confirmation(member_of(member_of(*found, "result"), "command"));
  const json& state = member_of(confirmation, "state");
  // An answer without a text state is stored as uncertain, so the row keeps blocking until
  // recorder_overview marks it.
  VELTRA_TRY(ruvo_log_end(journal_of(p), request.id, state.is_string() ? state.get<std::string>() : "uncertain",
                          confirmation));
  return confirmation;
}

Result<json> prepare_op(const Parts& p, const std::string& key, const json& body, const NativeRequest& request) {
  // reconnect skips the check because it is one of the ways out that the refusal itself names.
  if (request.tool != "reconnect") {
    VELTRA_ASSIGN(const Rows rows, ruvo_log_rows(journal_of(p)));
    for (const json& row : rows) {
      if (blocking_row(row)) {
        return fail(
            "Eerdere Ruvo-uitkomst is onzeker. Lees eerst de actuele mixerstand of verbind opnieuw; niets herhaald.");
      }
    }
  }
  VELTRA_ASSIGN(json draft, ruvo_admin_draft(p, request.tool, request.input));
  json card{{"title", draft["title"]}, {"lines", draft["lines"]}, {"warnings", draft["warnings"]},
            {"expires_in_seconds", 45}};
  // The fence is not put on the card: it is stored with the ticket and compared with a new draft
  // in execute_op. The full request is stored too, since an execute call brings nothing but the
  // ticket.
  card["ticket"] = p.actions.confirmations.prepare(key, draft["fence"], json{{"request", body}, {"draft", draft}});
  return card;
}

// The undo snapshot takes the place of the fence, and the stored undo_id is what makes execute_op
// take its undo branch.
Result<json> prepare_undo_op(const Parts& p, const std::string& key, const NativeRequest& request) {
  VELTRA_ASSIGN(json snapshot, ruvo_undo_snapshot(p, request.id));
  const std::string ticket = p.actions.confirmations.prepare(key, std::move(snapshot), json{{"undo_id", request.id}});
  return json{{"ticket", ticket},
              {"title", "Gericht terugzetten"},
              {"lines", {"Alleen de gewijzigde parameters die nog op Ruvos laatste stand staan."}},
              {"warnings", {"Extern gewijzigde standen blijven behouden.", "Eenmalig; geen automatische herhaling."}},
              {"expires_in_seconds", 45}};
}

// Redeems the ticket, then works out the draft or undo snapshot again and compares it with the
// stored one. A difference since the card was prepared stops the action before it is journalled or
// carried out.
Result<json> execute_op(const Parts& p, const std::string& key, const NativeRequest& request) {
  VELTRA_ASSIGN(const auto redeemed, p.actions.confirmations.consume(request.ticket, key));
  const json& undo_id = member_of(redeemed.b, "undo_id");
  if (undo_id.is_string()) {
    VELTRA_ASSIGN(const json snapshot, ruvo_undo_snapshot(p, undo_id.get<std::string>()));
    if (snapshot != redeemed.a) return fail("Er is intussen iets veranderd. Er is niets uitgevoerd.");
    return ruvo_admin_undo(p, undo_id.get<std::string>());
  }
  const json& stored = member_of(redeemed.b, "request");
  const json& tool_member = member_of(stored, "tool");
  if (!tool_member.is_string()) return fail("Tool ontbreekt");
  const std::string tool = tool_member;
  const json& input = member_of(stored, "input");
  VELTRA_ASSIGN(const json draft, ruvo_admin_draft(p, tool, input));
  if (draft["fence"] != redeemed.a) return fail("Er is intussen iets veranderd. Er is niets uitgevoerd.");
  // The journal records the draft that was stored with the card, while the execution below uses
  // the new one.
  VELTRA_ASSIGN(const std::string id, ruvo_log_begin(journal_of(p), tool, input, member_of(redeemed.b, "draft")));
  auto done = ruvo_admin_execute(p, tool, input, draft, id);
  if (done.ok()) {
    // sent is a blocking state: a recorder command stays open until result_op or recorder_overview
    // has asked for its confirmation. search_started and verified do not block.
    const char* state = tool == "recorder_control" ? "sent" : (tool == "set_config_value" ? "search_started" : "verified");
    VELTRA_TRY(ruvo_log_end(journal_of(p), id, state, *done));
    return done;
  }
  // ruvo_admin_execute was given the id, so the row may hold a result by now. ruvo_log_end
  // replaces the result whole, which is why it is read back first and the error added to it.
  VELTRA_ASSIGN(const Rows rows, ruvo_log_rows(journal_of(p)));
  json result = json::object();
  for (const json& row : rows) {
    if (member_of(row, "id") == id) {
      if (member_of(row, "result").is_object()) result = row["result"];
      break;
    }
  }
  result["error"] = done.error();
  return end_failed(p, id, "uncertain", std::move(result), done.error());
}

}  // namespace

// Worked out anew for each call. A ticket is stored with the key of the prepare call and consumed
// with that of the execute call, so a different owner or connection in between gives a different
// key.
std::string native_caller_key(const Parts& p) {
  return "native:" + p.data.device_id + ":" + p.host.device_owner().value_or("") + ":" + p.host.connection_id();
}

Result<json> ruvo_native_api(const Parts& p, const std::string& requester, const json& body) {
  // The guard runs before the request is parsed, so when it fails no operation runs, reads
  // included.
  VELTRA_TRY(ruvo_admin_guard(p));
  VELTRA_ASSIGN(const NativeRequest request, read_native_request(body));
  const std::string key = native_caller_key(p);
  switch (request.op) {
    case Op::kRead:
      return read_op(p, request);
    case Op::kSmall:
      return small_op(p, requester, request);
    case Op::kResult:
      return result_op(p, request);
    case Op::kPrepare:
      return prepare_op(p, key, body, request);
    case Op::kPrepareUndo:
      return prepare_undo_op(p, key, request);
    case Op::kExecute:
      return execute_op(p, key, request);
  }
  return fail("Onbekende technische Ruvo-opdracht");
}

}  // namespace korvala_core::ruvo_admin
