// The app API entry: the fixed order of checks (pause, body, the two paths without a session,
// the token, the families that fence themselves, the soundcheck fence, the user switch, the
// member of the call, the listen-along guard) and then the path table.
#include <korvala_core/controller.hpp>
#include <korvala_core/ruvo_admin/native.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <string_view>

#include <korvala_core/api_values.hpp>
#include <korvala_core/osc/x32.hpp>
#include <veltra_support/random.hpp>

#include "ruvo_host.hpp"

namespace korvala_core {

using nlohmann::json;
using veltra_support::fail;
using veltra_support::Result;
using veltra_support::Status;

namespace {

constexpr const char* kAdmin = "admin";

// substr shortens the length when the text is shorter than the prefix, so a short path compares
// unequal instead of reading too far.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The paths that still answer while a soundcheck holds the fence.
constexpr std::array<std::string_view, 9> kSoundcheckAllowed = {
    "state",         "network/start",  "network/status", "network/rescan", "network/stop",
    "status/lights", "recorder/state", "peer/status",    "bootstrap",
};

json optional_text(const std::optional<std::string>& value) { return value ? json(*value) : json(nullptr); }

// The answer both for a search that is not running and for one just stopped, so the app gets the
// same fields in either case.
json search_stopped() {
  return json{{"started", false}, {"mixers", json::array()}, {"managers", json::array()}};
}

}  // namespace

// ---- Session -----------------------------------------------------------------------------

bool Controller::token_matches(const std::optional<std::string>& token) const {
  // Without a session no token matches, not even an absent one. The comparison takes constant
  // time.
  return token && session_token && veltra_support::constant_time_equal(*token, *session_token);
}

// The token is tested before the role, so a caller without a session does not learn whether a mix
// has been chosen.
Result<std::string> Controller::auth(const std::optional<std::string>& token) const {
  if (!token_matches(token)) return fail("Sessie verlopen. Koppel de app opnieuw.");
  auto role = local_role();
  if (!role) return fail("Kies eerst je eigen mix");
  return *role;
}

json Controller::bootstrap() const {
  // Without online rights, or with explicit Beheer, the stored device role is shown as it is.
  // Otherwise the browser role is used, so that a stored "admin" is not shown without the right to
  // it.
  std::optional<std::string> shown_role =
      (!data.online_rights || explicit_beheer()) ? data.device_role : browser_role();
  return json{{"device_role", optional_text(shown_role)},
              {"device_owner", optional_text(device_owner())},
              {"beheer_device", explicit_beheer()}};
}

// Opens a session for a member name or "admin", passed in "pin". The first pairing binds the
// device; later ones have to give the same name. A token is made only after a changed binding has
// been saved.
Result<json> Controller::pair(const json& body) {
  VELTRA_ASSIGN(std::string pin, text(member_or_null(body, "pin"), "App-gebruiker"));
  if (pin == kAdmin) {
    if (!explicit_beheer()) return fail("Dit toestel heeft lidtoegang. Beheerrechten zijn niet bevestigd.");
  } else if (!is_member(pin)) {
    return fail("Kies je eigen naam of beheer");
  }

  // Without online rights the stored role binds the device. With them the owner does, and when
  // there is none a bridge role that is a member's; a bridge role of "admin" binds nobody.
  std::optional<std::string> bound;
  if (!data.online_rights) {
    bound = data.device_role;
  } else {
    bound = device_owner();
    if (!bound && data.bridge_role && *data.bridge_role != kAdmin) bound = data.bridge_role;
  }
  if (bound && *bound != pin) return fail("Dit apparaat is ingesteld voor een andere gebruiker");

  // A copy of the data from before the change, handed to save_or_restore as what to go back to. A
  // failed save also ends the pairing here, and the previous session token stays in force.
  Data before = data;
  bool changed = false;
  if (!data.device_role) {
    data.device_role = pin;
    changed = true;
  }
  // Only a member can become the owner. Pairing as "admin" sets the role alone and leaves the
  // owner open for a later pairing.
  if (!data.device_owner && is_member(pin)) {
    data.device_owner = pin;
    changed = true;
  }
  if (changed) VELTRA_TRY(save_or_restore(std::move(before)));

  // There is one session token, so a new pairing ends the session that held the previous one.
  session_token = veltra_support::uuid_v4();
  return json{{"token", *session_token}, {"role", local_role().value_or(pin)}};
}

// ---- Fence and guard ---------------------------------------------------------------------

Status Controller::api_fence(std::string_view path) const {
  // When the mixer is gone and the soundcheck allows reconnecting, these three paths pass the
  // fence. Without this the check would block the very connection it needs to go on.
  if (!mixer_connected() && soundcheck.reconnect_allowed() &&
      (path == "live/startup" || path == "live/connect" || path == "live/disconnect")) {
    return {};
  }
  if (!soundcheck_fenced()) return {};
  for (std::string_view allowed : kSoundcheckAllowed) {
    if (path == allowed) return {};
  }
  return fail("Soundcheck bezig: rond de check af voordat je andere instellingen of mixen wijzigt");
}

// Blocks mix and profile changes while somebody else listens along. During a session only its
// listener passes. When the stored session could not be loaded the listener is unknown, so only a
// device without an owner passes. With neither, there is nothing to guard.
Status Controller::listen_along_guard() const {
  const auto owner = device_owner();
  if (iem.session) {
    if (owner && *owner == iem.session->listener) return {};
  } else if (iem.load_error) {
    if (!owner) return {};
  } else {
    return {};
  }
  return fail("Een andere gebruiker luistert mee via deze brug; bediening staat tijdelijk uit");
}

// ---- The path table ----------------------------------------------------------------------

namespace {

// Holds views and references to the locals of Controller::api, so it is valid only during that
// call; a handler that needs a value later has to copy it.
struct Call {
  std::string_view path;
  const std::string& role;
  const std::string& member;
  const json& body;
};

using Handler = Result<json> (*)(Controller&, const Call&);

// kGuard is the listen-along guard's row: it runs for "mix/" and "profile/" paths and lets the
// matching go on with the next rows.
enum class Match { kExact, kPrefix, kGuard };

// The guard row has no handler, so its match has to be dealt with before a handler is called.
struct Route {
  Match match;
  std::string_view path;
  Handler handler;
};

}  // namespace

// The handlers of the path table; nested in the Controller so that they reach its parts.
struct Controller::Routes {
  // The reading is done for the owner of the device, while the role of the session only decides
  // whether it is done as "admin".
  static Result<json> inspect_read(Controller& c, const Call& call) {
    auto owner = c.device_owner();
    if (!owner) return fail("Kies eerst de vaste gebruiker van dit apparaat");
    return c.ruvo_read(*owner, call.role == kAdmin, call.body);
  }

