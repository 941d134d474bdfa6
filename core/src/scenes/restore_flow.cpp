// The preview, the confirmed restore and the cancel of a scene restore.
#include <korvala_core/scenes/api.hpp>

#include <chrono>

#include <korvala_core/api_values.hpp>
#include <korvala_core/osc/x32.hpp>
#include <veltra_network/mixer_model.hpp>
#include <veltra_support/random.hpp>

namespace korvala_core::scenes {
namespace {

using nlohmann::json;
using veltra_support::fail;
using veltra_support::Result;
using veltra_support::Status;

constexpr const char* kNotBeheer = "Deze actie is alleen voor Beheer op een beheertoestel";
constexpr const char* kExpired = "Herstelbevestiging verlopen of verbinding veranderd";
// Measured on the steady clock, so changing the system time neither extends nor shortens a
// preview.
constexpr std::chrono::seconds kPreviewLifetime{90};

// Whether the recording Mac reports a running take, as the recording link shows it to the page.
bool recording(Context& c) { return c.recorder.state()["recording"] == json(true); }

// An expired preview counts as closed although it is still stored; no timer removes it, the next
// preview or restore does.
bool open_preview(const Context& c) {
  return c.restore && c.clock.steady_now() - c.restore->opened_at < kPreviewLifetime;
}

// The type is tested before get_ref, which throws when the value is not a string.
Result<std::string> id_rule(const json& body) {
  const json& id = member_or_null(body, "id");
  if (!id.is_string() || !parses_as_uuid(id.get_ref<const std::string&>())) return fail("Back-upidentiteit ontbreekt");
  return id.get<std::string>();
}

Result<std::vector<osc::Arg>> ask_identity(osc::X32& x32) {
  auto info = x32.query_until("/info");
  if (!info.ok()) return fail(std::move(info).error().message);
  return std::move(info).value();
}

// Puts host, connection id and the hex of the re-encoded identity reply on separate lines. restore
// compares the whole text, so a change in any of the three between preview and confirmation blocks
// the restore.
std::string fingerprint(const Context& c, const std::vector<osc::Arg>& info) {
  std::string out = c.mixer_host ? "host " + *c.mixer_host : std::string("no host");
  out += '\n';
  out += c.connection_id;
  out += '\n';
  out += veltra_support::hex_lower(osc::encode("/info", info));
  return out;
}

// The space at the end of the prefix demands the complete node name followed by its values. The
// result is a view, so the backup must stay alive while it is used.
std::optional<std::string_view> routing_line(const Backup& backup) {
  for (const auto line : scene_lines(backup.scn)) {
    if (line.starts_with("/config/routing/IN ")) return line;
  }
  return std::nullopt;
}

// Closes the mixer connection after a restore attempt so that the user checks the loaded
// scene with a fresh connect.
void close_connection(Context& c, bool restored) {
  c.host.close_connection(
      restored ? "Scène teruggelezen; verbind opnieuw om de geladen scène te controleren"
               : "Scèneherstel onderbroken; mixer kan deels gewijzigd zijn. Geen automatische herhaling.");
}

// One restore attempt writes two of these with the same pair of ids: "started" first, then
// "verified" or "interrupted".
json journal_record(const std::string& id, const std::string& safety_id, const char* status, std::uint64_t at) {
  return json{{"id", id}, {"safety_id", safety_id}, {"status", status}, {"at", at}};
}

}  // namespace

// Checks everything that can be known beforehand and stores a ticket together with the backup, the
// fingerprint and the opening time. c.restore is filled only at the end, so a preview that fails
// halfway leaves nothing to confirm.
Result<json> restore_preview(Context& c, const json& body) {
  if (!c.host.explicit_beheer()) return fail(kNotBeheer);
  // Tested before the reset below, so a preview that is still valid is refused a successor instead
  // of being silently replaced.
  if (open_preview(c)) {
    return fail("Er staat al een herstelvoorbeeld open. Annuleer dat eerst; er is niets vervangen.");
  }
  c.restore.reset();
  if (recording(c)) return fail("Stop eerst de opname voordat je scèneherstel voorbereidt");
  VELTRA_TRY(c.host.editable());
  if (!c.x32) return fail("Verbind eerst met de X32");

  Backup backup;
  // The backup comes either from the request itself or from the catalog by id; both routes meet at
  // the same validation.
  if (body.is_object() && body.contains("backup")) {
    auto read = read_backup(body["backup"]);
    if (!read.ok()) return fail("Ongeldige scèneback-up");
    backup = std::move(read).value();
  } else {
    VELTRA_ASSIGN(const std::string id, id_rule(body));
    VELTRA_ASSIGN(Entry entry, c.catalog.get(id));
    backup = std::move(entry.backup);
  }
  VELTRA_TRY(backup.validate());
  // A backup sent along must also be named by its id in the request, so that the selection and the
  // content agree.
  VELTRA_ASSIGN(const std::string id, id_rule(body));
  if (id != backup.id) return fail("Back-upidentiteit wijkt af; kies de scène opnieuw");

  VELTRA_ASSIGN(const auto info, ask_identity(*c.x32));
  if (auto stage = c.x32->require_stage(); !stage.ok()) return fail(stage.error().message);
  const auto routing = routing_line(backup);
  if (!routing) return fail("Scène mist ingangsrouting");
  VELTRA_TRY(veltra_network::mixer_model::require_stage_routing(*routing));
  VELTRA_ASSIGN(const json target, Backup::restore_target(backup, info));

  // Uses the same identity reply that passed the checks above, so restore later compares with
  // exactly what was checked here. The backup is copied because the answer still reads from it.
  RestorePreview preview{veltra_support::uuid_v4(), backup, fingerprint(c, info), c.clock.steady_now()};
  const json notice = member_or_null(target, "notice");
  json answer{{"ticket", preview.ticket},
              {"id", backup.id},
              {"name", backup.name},
              {"model", backup.model},
              {"firmware", backup.firmware},
              {"sha256", backup.sha256},
              {"model_name", veltra_network::mixer_model::name(backup.model)},
              {"nodes", manifest().size()},
              {"host", c.mixer_host ? json(*c.mixer_host) : json(nullptr)},
              {"target_model", target["model"]},
              {"target_model_name", target["model_name"]},
              {"compatible_model_change", target["compatible_model_change"]},
              {"warning", (notice.is_string() ? notice.get<std::string>() : std::string()) + kRestoreWarning}};
  // Moved only after the answer has copied the ticket out of it.
  c.restore = std::move(preview);
  return answer;
}

// Carries out a confirmed preview. All refusals come before Backup::restore; after that call the
// function always journals the outcome and closes the connection before it returns.
Result<json> restore(Context& c, const json& body) {
  VELTRA_TRY(c.host.require_beheer());
  if (recording(c)) return fail("Stop eerst de opname voordat je een scène herstelt");
  VELTRA_TRY(c.host.editable());
  if (!c.restore) return fail("Open eerst de herstelcontrole opnieuw");
  // Taken out before the ticket is checked, so a preview serves one attempt: a wrong ticket or a
  // later refusal also uses it up and requires a new preview.
  const RestorePreview preview = std::move(*c.restore);
  c.restore.reset();

  const json& ticket = member_or_null(body, "ticket");
  const json& confirm = member_or_null(body, "confirm");
  // The type tests come first because get throws on the wrong type. The comparison time does not
  // depend on how much of the ticket matches.
  if (!confirm.is_boolean() || !confirm.get<bool>() || !ticket.is_string() ||
      !veltra_support::constant_time_equal(ticket.get_ref<const std::string&>(), preview.ticket)) {
    return fail(kExpired);
  }
  VELTRA_ASSIGN(const std::string id, id_rule(body));
  if (id != preview.backup.id) return fail(kExpired);
  if (c.clock.steady_now() - preview.opened_at > kPreviewLifetime) return fail(kExpired);
  if (!c.x32) return fail("Mixerverbinding verbroken");
  // The mixer is asked again instead of relying on the earlier reply, since another device may
  // have answered to this connection since then.
  VELTRA_ASSIGN(const auto info, ask_identity(*c.x32));
  if (fingerprint(c, info) != preview.fingerprint) {
    return fail("Mixer of verbinding veranderde na de bevestiging; open de herstelcontrole opnieuw");
  }
  // A catalog with a load error stops the restore before the safety copy is captured.
  if (const auto& blocked = c.catalog.load_error()) return fail(*blocked);

  // The order matters: capture the present state, store it as protected, journal "started", then
  // restore. If any of the first three fails, the restore does not begin, so a restore that breaks
  // off has a stored copy and a record naming it.
  VELTRA_ASSIGN(const Backup safety, Backup::capture(*c.x32, "Voor scèneherstel"));
  VELTRA_TRY(c.catalog.insert(safety, kProtected, 0));
  VELTRA_TRY(c.catalog.journal(journal_record(preview.backup.id, safety.id, "started", now(c.clock))));

  // The result is kept rather than returned at once, because the journal entry and the closing of
  // the connection must follow after a failure too.
  const Status restored = Backup::restore(preview.backup, *c.x32);
  json outcome = journal_record(preview.backup.id, safety.id, restored.ok() ? "verified" : "interrupted", now(c.clock));
  outcome["error"] = restored.ok() ? json(nullptr) : json(restored.error());
  // Only remembered here so that the connection still gets closed. Below, it takes precedence over
  // the restore's own error.
  const bool journal_failed = !c.catalog.journal(outcome).ok();
  close_connection(c, restored.ok());

  if (journal_failed) {
    return fail(
        "Scèneherstel uitgevoerd of onderbroken, maar eindstatus kon niet worden opgeslagen. Verbinding gesloten; "
        "controleer de mixer en verbind bewust opnieuw. Geen automatische herhaling.");
  }
  if (!restored.ok()) return fail(restored.error());
  return json{{"restored", true}, {"verified", true}, {"safety_id", safety.id}, {"reconnect_required", true}};
}

// Answers "cancelled" even when no preview is open or the ticket differs; in the latter case the
// open preview stays.
Result<json> restore_cancel(Context& c, const json& body) {
  if (!c.host.explicit_beheer()) return fail(kNotBeheer);
  const json& ticket = member_or_null(body, "ticket");
  if (c.restore && ticket.is_string() && ticket.get_ref<const std::string&>() == c.restore->ticket) {
    c.restore.reset();
  }
  return json{{"cancelled", true}};
}

}  // namespace korvala_core::scenes
