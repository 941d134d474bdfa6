// The app API of the guided soundcheck ("soundcheck/…"): the admin check, the guided-check
// switch (defaults, foreground, the basis store, the run actions), the status for a role, the
// common admission test before a run starts, the window's visibility report and the fence.
#include <korvala_core/soundcheck/api.hpp>

#include <algorithm>
#include <array>
#include <string_view>

#include <korvala_core/api_values.hpp>
#include <korvala_core/mix.hpp>
#include <korvala_core/osc/x32.hpp>
#include <korvala_core/soundcheck/files.hpp>
#include <korvala_core/soundcheck_v2/defaults.hpp>

#include "run_actions.hpp"

namespace korvala_core::soundcheck {

using nlohmann::json;
using veltra_support::fail;
using veltra_support::Result;
using veltra_support::Status;

namespace {

constexpr const char* kAdmin = "admin";

// The paths whose answer is always the disabled-feature text.
constexpr std::array<std::string_view, 4> kDisabled = {"soundcheck/undo", "soundcheck/proposal", "soundcheck/apply",
                                                       "soundcheck/settings-restore"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& paths, std::string_view path) {
  return std::find(paths.begin(), paths.end(), path) != paths.end();
}

// What a follower last saw of the run. Built field by field: the status is asked once a second by
// every page, and a braced JSON list costs several times as much as the object it makes.
json run_and_rev(json run, json rev) {
  json seen = json::object();
  seen["run"] = std::move(run);
  seen["rev"] = std::move(rev);
  return seen;
}

}  // namespace

// Works without a mixer: steps and members are still filled and both model fields become null. The
// identity is fetched once, so the two model fields come from the same answer.
json defaults(const json& scene, const osc::X32* x32) {
  json steps = soundcheck_v2::guided_default_steps(member_or_null(scene, "channels"));
  json members = json::array();
  for (std::string_view member : kRoster) members.push_back(member);
  const json identity = x32 ? x32->identity() : json(nullptr);
  return json{{"steps", std::move(steps)},
              {"members", std::move(members)},
              {"model", x32 ? member_or_null(identity, "model") : json(nullptr)},
              {"model_name", x32 ? member_or_null(identity, "model_name") : json(nullptr)},
              {"release_gate", kReleaseGate}};
}

// Admits a run and returns the mixer's endpoint. The role and edit checks come first, then the
// activities that exclude a run, and last the connection, so the user hears of the first obstacle
// in that order. A recording state that is absent or not a boolean counts as not recording.
Result<osc::Endpoint> start_allowed(Host& host, const Runtime& runtime, const std::string& role) {
  VELTRA_TRY(host.admin(role));
  VELTRA_TRY(host.editable());
  const json recording = member_or_null(host.recorder_state(), "recording");
  if (runtime.any_active() || host.restore_pending() || (recording.is_boolean() && recording.get<bool>()) ||
      host.follows_leading_app()) {
    return fail("Stop eerst opname, soundcheck, scèneherstel of volgen");
  }
  osc::X32* x32 = host.mixer();
  if (!x32) return fail("Verbind eerst met de mixer");
  return x32->mixer();
}

// Has three outcomes: the leading app's view when band_status gives one, the runtime's own status
// for other roles, and for the admin that same status extended with one row per roster member.
json status(const StatusSources& sources, const std::string& role) {
  // A following device shows the leading app's soundcheck as it last arrived.
  if (auto band = band_status(sources)) return std::move(*band);
  const bool is_admin = role == kAdmin;
  json status = sources.runtime.status(is_admin);
  status["controller"] = is_admin;
  if (!is_admin) return status;
  const Instant now = sources.clock.steady_now();
  const auto& owner = sources.owner;
  const Band& soundcheck_band = sources.band;
  json followers = json::array();
  // Goes through the roster rather than the received entries, so a member who was never heard from
  // still gets a row, with online false and protocol 0.
  for (std::string_view name : kRoster) {
    const std::string member(name);
    const bool local = owner && *owner == member;
    const auto peer_entry = soundcheck_band.peers.find(member);
    // The test against end must come first, because fresh reads through the iterator. Every later
    // use of peer_entry and link_entry is guarded by these two flags for the same reason.
    const bool peer_fresh = peer_entry != soundcheck_band.peers.end() && fresh(now, peer_entry->second.seen);
    const auto link_entry = sources.presence.find(member);
    const bool link_fresh = link_entry != sources.presence.end() && fresh(now, link_entry->second.seen);
    int protocol = 0;
    // Being local or a fresh peer is enough for protocol 1. A member known only through the
    // presence link gets 1 only if that link reports it.
    if (local || peer_fresh) {
      protocol = 1;
    } else if (link_fresh) {
      protocol = link_entry->second.soundcheck_protocol ? 1 : 0;
    }
    // The reference is valid until the next emplace_back, so the row is filled completely within
    // this round.
    json& follower = followers.emplace_back(json::object());
    follower["member"] = member;
    follower["local"] = local;
    follower["online"] = local || peer_fresh || link_fresh;
    follower["protocol"] = protocol;
    // Indexing creates the key with null, which remains when no branch below applies.
    json& seen = follower["seen"];
    if (local) {
      seen = run_and_rev(member_or_null(status, "run"), member_or_null(status, "rev"));
    } else if (peer_fresh && peer_entry->second.ack) {
      // A fresh peer without an acknowledgement falls through to the presence link, so its report
      // can still fill the row.
      seen = run_and_rev(peer_entry->second.ack->first, peer_entry->second.ack->second);
    } else if (link_fresh && link_entry->second.soundcheck_seen) {
      seen = run_and_rev(link_entry->second.soundcheck_seen->first, link_entry->second.soundcheck_seen->second);
    }
  }
  status["followers"] = std::move(followers);
  return status;
}

// Sets the flag in both runtimes and passes the state on. While native_visible is true, the
// "soundcheck/foreground" path in api no longer changes the foreground.
void native_visibility(Runtime& soundcheck, bool visible) {
  soundcheck.native_visible = visible;
  soundcheck.v2.native_visible = visible;
  soundcheck.foreground(visible);
}

// The fence can come from the device's own runtime or from a view received from elsewhere. The
// view is judged against the present time, so its answer can change without a new message.
bool fenced(const Runtime& soundcheck, const std::optional<View>& soundcheck_view, const veltra_support::Clock& clock) {
  if (soundcheck.fenced()) return true;
  return soundcheck_view && soundcheck_view->fenced(clock.steady_now());
}

// Dispatches on the exact path. The order of the first tests decides who may do what: the status
// is answered for the given role, and everything after it requires the admin check to pass.
Result<json> api(Host& host, const Parts& parts, const std::string& role, std::string_view path, json body) {
  if (path == "soundcheck/status") return host.status(role);
  VELTRA_TRY(host.admin(role));
  // "soundcheck/v2/" has 14 characters; the remainder goes on as the sub-path. A shorter path is
  // safe here, since substr cuts at the end of the text. The body may be moved because this branch
  // returns.
  if (path.substr(0, 14) == "soundcheck/v2/") return host.advice_api(role, path.substr(14), std::move(body));
  Runtime& soundcheck = parts.runtime;
  const json& id_value = member_or_null(body, "id");
  // A missing or non-text id becomes an empty string, which the basis paths below hand to
  // basis_get.
  const std::string id = id_value.is_string() ? id_value.get<std::string>() : std::string();

  if (path == "soundcheck/defaults") return defaults(host.display_scene(), host.mixer());
  if (path == "soundcheck/foreground") {
    const json& visible = member_or_null(body, "visible");
    if (!visible.is_boolean()) return fail("Voorgrondstatus ontbreekt");
    // The page's report counts only while the native window is not visible; otherwise it is
    // ignored, yet still answered with ok.
    if (!soundcheck.native_visible) soundcheck.foreground(visible.get<bool>());
    return json{{"ok", true}};
  }
  if (path == "soundcheck/basis/list") return soundcheck.list();
  // Both paths give the same answer, the complete basis as a record.
  if (path == "soundcheck/basis/get" || path == "soundcheck/basis/export") {
    VELTRA_ASSIGN(Basis basis, soundcheck.basis_get(id));
    return veltra_support::record::write_value(basis);
  }
  if (path == "soundcheck/basis/import") {
    // Reading only establishes that the record has the right form; import_basis decides whether it
    // is accepted. The reading error is replaced by one general text.
    auto basis = veltra_support::record::read_value<Basis>(member_or_null(body, "basis"));
    if (!basis.ok()) return fail("Ongeldig basisbestand");
    VELTRA_TRY(soundcheck.import_basis(*basis));
    return soundcheck.list();
  }
  if (path == "soundcheck/basis/activate") {
    // Refused during a run, so the active basis is not exchanged underneath it.
    if (soundcheck.any_active()) return fail("Rond eerst de soundcheck af");
    VELTRA_ASSIGN(Basis basis, soundcheck.basis_get(id));
    VELTRA_TRY(soundcheck.activate_basis(std::move(basis)));
    return soundcheck.status(Runtime::kAdministratorForm);
  }
  // Comes after the admin check, so other roles get that refusal and not the feature text.
  if (listed(kDisabled, path)) return fail(kReleaseGate);
  if (path == "soundcheck/meter/start") return meter_start(host, soundcheck, role, body);
  if (path == "soundcheck/basis/start") return basis_start(host, soundcheck, role, body);
  if (path == "soundcheck/check/start") return check_start(host, soundcheck, role, body);
  // Both paths share one handler, which does not receive the path and so cannot tell from its
  // arguments which of them was asked.
  if (path == "soundcheck/measure" || path == "soundcheck/remeasure") return measure(host, parts, body);
  if (path == "soundcheck/next") return next(soundcheck);
  if (path == "soundcheck/skip") return skip(soundcheck);
  if (path == "soundcheck/settings-continue") return settings_continue(soundcheck);
  if (path == "soundcheck/basis/accept") return basis_accept(soundcheck);
  if (path == "soundcheck/finish") return finish(soundcheck, parts.scenes, body);
  if (path == "soundcheck/pause") return pause(soundcheck);
  if (path == "soundcheck/resume") return resume(soundcheck, host.mixer());
  if (path == "soundcheck/stop") return stop(soundcheck);
  return fail("Onbekende soundcheckfunctie");
}

}  // namespace korvala_core::soundcheck