  static Result<json> recorder(Controller& c, const Call& call) {
    // Only reading the recorder's state is open to members; the other recorder paths need Beheer.
    if (call.path != "recorder/state") VELTRA_TRY(c.require_beheer());
    const auto& songs = c.data.songs;
    const auto at = std::find(songs.begin(), songs.end(), c.data.song);
    // Counts from 1: the third song gives 3, and a song missing from the list gives 1.
    const std::uint64_t place = at == songs.end() ? 1 : static_cast<std::uint64_t>(at - songs.begin()) + 1;
    return c.recorder.api(call.path, call.body, c.data.song, place);
  }

  static Result<json> song_input(Controller& c, const Call& call) { return c.ruvodezoru_api(call.path, call.body); }

  static Result<json> status_lights(Controller& c, const Call& call) {
    VELTRA_TRY(c.lights.refresh(call.body));
    // While the soundcheck is fenced, the lights come from the cache and the mixer is not handed
    // over.
    if (c.soundcheck_fenced()) return c.lights.cached(*c.clock, false);
    return c.lights.state(*c.clock, c.x32.get(), false);
  }

  static Result<json> network_start(Controller& c, const Call&) {
    // The service is made once; starting again while it runs only polls it and gives its status. A
    // failed start leaves the search empty, so the next call tries again.
    if (!c.discovery) {
      auto started = c.discovery_mdns ? discovery::Service::start(c.discovery_mdns) : discovery::Service::start();
      if (!started.ok()) return fail(std::move(started).error());
      c.discovery.emplace(std::move(*started));
    }
    c.discovery->poll();
    return c.discovery->status();
  }

