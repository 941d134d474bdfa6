/*
 * Carries out the administrator's commands on a soundcheck run, after checking that the run's
 * phase allows them. A run begins with a meters, basis or check start, moves through its steps
 * with measure, next or skip, and reaches the summary, from where a basis can be accepted or the
 * run finished. Pause, resume and stop cut across that path. All of them work on the shared
 * Runtime, and a command that succeeds answers with the status in the administrator form. Mixer
 * reads only get started here; the command does not wait for their result.
 */
#include "run_actions.hpp"

#include "phase_read.hpp"
#include "run_store.hpp"

#include <algorithm>

#include <korvala_core/api_values.hpp>
#include <korvala_core/osc/x32.hpp>
#include <veltra_network/mixer_model.hpp>
#include <veltra_support/text.hpp>

namespace korvala_core::soundcheck {

using nlohmann::json;
using veltra_support::fail;
using veltra_support::Result;

namespace {

constexpr std::size_t kFreshSeconds = 5;
// The refusal text in start_name spells out this number, so the two must change together.
constexpr std::size_t kNameChars = 65;
constexpr const char* kStartText = "Alleen lezen: instellingen en beschermde scèneback-up ophalen";
constexpr const char* kNoRun = "Geen actieve soundcheck";

// A body key counts as set only when it is the JSON value true.
bool set(const json& body, const char* key) { return member_or_null(body, key) == json(true); }

// The run waits for the user between steps, at a step that exists.
bool between_steps(const Runtime& r) {
  // The index test is what lets measure, next and skip use steps[index] without a check of their
  // own.
  return r.run && (r.run->phase == "announce" || r.run->phase == "result") && r.run->index < r.run->steps.size();
}

// The checks both measuring starts share after their own: the steps, "iem_db" and the name.
Result<std::string> start_name(const json& body, const std::vector<Step>& steps, const char* fallback) {
  VELTRA_TRY(validate_steps(steps));
  const json& iem = member_or_null(body, "iem_db");
  // Only a number other than zero is refused; a missing "iem_db" or 0 passes.
  if (iem.is_number() && iem.get<double>() != 0.0) {
    return fail("Automatisch dempen is niet beschikbaar. Zet je in-earontvanger zelf zachter.");
  }
  const json& given = member_or_null(body, "name");
  // The fallback is used only when "name" is not a text. Trimming comes before the length check,
  // so outer spaces do not count.
  const std::string name = veltra_support::trim(given.is_string() ? given.get<std::string>() : std::string(fallback));
  if (!label(name, kNameChars)) return fail("Kies een naam van maximaal 65 tekens");
  return name;
}

// The new basis's model must be the connected mixer's, as its "/info" names it now.
veltra_support::Status confirm_model(Host& host, const json& body) {
  const json& model = member_or_null(body, "new_basis_model");
  if (!model.is_string() || !veltra_network::mixer_model::supported(model.get<std::string>())) {
    return fail("Kies bewust Nieuwe basis voor het verbonden model");
  }
  osc::X32* x32 = host.mixer();
  if (!x32) return fail("Mixer niet verbonden");
  // The mixer is asked now, so a mixer swapped since the page was prepared is noticed. The model
  // text is the third argument of the answer, hence the size and type test before it is read.
  auto info = x32->query_until("/info");
  if (!info.ok()) return fail(info.error().message);
  if (info->size() < 3 || (*info)[2].kind() != osc::Arg::Kind::kText) return fail("Mixermodel niet bevestigd");
  // Both sides are reduced to display names first, so different texts for one model still match.
  if (veltra_network::mixer_model::name(model.get<std::string>()) !=
      veltra_network::mixer_model::name((*info)[2].as_text())) {
    return fail("Het verbonden mixermodel is veranderd. Bereid de basis opnieuw voor.");
  }
  return {};
}

// The common end of the basis and check starts. The record arrives filled in except for "foh",
// which comes from the request.
Result<json> begin(Runtime& r, Record record, osc::Endpoint mixer, const json& body) {
  record.foh = set(body, "foh");
  VELTRA_TRY(r.start_run(std::move(record), mixer, kStartText, true));
  return r.status(Runtime::kAdministratorForm);
}

// Whether the player of the current step can see the instruction: this device is theirs, their
// device acknowledged this run at the current revision, or the band link saw their app lately.
bool player_present(const Host& host, const Parts& parts, const std::string& player) {
  const Runtime& r = parts.runtime;
  const auto owner = host.device_owner();
  if (owner && *owner == player) return true;
  const Instant now = parts.clock.steady_now();
  const auto peer = parts.band.peers.find(player);
  // An acknowledgement of an older revision does not count: with r.rev at 8, an ack of 7 may
  // belong to the previous instruction. The band link below can still show the player as present.
  if (peer != parts.band.peers.end() && fresh(now, peer->second.seen) && peer->second.ack &&
      peer->second.ack->first == r.run->id && peer->second.ack->second >= r.rev) {
    return true;
  }
  const auto linked = parts.presence.find(player);
  return linked != parts.presence.end() && fresh(now, linked->second.seen) && linked->second.soundcheck_protocol;
}

// Moves to the next step or, after the last one, to the summary. With three steps, index 2 becomes
// 3, which equals the size and ends the measuring. Callers check between_steps first, so the index
// cannot run past the size.
Result<json> step_on(Runtime& r) {
  ++r.run->index;
  r.message.clear();
  r.phase(r.run->index >= r.run->steps.size() ? "summary" : "announce", std::nullopt);
  return r.status(Runtime::kAdministratorForm);
}

}  // namespace

// The limit is one second above kFreshSeconds and exclusive: 5.9 seconds ago is fresh, 6.0 is not.
bool fresh(Instant now, Instant seen) { return now - seen < std::chrono::seconds(kFreshSeconds + 1); }

// A meters run has no steps and stores no basis, so neither the mixer model nor a name is asked
// for.
Result<json> meter_start(Host& host, Runtime& r, const std::string& role, const json& body) {
  if (!set(body, "confirm")) return fail("Bevestig meters testen");
  VELTRA_ASSIGN(osc::Endpoint mixer, host.start_allowed(role));
  Record record = r.new_record("Meters testen", "meters");
  record.foh = set(body, "foh");
  // The stagebox choice is taken from the active basis and is false when there is none.
  record.stagebox_preamps = r.active_basis && r.active_basis->stagebox_preamps;
  VELTRA_TRY(r.start_run(std::move(record), mixer,
                         "Alleen lezen: meterbank en schaal zijn nog aannames tot de repetitieproef.", false));
  return r.status(Runtime::kAdministratorForm);
}

Result<json> basis_start(Host& host, Runtime& r, const std::string& role, const json& body) {
  if (!set(body, "confirm")) return fail("Bevestig starten van de soundcheck");
  VELTRA_ASSIGN(osc::Endpoint mixer, host.start_allowed(role));
  // Comes after start_allowed, so the mixer is not queried for a start that is refused anyway.
  VELTRA_TRY(confirm_model(host, body));
  auto steps = veltra_support::record::read_value<std::vector<Step>>(member_or_null(body, "steps"));
  if (!steps.ok()) return fail("Controleer de meetindeling");
  VELTRA_ASSIGN(std::string name, start_name(body, *steps, "Nieuwe basis"));
  Record record = r.new_record(std::move(name), "basis");
  // The steps are moved only now, because start_name had to validate them first.
  record.steps = std::move(steps).value();
  // confirm_model has already established that this value is a text, so the conversion cannot
  // throw.
  record.new_basis_model = member_or_null(body, "new_basis_model").get<std::string>();
  record.stagebox_preamps = set(body, "stagebox_preamps");
  return begin(r, std::move(record), mixer, body);
}

// A check repeats the active basis: steps and stagebox choice are copied from it, and steps in the
// request are ignored. The copy keeps the run unchanged if another basis is activated later.
Result<json> check_start(Host& host, Runtime& r, const std::string& role, const json& body) {
  if (!set(body, "confirm")) return fail("Bevestig starten van de soundcheck");
  VELTRA_ASSIGN(osc::Endpoint mixer, host.start_allowed(role));
  const auto& active = r.active_basis;
  if (!active) return fail("Leg eerst een basis vast");
  VELTRA_ASSIGN(std::string name, start_name(body, active->steps, "Wekelijkse check"));
  Record record = r.new_record(std::move(name), "check");
  record.steps = active->steps;
  record.stagebox_preamps = active->stagebox_preamps;
  return begin(r, std::move(record), mixer, body);
}

Result<json> measure(Host& host, const Parts& parts, const json& body) {
  Runtime& r = parts.runtime;
  if (!r.run) return fail(kNoRun);
  if (!between_steps(r)) return fail("Wacht tot de vorige stap klaar is");
  const Step& step = r.run->steps[r.run->index];
  // "allow_offline" is the administrator's deliberate way past a player who cannot be seen; it
  // skips this test only.
  if (!player_present(host, parts, step.player) && !set(body, "allow_offline")) {
    return fail("De speler ziet de aanwijzing niet. Zeg het hardop en kies Toch meten.");
  }
  r.foreground_on = true;
  r.foreground_since = r.clock->steady_now();
  // If the record of the new phase cannot be stored, the run is paused, no read starts and the
  // pause message is the answer.
  VELTRA_TRY(read_in(r, "reading", false));
  return r.status(Runtime::kAdministratorForm);
}

Result<json> next(Runtime& r) {
  if (!r.run) return fail(kNoRun);
  if (!between_steps(r)) return fail("Pauzeer of stop eerst de lopende meting");
  const Step& step = r.run->steps[r.run->index];
  // Every channel of the step needs a measurement; one measured side of a stereo pair is not
  // enough.
  const bool measured = std::all_of(step.channels.begin(), step.channels.end(),
                                    [&](std::uint8_t channel) { return r.run->measurements.contains(channel); });
  if (!measured) return fail("Meet eerst deze stap of kies Overslaan");
  return step_on(r);
}

Result<json> skip(Runtime& r) {
  if (!r.run) return fail(kNoRun);
  if (!between_steps(r)) return fail("Pauzeer of stop eerst de lopende meting");
  for (const std::uint8_t channel : r.run->steps[r.run->index].channels) {
    // An earlier measurement of the step is removed too. Left in place, it would count as measured
    // in the gates and in basis_accept while the result says skipped.
    r.run->measurements.erase(channel);
    r.run->results[std::to_string(channel)] = json{{"state", "skipped"}, {"text", "Overgeslagen"}};
  }
  return step_on(r);
}

Result<json> settings_continue(Runtime& r) {
  if (!r.run || r.run->phase != "settings") return fail("Geen instellingenoverzicht actief");
  // A task that is still held means a read is under way or its result has not been dealt with, so
  // a repeated press does not start a second one.
  if (r.task) return fail("Instellingen worden al gelezen");
  VELTRA_TRY(r.read_task(false));
  return r.status(Runtime::kAdministratorForm);
}

Result<json> basis_accept(Runtime& r) {
  if (!r.run) return fail("Geen basis gemeten");
  // Accepting needs at least one real measurement, so a basis with every step skipped is refused.
  if (r.run->phase != "summary" || r.run->mode != "basis" || r.run->measurements.empty() ||
      !channels_settled(*r.run)) {
    return fail("Meet minstens één stap en meet of sla elke overige gekozen stap bewust over");
  }
  r.message = "Alle instellingen opnieuw vergelijken en de definitieve referentiescène lezen";
  // The final read includes the backup, and the finalising stage lets no change to the header or a
  // measured channel pass.
  VELTRA_TRY(read_in(r, "finalising", true));
  return r.status(Runtime::kAdministratorForm);
}

Result<json> finish(Runtime& r, scenes::Catalog& catalog, const json& body) {
  if (!set(body, "confirm")) return fail("Bevestig afronden");
  if (!r.run || r.run->phase != "summary") return fail("Rond eerst de meetstappen af");
  r.meter.reset();
  // Dropping the task cancels a read that is still going, so its result cannot arrive in a
  // finished run.
  r.task.reset();
  r.phase("done", std::nullopt);
  r.finished_at = r.clock->steady_now();
  // The run is already in phase "done" here, so an error from this call is reported without taking
  // the finish back.
  VELTRA_TRY(retire_check_backups(r, catalog));
  return r.status(Runtime::kAdministratorForm);
}

Result<json> pause(Runtime& r) {
  r.pause_with("Door beheer gepauzeerd. Hervat de soundcheck om opnieuw te meten.");
  return r.status(Runtime::kAdministratorForm);
}

Result<json> resume(Runtime& r, const osc::X32* mixer) {
  if (!r.run || r.run->phase != "paused") return fail("Geen gepauzeerde check");
  if (!mixer) return fail("Verbind eerst opnieuw met dezelfde mixer");
  const osc::Endpoint connected = mixer->mixer();
  // A run stays bound to its mixer because its measurements belong to that device. Only when no
  // mixer is remembered is the connected one taken over.
  if (r.mixer && *r.mixer != connected) return fail("Mixer veranderde; stop de oude check");
  r.mixer = connected;
  r.foreground_on = true;
  r.foreground_since = r.clock->steady_now();
  const bool meters = r.run->mode == "meters";
  // Without an earlier map there is nothing to continue from. A meters run always restarts at
  // "preparing" without a backup, another run without a map restarts there with one, and a run
  // with a map goes straight to "reading" without a backup.
  const bool from_start = meters || !r.last_snapshot;
  VELTRA_TRY(read_in(r, from_start ? "preparing" : "reading", from_start && !meters));
  return r.status(Runtime::kAdministratorForm);
}

Result<json> stop(Runtime& r) {
  r.stop();
  return r.status(Runtime::kAdministratorForm);
}

}  // namespace korvala_core::soundcheck
