// The targeted undo of a journalled technical mix change: only parameters that still stand
// exactly where the assistant left them are set back, last first; the rest is reported.
#include <korvala_core/ruvo_admin/admin.hpp>

#include <korvala_core/iem/manager.hpp>
#include <korvala_core/mix.hpp>
#include <korvala_core/ruvo_admin/helpers.hpp>
#include <korvala_core/ruvo_admin/journal.hpp>

#include "ruvo_admin/shared.hpp"

namespace korvala_core::ruvo_admin {

using nlohmann::json;
using veltra_support::fail;
using veltra_support::Result;

namespace {

// Scans the journal rows in order and returns a copy of the first one that matches on id, tool and
// state together. A row with the right id but another state, such as "undoing" or "undone", is
// passed over, so it ends in the caller's `missing` text.
Result<json> undoable_row(const Parts& p, const std::string& id, const char* missing) {
  VELTRA_ASSIGN(const Rows rows, ruvo_log_rows(journal_of(p)));
  for (const json& row : rows) {
    if (member_of(row, "id") != id) continue;
    const json& state = member_of(row, "state");
    if (member_of(row, "tool") == "propose_mix_change" && (state == "verified" || state == "uncertain_observed")) {
      return row;
    }
  }
  return fail(missing);
}

// The string test must stay first: `get_ref` throws on another JSON type. `is_member` then keeps
// an unknown name from reaching the mixer calls.
Result<std::string> target_member(const json& row) {
  const json& member = member_of(member_of(row, "result"), "member");
  if (!member.is_string() || !is_member(member.get_ref<const std::string&>())) return fail("Doel ontbreekt");
  return member.get<std::string>();
}

// `contains` has to come before the index, because `[]` on a const object needs an existing key. A
// "pending" of null counts as none.
bool has_pending(const json& row) {
  const json& result = member_of(row, "result");
  return result.is_object() && result.contains("pending") && !result["pending"].is_null();
}

}  // namespace

// Gathers what the undo would work from and writes nothing to mixer or journal itself. The answer
// is a fixed array of four: context, own output (null without a mixer), the row, and one reading
// per change in the row's order. A single failed reading fails the whole snapshot.
Result<json> ruvo_undo_snapshot(const Parts& p, const std::string& id) {
  VELTRA_TRY(p.host.editable_base());
  if (p.host.storage_blocked() || p.host.live_error()) return fail("Mixer alleen-lezen of verbinding onzeker");
  VELTRA_ASSIGN(const json row, undoable_row(p, id, "Geen bevestigde parameters om terug te zetten"));
  VELTRA_ASSIGN(const json binding, ruvo_binding(journal_of(p)));
  if (binding != member_of(row, "binding")) return fail("Dit herstel hoort bij een andere mixer");
  VELTRA_ASSIGN(const std::string member, target_member(row));
  json own = nullptr;
  if (p.host.mixer()) {
    VELTRA_ASSIGN(own, p.iem.own_output(*p.host.mixer(), member));
  }
  const json& changes = member_of(member_of(row, "result"), "changes");
  if (!changes.is_array()) return fail("Herstelparameters ontbreken");
  json readings = json::array();
  for (const json& change : changes) {
    VELTRA_ASSIGN(json reading, ruvo_param(p, member, member_of(change, "input")));
    readings.push_back(std::move(reading));
  }
  return json::array({ruvo_admin_context(p), std::move(own), row, std::move(readings)});
}

Result<json> ruvo_admin_undo(const Parts& p, const std::string& id) {
  if (p.iem.session || p.iem.load_error) return fail("Stop eerst meeluisteren");
  VELTRA_ASSIGN(const json row, undoable_row(p, id, "Geen bevestigde mixwijziging om terug te zetten"));
  VELTRA_ASSIGN(const std::string member, target_member(row));
  VELTRA_ASSIGN(const json binding, ruvo_binding(journal_of(p)));
  if (binding != member_of(row, "binding")) return fail("Dit herstel hoort bij een andere mixer; niets teruggezet");
  if (!p.host.mixer()) return fail("Verbind eerst dezelfde mixer");
  const json& result = member_of(row, "result");
  // Logged before the first parameter is written: if this entry fails, the mixer has not been
  // touched.
  VELTRA_TRY(ruvo_log_end(journal_of(p), id, "undoing", result));
  const json& changes = member_of(result, "changes");
  if (!changes.is_array()) return fail("Herstelparameters ontbreken");

  std::size_t restored = 0;
  json preserved = json::array();
  // Backwards, so repeated changes of one parameter unwind. With 1 to 2 and then 2 to 3, the last
  // change finds 3 and sets 2, after which the first finds its own 2 and sets 1. Forwards, the
  // first change would find 3 and be kept as an external change.
  for (auto change = changes.rbegin(); change != changes.rend(); ++change) {
    const json& input = member_of(*change, "input");
    VELTRA_ASSIGN(const json now, ruvo_param(p, member, input));
    // An exact comparison, without the tolerance used for the read-back below. On a difference the
    // parameter is not written, only listed.
    if (member_of(now, "observed") != member_of(member_of(*change, "after"), "observed")) {
      preserved.push_back(input);
      continue;
    }
    // Copying the whole input keeps the address of the parameter; only the value becomes the
    // earlier one.
    json back = input;
    back["value"] = member_of(member_of(*change, "before"), "value");
    VELTRA_TRY(ruvo_apply_param(p, member, back));
    VELTRA_ASSIGN(const json read, ruvo_param(p, member, back));
    const std::string kind = member_of(input, "kind").is_string() ? input["kind"].get<std::string>() : "";
    const json& value = member_of(read, "value");
    const json& wanted = back["value"];
    // A value that is missing or no number counts as unconfirmed too. The loop stops there: if the
    // second of three changes fails, the third has been handled already and the first is never
    // reached.
    if (!value.is_number() || !wanted.is_number() || !ruvo_near(kind, value.get<double>(), wanted.get<double>())) {
      constexpr const char* kUnconfirmed = "Terugzetten niet bevestigd; niet herhaald";
      VELTRA_TRY(ruvo_log_end(journal_of(p), id, "uncertain", json{{"error", kUnconfirmed}}));
      return fail(kUnconfirmed);
    }
    ++restored;
  }
  const bool pending = has_pending(row);
  std::string content = std::to_string(restored) + " parameter(s) teruggezet; " + std::to_string(preserved.size()) +
                        " extern gewijzigde parameter(s) behouden.";
  if (pending) content += " Een eerdere onbevestigde parameter moet nog handmatig worden gecontroleerd.";
  // Only an earlier pending parameter makes the answer unverified. Parameters kept because of an
  // external change do not: two restored and one kept still gives "undone".
  json answer{{"content", content},
              {"verified", !pending},
              {"is_error", pending},
              {"state", pending ? "uncertain" : "undone"},
              {"external_preserved", preserved}};
  if (!pending) {
    VELTRA_TRY(ruvo_log_end(journal_of(p), id, "undone", answer));
  } else {
    // The pending entry is logged again with the new state, so the parameter left to check by hand
    // stays on record beside what was restored.
    VELTRA_TRY(ruvo_log_end(
        journal_of(p), id, "uncertain",
        json{{"message", "Bevestigde parameters hersteld; een eerdere onbevestigde parameter blijft handmatig te controleren."},
             {"pending", result["pending"]},
             {"known_restoration", answer}}));
  }
  return answer;
}

}  // namespace korvala_core::ruvo_admin