  static Result<json> network_status(Controller& c, const Call&) {
    if (!c.discovery) return search_stopped();
    c.discovery->poll();
    return c.discovery->status();
  }

  static Result<json> network_rescan(Controller& c, const Call&) {
    // Unlike the status, a rescan is an error without a running search.
    if (!c.discovery) return fail("Start eerst automatisch zoeken");
    c.discovery->rescan();
    return json{{"requested", true}};
  }

  static Result<json> network_stop(Controller& c, const Call&) {
    // Destroys the service, so a later start makes a new one.
    c.discovery.reset();
    return search_stopped();
  }

  static Result<json> peer_join(Controller& c, const Call& call) {
    const auto owner = c.device_owner();
    // Joining is done in the name of the owner, where hosting and stopping use the role of the
    // session. A device without an owner cannot join.
    if (!owner) return fail("Kies eerst het vaste bandlid van dit apparaat");
    return c.configure_peer(*owner, call.path, call.body);
  }

  static Result<json> peer_configure(Controller& c, const Call& call) { return c.configure_peer(call.role, call.path, call.body); }

  static Result<json> peer_status(Controller& c, const Call& call) { return c.peer_status(call.role); }

  static Result<json> live_disconnect(Controller& c, const Call&) {
    c.disconnect_mixer();
    return json{{"connected", false}};
  }

  static Result<json> mix_duck(Controller& c, const Call& call) {
    // Whether this app leads decides both which lock counts and which route is taken. Without a
    // mixer, a leading app holding a lock that is not live passes; one holding a live lock is told
    // to connect first.
    const bool leading = c.data.peer && c.data.peer->is_host();
    // A lock without a mixer (from the data file or a hand-over packet) fences the connection
    // until it ends, so only the band-wide switch can end it.
    const bool simulation_lock = leading && c.data.band_lock && !c.data.band_lock->live;
    if (!c.mixer_connected() && !simulation_lock) return fail("Verbind eerst met de X32");
    // A leading app attenuates band-wide, through the band-wide listening lock.
    if (leading) return c.peer_listen(call.role, call.body);
    return c.duck(call.role, call.body);
  }

  static Result<json> mix_group(Controller& c, const Call& call) { return c.group(call.member, call.body); }

  static Result<json> profile(Controller& c, const Call& call) { return c.profile(call.member, call.path, call.body); }

  static Result<json> live_recover(Controller& c, const Call& call) {
    VELTRA_ASSIGN(json answer, c.checked_recovery(call.role, call.body));
    // Cleared only after a successful recovery. A failure returns on the line above and the
    // confirmation stays pending.
    c.confirm_pending = false;
    return answer;
  }

  static Result<json> mix_undo(Controller& c, const Call& call) { return c.undo_member(call.member); }

  static Result<json> live_connect(Controller& c, const Call& call) {
    // The peer guard goes first, so a refusal leaves the mixer connection untouched.
    VELTRA_TRY(c.peer_connect_guard(call.body));
    VELTRA_ASSIGN(json answer, c.connect(call.role, call.body, !kRecover));
    // A remaining attenuation or band lock keeps the confirmation pending even though the
    // connection succeeded; browser requests are refused until it is cleared.
    if (!c.data.duck && !c.data.band_lock) c.confirm_pending = false;
    return answer;
  }

  static Result<json> mix_master(Controller& c, const Call& call) { return c.master(call.role, call.body); }

  static Result<json> mix_send(Controller& c, const Call& call) { return c.change_selected(call.member, call.body, !kOnlyChanged); }

  static Result<json> mix_fx(Controller& c, const Call& call) {
    // Tested here because the allowed target depends on the owner and the listen-along session,
    // not on the role in the call.
    VELTRA_TRY(c.fx_check(call.member));
    return c.fx_change_selected(call.member, call.body, !kFieldsOnly);
  }

