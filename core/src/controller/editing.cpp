// The write path of the personal mixes: the editability checks, one send or master step, the
// whole-mix writes, storing a change and dropping the mixer link when the mixer can no longer
// be trusted. Everything runs under the Controller lock on the caller's thread.
#include <korvala_core/controller.hpp>

#include <algorithm>
#include <cmath>

#include <korvala_core/api_values.hpp>
#include <korvala_core/osc/message.hpp>
#include <korvala_core/osc/subscriptions.hpp>
#include <korvala_core/osc/x32.hpp>
#include <veltra_support/record.hpp>

namespace korvala_core {

using nlohmann::json;
using veltra_support::fail;
using veltra_support::Result;
using veltra_support::Status;

namespace {

constexpr const char* kNoMixer =
    "Verbind eerst met de mixer. Bediening staat uit zolang er geen gecontroleerde verbinding is.";
constexpr const char* kBadChannel = "Alleen kanalen 17–32 zijn beschikbaar";
constexpr const char* kBadPatch = "Mixparameter ongeldig";

double clamp_db(double level_db) { return clamp_level_db(level_db); }

// A JSON integer of 17 to 32 (a floating 17.0 is not one).
std::optional<unsigned> channel_of(const json& body) { return whole_number_in(member_or_null(body, "channel"), 17, 32); }

// A non-empty object of "level_db", "delta_db", "pan" and "on", not both level keys.
bool valid_patch(const json& patch) {
  // An empty object is refused as well as an unknown key, so a patch that passes names at least
  // one field to change.
  if (!patch.is_object() || patch.empty()) return false;
  for (const auto& [key, value] : patch.items()) {
    if (key != "level_db" && key != "delta_db" && key != "pan" && key != "on") return false;
  }
  return !(patch.contains("level_db") && patch.contains("delta_db"));
}

// A key holding null counts as absent, unlike in valid_patch, which looks at the key alone.
bool present(const json& body, std::string_view key) { return !member_or_null(body, key).is_null(); }

}  // namespace

// ---- Editability ----------------------------------------------------------------------------

Status Controller::editable_base() {
  // The order decides which message the user sees: fence, pause, missing mixer, stage, band lock,
  // listening mode. The stage is asked for only once a mixer is known to be there.
  if (soundcheck_fenced()) return fail("Soundcheck bezig: bediening vergrendeld tot Beheer afrondt");
  if (paused || confirm_pending) return fail("Bevestig eerst verbinding/herstel");
  if (!x32) return fail(kNoMixer);
  if (auto stage = x32->require_stage(); !stage.ok()) {
    // The link is dropped as thoroughly as a block does it; only live_error keeps the plain
    // stage message, without the reconnect sentence.
    std::string message = stage.error().message;
    block(message);
    live_error = message;
    return fail(std::move(message));
  }
  if (data.band_lock && !band_listening) {
    return fail("Gezamenlijke luisterstand: bediening vergrendeld tot beheer herstelt");
  }
  if (data.duck) return fail("Zet eerst de groepsluisterstand uit");
  return {};
}

// Stricter than editable_mix: an open IEM session or an IEM load error refuses here whichever mix
// is meant, because callers such as duck touch all mixes.
Status Controller::editable() {
  if (iem.session || iem.load_error) {
    return fail("Keer eerst terug naar je eigen IEM-mix; de faders zijn tijdelijk vergrendeld");
  }
  return editable_base();
}

Status Controller::editable_mix(const std::string& member_name) {
  if (x32) iem.observe(*x32);
  if (!iem.session && !iem.load_error) return editable_base();
  // During a session only the mix that iem reports as its edit target may be changed, and it must
  // still pass the base checks.
  if (iem.edit_target() == member_name) return editable_base();
  return fail("Herstel eerst je IEM-mix; alleen de bevestigde meeluistermix is bedienbaar");
}

// Succeeds without a mixer, as there is no scene to compare. A failed check drops the link through
// block; a good one records the time that recent_guard relies on.
Status Controller::guard() {
  if (!x32) return {};
  auto checked = x32->check_scene(band_config);
  if (!checked.ok()) return fail(block(checked.error()));
  last_scene_check = clock->steady_now();
  return {};
}

// Spares a scene check during quick fader moves: a check 0.4 s old is reused, one exactly 1 s old
// is not. create sets the time ten seconds back, so the first call does a real check.
Status Controller::recent_guard() {
  if (x32 && clock->steady_now() - last_scene_check < std::chrono::seconds(1)) return {};
  return guard();
}

// ---- One step of one mix --------------------------------------------------------------------

Result<json> Controller::change_selected(const std::string& member_name, const json& body, bool only_changed) {
  VELTRA_TRY(editable_mix(member_name));
  const auto channel = channel_of(body);
  if (!channel) return fail(kBadChannel);
  const json& patch = member_or_null(body, "patch");
  if (!valid_patch(patch)) return fail(kBadPatch);

  // The mix as the client holds it fresh: the write below reads the send itself, live.
  VELTRA_TRY(sync_read(member_name, kViaSubscription));
  auto stored = data.mixes.find(member_name);
  if (stored == data.mixes.end()) return fail("Onbekend bandlid");
  const Mix before = stored->second;
  // Edits go into this copy, so any return before commit leaves the stored mix untouched. before
  // is kept for remember.
  Mix working = before;
  const std::string key = std::to_string(*channel);
  auto send = working.sends.find(key);
  if (send == working.sends.end()) return fail(kBadChannel);

  // Marks the fields the patch names, so the write can tell a requested value from one merely
  // carried along in the working mix.
  osc::SendFields fields = osc::SendFields::none();
  if (patch.contains("level_db")) {
    VELTRA_ASSIGN(const double level_db, number(patch["level_db"], "Niveau"));
    send->second.level_db = clamp_db(level_db);
    fields.level = true;
  }
  if (patch.contains("delta_db")) {
    VELTRA_ASSIGN(const double step_db, number(patch["delta_db"], "Niveaustap"));
    // A step that is too large is refused, whereas an absolute level out of range is clamped.
    if (std::fabs(step_db) > kMaxStepDb) return fail("Niveaustap buiten bereik");
    // The step counts from the level sync_read has just refreshed, not from a level sent by the
    // client.
    send->second.level_db = osc::stepped_send_db(send->second.level_db, step_db);
    fields.level = true;
  }
  if (patch.contains("pan")) {
    VELTRA_ASSIGN(const double pan, number(patch["pan"], "Pan"));
    send->second.pan = even_pan(pan);
    fields.pan = true;
  }
  if (patch.contains("on")) {
    if (!patch["on"].is_boolean()) return fail("Aan/uit moet een boolean zijn");
    send->second.on = patch["on"].get<bool>();
    fields.on = true;
  }

  // Comes after the patch has been checked and right before the write, so a write relies on a
  // scene check less than a second old.
  VELTRA_TRY(recent_guard());

  if (x32) {
    // The write reads the live send first; the fields not patched keep those live values.
    auto written = only_changed ? x32->set_send_fields(*channel, working.bus, send->second, fields)
                                : x32->set_send_patched(*channel, working.bus, send->second, fields);
    if (!written.ok()) {
      // An uncertain error means the mixer may or may not have taken the change, so the link is
      // dropped. A definite refusal leaves the link up and only returns the message.
      if (written.error().uncertain) return fail(block(written.error()));
      return fail(written.error().message);
    }
    // Stores what the write returned instead of what was asked for, so fields outside the patch
    // take their live values too.
    send->second = stored_send(*written);
  }

  // remember receives the earlier mix only after the commit has succeeded, so a change that was
  // not saved is not remembered.
  VELTRA_TRY(commit(member_name, working));
  remember(member_name, before);
  return result(working);
}

Result<json> Controller::master(const std::string& role, const json& body) {
  const json& requested = member_or_null(body, "target_member");
  VELTRA_ASSIGN(const std::string target,
                member(role, requested.is_string() ? std::optional<std::string>(requested.get<std::string>())
                                                   : std::nullopt));
  VELTRA_TRY(editable_mix(target));
  // The mix as the client holds it fresh: the write below reads both masters itself, live.
  VELTRA_TRY(sync_read(target, kViaSubscription));
  auto stored = data.mixes.find(target);
  if (stored == data.mixes.end()) return fail("Onbekend bandlid");
  const Mix before = stored->second;
  Mix working = before;

  if (present(body, "delta_db") && present(body, "db")) return fail("Kies een niveau of een stap");
  double level_db = 0.0;
  if (present(body, "delta_db")) {
    VELTRA_ASSIGN(const double step_db, number(body["delta_db"], "Masterstap"));
    if (std::fabs(step_db) > kMaxStepDb) return fail("Masterstap buiten bereik");
    // From -5 dB a step of +2 gives -3. The clamp below covers steps and absolute levels alike.
    level_db = working.master_db + step_db;
  } else {
    VELTRA_ASSIGN(level_db, number(member_or_null(body, "db"), "Mastervolume"));
  }
  level_db = clamp_db(level_db);

  VELTRA_TRY(recent_guard());

  if (x32) {
    auto written = x32->set_master(working.bus, working.right_bus, level_db);
    if (!written.ok()) {
      if (written.error().uncertain) return fail(block(written.error()));
      return fail(written.error().message);
    }
    working.master_db = *written;
  } else {
    working.master_db = level_db;
  }

  VELTRA_TRY(commit(target, working));
  remember(target, before);
  return result(working);
}

// ---- Shared machinery -----------------------------------------------------------------------

Result<Mix> Controller::apply(const Mix& mix, const std::optional<std::vector<std::string>>& channels) {
  // Does the full scene check, without the one-second allowance of recent_guard, for each
  // whole-mix write. apply_all therefore repeats it for each member.
  VELTRA_TRY(guard());
  if (!x32) return mix;
  auto applied = x32->apply_mix(mix, channels);
  if (!applied.ok()) {
    if (applied.error().uncertain) return fail(block(applied.error()));
    return fail(applied.error().message);
  }
  return stored_pans(std::move(applied).value());
}

// Memory changes first because save writes data as it stands. If saving fails the previous mix
// returns, but the mixer already has the new values, so the link is blocked instead of running on
// with two differing states.
Status Controller::commit(const std::string& member_name, const Mix& mix) {
  auto entry = data.mixes.find(member_name);
  if (entry == data.mixes.end()) return fail("Onbekend bandlid");
  Mix previous = entry->second;
  entry->second = mix;
  auto saved = save();
  if (saved.ok()) return {};
  data.mixes[member_name] = std::move(previous);
  if (x32) block(std::string("Mix gewijzigd, maar bewaren is mislukt"));
  return fail(std::move(saved).error());
}

json Controller::result(const Mix& mix) const {
  const bool connected = x32 != nullptr;
  return json{{"verified", connected},
              {"simulated", !connected},
              {"mix", veltra_support::record::to_value(veltra_support::record::write_json(mix))}};
}

// Returns the plain message, without the reconnect sentence, so callers can drop the link and
// report the error in one expression: fail(block(...)).
std::string Controller::block(std::string message) {
  drop_link(LinkDrop::kBlocked, "Verbinding geblokkeerd: " + message + ". Verbind opnieuw voor actuele standen.");
  return message;
}

std::string Controller::block(const osc::Error& error) { return block(error.message); }

// Without a mixer it succeeds and the stored mix stands. Any read error drops the link. On success
// the stored mix is replaced in memory only; saving is left to the caller.
Status Controller::sync_read(const std::string& member_name, bool via_subscription) {
  if (!x32) return {};
  auto stored = data.mixes.find(member_name);
  if (stored == data.mixes.end()) return fail("Onbekend bandlid");
  auto read = via_subscription ? osc::subscriptions::read_monitor_mix(*x32, stored->second)
                               : x32->read_mix(stored->second);
  if (!read.ok()) return fail(block(read.error()));
  stored->second = stored_pans(std::move(read).value());
  const auto now = clock->steady_now();
  live_reads[member_name] = now;
  master_reads[member_name] = now;
  return {};
}

// All or nothing in memory, but not on the mixer. If the third of five mixes fails, the first two
// have already been written there, while data returns to the state before the call.
Status Controller::apply_all(const Mixes& mixes) {
  const Mixes kept = data.mixes;
  // Noted up front because a failing apply can itself call block; testing x32 afterwards might no
  // longer tell whether a real mixer was involved.
  const bool connected_at_start = x32 != nullptr;

  std::optional<std::string> failure;
  for (const auto& [member_name, mix] : mixes) {  // std::map: ascending member names
    auto applied = apply(mix, std::nullopt);
    if (!applied.ok()) {
      failure = applied.error();
      break;
    }
    data.mixes[member_name] = std::move(applied).value();
  }

  if (!failure) {
    auto saved = save();
    if (saved.ok()) return {};
    data.mixes = kept;
    if (connected_at_start) block(std::string("Groepswijziging kon niet opgeslagen worden"));
    return fail(std::move(saved).error());
  }

  data.mixes = kept;
  std::string answer = *failure;
  if (connected_at_start) {
    answer = block("Groepswijziging gestopt; een deel kan gewijzigd zijn: " + *failure);
    // Marks the listening mode as unfinished again, since the mixer may now hold a mixture of old
    // and new mixes. It is set before the save below so that the mark reaches the disk too.
    if (data.duck) data.duck->pending = true;
  }
  (void)save();  // the band data as before the call; a failure here changes nothing more
  return fail(std::move(answer));
}

}  // namespace korvala_core
