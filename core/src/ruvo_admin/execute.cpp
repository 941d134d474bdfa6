// The single execution of a confirmed technical draft. Nothing here retries; every personal-mix
// write is read back and compared at the mixer's resolution, and the journal row follows each
// step so that a crash or a failed read-back leaves what was written visible.
#include <korvala_core/ruvo_admin/admin.hpp>

#include <algorithm>
#include <cmath>

#include <korvala_core/iem/manager.hpp>
#include <korvala_core/mixer_address.hpp>
#include <korvala_core/osc/x32.hpp>
#include <korvala_core/recorder/link.hpp>
#include <korvala_core/ruvo_admin/helpers.hpp>
#include <korvala_core/ruvo_admin/journal.hpp>

#include "ruvo_admin/shared.hpp"

namespace korvala_core::ruvo_admin {

using nlohmann::json;
using veltra_support::fail;
using veltra_support::Result;

namespace {

// Counts from 1: the third song gives 3. A song that is not in the list gives 1, the same as the
// first.
std::uint64_t song_position(const Parts& p) {
  const auto& songs = p.data.songs;
  const auto at = std::find(songs.begin(), songs.end(), p.data.song);
  return at == songs.end() ? 1 : static_cast<std::uint64_t>(at - songs.begin()) + 1;
}

Result<json> execute_reconnect(const Parts& p) {
  if (!p.actions.mixer) return fail("Vorige gecontroleerde mixer ontbreekt");
  // A copy, because connecting may replace the remembered mixer while the comparison and the
  // recovery below still need the old one.
  const ruvo_actions::Mixer stored = *p.actions.mixer;
  const auto address = parse_strict_ipv4(stored.address);
  if (!address) return fail("Vorig mixeradres ongeldig");
  // The remembered address is parsed and tested again before any connection is made, so only a
  // local address is ever dialled.
  if (!is_local_mixer_address(*address)) return fail("Alleen de eerdere lokale mixer");
  VELTRA_TRY(p.host.peer_connect_guard(json{{"host", stored.address}}));
  VELTRA_TRY(p.host.connect_target("admin", stored.address, *address, stored.port));
  // Compares one identity field with the remembered one. A field absent on both sides counts as
  // equal, absent on one side as different from any real value.
  const auto same = [&](const char* name) {
    const json& now = p.host.mixer()->identity();
    const json none;
    const json& was = stored.identity.is_object() && stored.identity.contains(name) ? stored.identity[name] : none;
    const json& is = now.is_object() && now.contains(name) ? now[name] : none;
    return was == is;
  };
  // The test for a mixer has to come first, since same uses the connection without checking it.
  if (!p.host.mixer() || !same("model") || !same("name") || !same("firmware")) {
    p.host.disconnect_mixer();
    // The connection recorded the mixer that answered; the next reconnect must again look for
    // the one verified before.
    p.actions.mixer = stored;
    return fail("Op dit adres antwoordt een andere mixer. Alleen gelezen; niets gewijzigd.");
  }
  // Happens only after the identity matched. The cards were made under the earlier connection, so
  // none of them may still be executed.
  p.actions.confirmations.clear();
  return json{{"content", "Dezelfde mixer opnieuw alleen-lezen verbonden. Open kaarten zijn vervallen."},
              {"verified", true}};
}

// Backup takes two calls, capture and then protect with the ID from the first. If protecting fails
// the error is returned, although the capture has already been made.
Result<json> execute_scene(const Parts& p, const json& input) {
  if (input["action"] == "backup") {
    VELTRA_ASSIGN(const json captured, p.host.scene_backup_api("scene/capture", json{{"name", input["name"]}}));
    const auto id = captured.find("id");
    if (id == captured.end() || !id->is_string()) return fail("Back-up-ID ontbreekt");
    VELTRA_TRY(p.host.scene_backup_api("scene/protect", json{{"id", *id}, {"protected", true}}));
    return json{{"content", "Beschermde scèneback-up gemaakt; mixer niet gewijzigd."},
                {"verified", true},
                {"scene_id", *id}};
  }
  // Every action other than backup arrives here and gets no more than a preview; the restore
  // itself is confirmed by the user on its own screen.
  VELTRA_ASSIGN(json preview, p.host.scene_backup_api("scene/restore-preview", json{{"id", input["scene_id"]}}));
  return json{
      {"content", "Herstelscherm klaargezet. Bevestig daar zelf SCÈNE TERUGZETTEN; Ruvo heeft niets hersteld."},
      {"verified", true},
      {"restore_preview", std::move(preview)},
      {"scene_id", input["scene_id"]},
      {"restore_journal", "scene-backups/restore-journal.json"}};
}

// Prepares again and uses the fresh ticket at once, because the draft kept only the plan without
// its ID.
Result<json> execute_listen(const Parts& p, const json& input) {
  const auto owner = p.host.device_owner();
  if (!owner) return fail("Kies je vaste bandlidnaam");
  VELTRA_ASSIGN(const json prepared, p.host.iem_api(*owner, "iem/prepare", json{{"target", input["member"]}}));
  const json ticket = prepared.is_object() && prepared.contains("ticket") ? prepared["ticket"] : json(nullptr);
  VELTRA_ASSIGN(json started, p.host.iem_api(*owner, "iem/start",
                                             json{{"target", input["member"]}, {"ticket", ticket}, {"confirm", true}}));
  // Follows the start, so that the selected user is the edit target that belongs to the session
  // now running.
  p.host.set_user(p.iem.edit_target());
  const auto active = started.is_object() ? started.find("active") : started.end();
  // Success of the call is not enough: verified needs active as a literal true in the answer. It
  // is worked out before started is moved into the result.
  const bool verified = started.is_object() && active != started.end() && active->is_boolean() && active->get<bool>();
  return json{{"content", "Je hoort de mix van " + input["member"].get<std::string>()},
              {"verified", verified},
              {"result", std::move(started)}};
}

// Handles the rows one at a time: journal, write, read back, compare, journal. If the second of
// three fails, changes holds the first, pending the second, and the third is not written.
Result<json> execute_mix(const Parts& parts, const json& draft, const std::string& row_id) {
  const auto rows = draft.find("rows");
  if (rows == draft.end() || !rows->is_array()) return fail("Parameters ontbreken");
  const std::string member = draft.value("member", "");
  json changes = json::array();
  for (const json& row : *rows) {
    const json& p = row["input"];
    // Recorded before the write, so a crash in between leaves the parameter visible as pending. If
    // the journal cannot be written, this row does not reach the mixer.
    VELTRA_TRY(ruvo_log_end(journal_of(parts), row_id, "running",
                            json{{"member", member}, {"changes", changes}, {"pending", p}}));
    VELTRA_ASSIGN(const json written, ruvo_apply_param(parts, member, p));
    const std::string kind = p.value("kind", "");
    json route = ruvo_route_summary(kind, written);
    VELTRA_ASSIGN(json after, ruvo_param(parts, member, p));
    // Returns without another journal step, so the row stays at running with this parameter still
    // pending.
    if (!after["value"].is_number()) return fail("Teruglezing ontbreekt");
    // ruvo_apply_param has already refused anything that is not a finite number, so the NaN is
    // only there to give the expression a value.
    const double requested = p["value"].is_number() ? p["value"].get<double>() : std::nan("");
    if (!ruvo_near(kind, after["value"].get<double>(), requested)) {
      // Marks the connection as uncertain before the journal step, which can itself fail. While
      // live_error reports this, new member changes and drafts other than reconnect are refused.
      parts.host.set_live_error("Ruvo-wijziging niet bevestigd; lees de mixer opnieuw");
      VELTRA_TRY(ruvo_log_end(
          journal_of(parts), row_id, "uncertain",
          json{{"member", member},
               {"changes", changes},
               {"pending", {{"input", p}, {"route_result", route}, {"observed", after}}}}));
      return fail("Ruvo-wijziging niet bevestigd; niets herhaald");
    }
    // Keeps before from the draft, the value the user saw on the card, beside the value read back.
    changes.push_back(json{{"input", p}, {"before", row["before"]}, {"after", std::move(after)},
                           {"route_result", std::move(route)}});
    // The null says that no write is under way between two rows. After the last row the journal
    // still reads running; this function sets no final state on success.
    VELTRA_TRY(ruvo_log_end(journal_of(parts), row_id, "running",
                            json{{"member", member}, {"changes", changes}, {"pending", nullptr}}));
  }
  const std::string who = parts.host.device_owner().value_or("Beheer");
  // One notice per member: a newer one replaces the one before it.
  parts.actions.notices[member] =
      json{{"id", row_id},
           {"member", member},
           {"text", who + " paste via Ruvo je mix aan: " + std::to_string(changes.size()) + " wijziging(en)."}};
  return json{{"content", "Mix van " + member + " aangepast en teruggelezen"},
              {"verified", true},
              {"member", member},
              {"changes", std::move(changes)},
              {"undo_id", row_id}};
}

}  // namespace

// Makes one write and does not read back; execute_mix does that with ruvo_param. Values are not
// clamped here, only checked for being finite numbers.
Result<json> ruvo_apply_param(const Parts& p, const std::string& member, const json& parameter) {
  // The choice between a field and a fresh null yields a temporary, which the const reference
  // keeps alive until the end of the function.
  const json& value = parameter.contains("value") ? parameter["value"] : json();
  if (!value.is_number() || !std::isfinite(value.get<double>())) return fail("Waarde moet een eindig getal zijn");
  const json& kind = parameter["kind"];
  const json& channel = parameter["channel"];
  Host& host = p.host;
  if (kind == "send_level") {
    return host.change_selected(member, json{{"channel", channel}, {"patch", {{"level_db", value}}}});
  }
  if (kind == "pan") return host.change_selected(member, json{{"channel", channel}, {"patch", {{"pan", value}}}});
  if (kind == "channel_on") {
    // The same rule as in the member tools: exactly 1 is on, any other number is off.
    return host.change_selected(member, json{{"channel", channel}, {"patch", {{"on", value.get<double>() == 1.0}}}});
  }
  if (kind == "my_volume") return host.master(member, json{{"db", value}});
  if (kind == "fx_level") {
    return host.fx_change_selected(member, json{{"fx", channel}, {"patch", {{"level_db", value}}}});
  }
  return fail("Mixparameter niet toegestaan");
}

// Runs no guard and compares no fence itself, so both must have happened before this call.
// Reconnect needs nothing but the remembered mixer.
Result<json> ruvo_admin_execute(const Parts& p, const std::string& tool, const json& input, const json& draft,
                                const std::string& row_id) {
  if (tool == "reconnect") return execute_reconnect(p);
  if (tool == "set_config_value") {
    VELTRA_ASSIGN(const json found, p.recorder.api("recorder/find", json::object(), p.data.song, 1));
    return json{{"content", "Geverifieerd zoeken van de opname-Mac gestart; er is geen opname gestart."},
                {"state", "sent"},
                {"result", scrub(found)}};
  }
  if (tool == "recorder_control") {
    const json body{{"action", input["action"]},
                    {"context", draft.contains("recorder_context") ? draft["recorder_context"] : json(nullptr)},
                    {"song", p.data.song}};
    VELTRA_ASSIGN(const json sent, p.recorder.api("recorder/control", body, p.data.song, song_position(p)));
    // Reports sent instead of verified, because the answer to the command does not prove that
    // recording started or stopped. The action ID and the command identity tie a later
    // confirmation to this command.
    return json{{"content", "Quenmar-opdracht eenmalig verstuurd. De uitvoering is nog niet bevestigd."},
                {"state", "sent"},
                {"result", scrub(sent)},
                {"action_id", row_id},
                {"command", p.recorder.command_identity()}};
  }
  if (tool == "scene_action") return execute_scene(p, input);
  if (tool == "iem_listen") return execute_listen(p, input);
  // Works from the draft and not from the input, so the values written are the normalized rows
  // from the card, with linked channels already merged.
  if (tool == "propose_mix_change") return execute_mix(p, draft, row_id);
  return fail("Niet toegestaan via Ruvo");
}

}  // namespace korvala_core::ruvo_admin