  // The listen-along paths run for the device owner ("admin" without one); a switch moves the
  // shown user along with it.
  static Result<json> listen_along(Controller& c, const Call& call) {
    const auto owner = c.device_owner();
    // A failure returns here, before the shown user is moved.
    VELTRA_ASSIGN(json answer, c.iem_api(owner.value_or(kAdmin), call.path, call.body));
    const bool start = call.path == "iem/start";
    if (start) {
      // The app now shows the member being listened to, as known after the start.
      c.user = c.iem.edit_target();
    } else if (call.path == "iem/stop" || call.path == "iem/recover") {
      // The user goes back to the owner only when both the session and its load error are gone.
      // Otherwise the listened mix stays in view, since the session has not ended.
      if (!c.iem.session && !c.iem.load_error) c.user = owner;
    } else {
      // Paths that switch nothing return their answer unchanged, without "view_role".
      return answer;
    }
    // Without a shown user the device role is given, and null when that is missing too.
    if (answer.is_object()) answer["view_role"] = optional_text(c.user ? c.user : c.data.device_role);
    return answer;
  }

  static Result<json> songs(Controller& c, const Call& call) { return c.song_api(call.path, call.body); }

  static Result<json> profiles_export(Controller& c, const Call& call) { return c.profiles_export(call.role, call.member); }

  static Result<json> profiles_import(Controller& c, const Call&) { return c.profiles_import(); }

  static Result<json> state_view(Controller& c, const Call& call) { return c.state(call.role, call.member); }

  static Result<json> scene_backups(Controller& c, const Call& call) { return c.scene_backup_api(call.path, call.body); }

  static Result<json> takeover(Controller& c, const Call& call) { return c.takeover_api(call.role, call.path, call.body); }

  // The size has to equal the number of rows. With a row too few, the array is filled up with an
  // exact match on an empty path and a null handler, which an empty request path would then call.
  static const std::array<Route, 42> kRoutes;
};

// Tested in this order: the prefix rows come before the exact ones, and the guard row before
// every "mix/" and "profile/" row.
const std::array<Route, 42> Controller::Routes::kRoutes = {{
    {Match::kExact, "inspect/read", inspect_read},
    {Match::kExact, "status/lights", status_lights},
    {Match::kPrefix, "recorder/", recorder},
    {Match::kPrefix, "scene/", scene_backups},
    {Match::kPrefix, "iem/", listen_along},
    {Match::kGuard, "", nullptr},
    {Match::kExact, "network/start", network_start},
    {Match::kExact, "network/status", network_status},
    {Match::kExact, "network/rescan", network_rescan},
    {Match::kExact, "network/stop", network_stop},
    {Match::kExact, "state", state_view},
    {Match::kExact, "peer/host", peer_configure},
    {Match::kExact, "peer/stop", peer_configure},
    {Match::kExact, "peer/join", peer_join},
    {Match::kExact, "peer/status", peer_status},
    {Match::kExact, "ruvodezoru/stop", song_input},
    {Match::kExact, "ruvodezoru/start", song_input},
    {Match::kExact, "ruvodezoru/automatic", song_input},
    {Match::kExact, "recovery/export", takeover},
    {Match::kExact, "recovery/import", takeover},
    {Match::kExact, "recovery/release", takeover},
    {Match::kExact, "recovery/share", takeover},
    {Match::kExact, "recovery/fetch", takeover},
    {Match::kExact, "recovery/stop-sharing", takeover},
    {Match::kExact, "live/disconnect", live_disconnect},
    {Match::kExact, "profile/compare", profile},
    {Match::kExact, "profile/save", profile},
    {Match::kExact, "profile/load", profile},
    {Match::kExact, "live/recover", live_recover},
    {Match::kExact, "live/connect", live_connect},
    {Match::kExact, "live/startup", live_connect},
    {Match::kExact, "mix/master", mix_master},
    {Match::kExact, "mix/send", mix_send},
    {Match::kExact, "mix/undo", mix_undo},
    {Match::kExact, "mix/duck", mix_duck},
    {Match::kExact, "mix/fx", mix_fx},
    {Match::kExact, "mix/group", mix_group},
    {Match::kExact, "song", songs},
    {Match::kExact, "song/list", songs},
    {Match::kExact, "song/step", songs},
    {Match::kExact, "profiles/export", profiles_export},
    {Match::kExact, "profiles/import", profiles_import},
}};

// The target is judged against the owner of the device, so without an owner effects cannot be
// changed.
Status Controller::fx_check(const std::string& member_name) const {
  const auto owner = device_owner();
  if (owner && fx_target_allowed(*owner, member_name)) return {};
  return fail("FX-bediening vraagt je eigen mix of een bevestigde IEM-meeluistermix");
}

// Runs one app call from start to end. The first check that fails gives the answer, and the
// handlers can count on a body that is an object, a role and a member that have been settled, and
// a path that passed the soundcheck fence.
Result<json> Controller::api(std::string_view path, json body, const std::optional<std::string>& token,
                             const std::optional<std::string>& member_name) {
  if (paused) return fail("App gepauzeerd na zes uur; open de app opnieuw");
  if (!body.is_object()) return fail("Bericht moet een JSON-object zijn");
  // These two paths need no token, because the app uses them before it has one: the first tells
  // who the device belongs to, the second hands out the token.
  if (path == "bootstrap") return bootstrap();
  if (path == "pair") return pair(body);

  std::string role;
  // While a check is active, a session without Beheer may still stop it. The token has to match,
  // and the "admin" role given here holds for this one call. Other calls get their role from auth.
  if (!explicit_beheer() && soundcheck.any_active() &&
      (path == "soundcheck/stop" || path == "soundcheck/v2/stop") && token_matches(token)) {
    role = kAdmin;
  } else {
    VELTRA_ASSIGN(role, auth(token));
  }

  if (path == "ruvo/native") {
    RuvoHost host(*this);
    return ruvo_admin::ruvo_native_api(host.admin_tools(), role, body);
  }
  // Has to come before the plain "soundcheck/" test, which matches these paths too. The prefix is
  // 24 characters long, so the rest is what follows its last slash.
  if (starts_with(path, "soundcheck/v2/reference/")) return soundcheck_reference_api(role, path.substr(24), body);
  // The body can be moved because this call returns at once and nothing below reads it.
  if (starts_with(path, "soundcheck/")) return soundcheck_api(role, path, std::move(body));
  if (starts_with(path, "startmix/")) return startmix_api(role, path, body);

  // The soundcheck and startmix families have returned above, so this fence does not block them;
  // otherwise a running check could not be operated.
  VELTRA_TRY(api_fence(path));
  if (path == "user/switch") return switch_user(role, body);

  // A member given with the call goes before the one in the body. A "member" in the body that is
  // not text counts as absent.
  std::optional<std::string> requested = member_name;
  if (!requested) {
    const json& named = member_or_null(body, "member");
    if (named.is_string()) requested = named.get<std::string>();
  }
  // The role limits which member may be asked for, so the handlers use this result and not the raw
  // name from the request.
  VELTRA_ASSIGN(std::string member_of_call, member(role, requested));

  const Call call{path, role, member_of_call, body};
  for (const Route& route : Routes::kRoutes) {
    switch (route.match) {
      case Match::kGuard:
        // The slash matters: "profiles/export" and "profiles/import" do not start with "profile/"
        // and skip this guard. When it passes, the break leaves only the switch and the loop goes
        // on to the row that handles the path.
        if (starts_with(path, "mix/") || starts_with(path, "profile/")) VELTRA_TRY(listen_along_guard());
        break;
      case Match::kExact:
        // The first matching row ends the search, so a second row for the same path would never
        // run.
        if (path == route.path) return route.handler(*this, call);
        break;
      case Match::kPrefix:
        if (starts_with(path, route.path)) return route.handler(*this, call);
        break;
    }
  }
  return fail("Onbekende app-actie");
}

}  // namespace korvala_core
