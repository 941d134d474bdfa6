// The band-wide listening lock on the Controller: "mix/duck" on a leading app, the two ways a
// lock ends, the quorum of the five member apps and the check before a mixer (re)connection.
// Runs under the Controller lock, in API calls and in the band tick.
#include <korvala_core/controller.hpp>

#include <korvala_core/api_values.hpp>
#include <korvala_core/duck.hpp>
#include <veltra_support/random.hpp>

namespace korvala_core {

using nlohmann::json;
using veltra_support::fail;
using veltra_support::Result;
using veltra_support::Status;

namespace {

constexpr auto kFresh = std::chrono::seconds(6);  // whole seconds elapsed at most 5

}  // namespace

namespace global {

std::uint64_t now_ms(const veltra_support::Clock& clock) {
  const auto since = clock.system_now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace global

Result<json> Controller::peer_listen(const std::string& role, const json& body) {
  VELTRA_TRY(admin(role));
  const json& active = member_or_null(body, "active");
  if (!active.is_boolean()) return fail("Luisterstand verwacht aan/uit");

  if (active.get<bool>()) {
    VELTRA_TRY(editable());
    // "mix/duck" starts only with a mixer connection, so the lock this app makes is always a live
    // one; a lock without a mixer only arrives from the data file or a hand-over packet.
    global::Lock lock;
    lock.id = veltra_support::uuid_v4();
    lock.coordinator = data.device_id;
    lock.phase = "preparing";
    lock.live = true;
    lock.host = mixer_host;
    lock.started_ms = global::now_ms(*clock);
    double attenuation = duck::kDefaultAttenuationDb;
    if (body.contains("duck_db")) {
      VELTRA_ASSIGN(attenuation, number(body["duck_db"], "Luisterstand"));
    }
    lock.attenuation = duck::clamp_attenuation(attenuation);
    VELTRA_TRY(global::Lock::validate(lock));
    data.band_lock = lock;
    if (auto saved = save(); !saved) {
      data.band_lock.reset();
      return fail(std::move(saved).error());
    }
    return json{{"active", false}, {"pending", true}};
  }

  if (!data.band_lock) return fail("Luisterstand is niet actief");
  const std::string phase = data.band_lock->phase;
  if (phase == "preparing" || phase == "securing") {
    VELTRA_TRY(cancel_unwritten());
    return json{{"active", false}, {"canceled", true}, {"pending", false}};
  }
  if (data.duck) {
    band_listening = true;
    auto restored = duck(role, json{{"active", false}});
    band_listening = false;
    if (!restored) return fail(std::move(restored).error());
  }
  VELTRA_TRY(release_lock());
  return json{{"active", false}, {"pending", false}, {"restored", true}};
}

Status Controller::cancel_unwritten() {
  const Data kept = data;
  data.duck.reset();
  if (auto released = release_lock(); !released) {
    data = kept;
    return fail(std::move(released).error());
  }
  return {};
}

bool Controller::quorum(const global::Lock& lock) const {
  const auto now = clock->steady_now();
  for (const auto member_name : kRoster) {
    const auto found = peer.presence.find(std::string(member_name));
    if (found == peer.presence.end()) return false;
    const peer::Presence& presence = found->second;
    if (now - presence.seen >= kFresh || presence.lock_ack != lock.id || presence.live != lock.live) return false;
    if (lock.live && presence.mixer != lock.host) return false;
  }
  return true;
}

Status Controller::peer_connect_guard(const json& body) const {
  if (data.peer && data.peer->is_follow() && !peer.exchanged) return fail("Wacht eerst tot de bandkoppeling is bevestigd");
  if (!data.band_lock) return {};
  const global::Lock& lock = *data.band_lock;
  if (!lock.live) return fail("Herstel eerst de gezamenlijke simulatie-luisterstand");
  const json& host = member_or_null(body, "host");
  const bool same = host.is_string() ? lock.host && *lock.host == host.get_ref<const std::string&>() : !lock.host;
  if (!same) return fail("Herstel vereist dezelfde mixer als de gezamenlijke luisterstand");
  if (data.peer && data.peer->is_host() && !quorum(lock)) {
    return fail("Herstel wacht op alle vijf vergrendelde apps, verbonden met dezelfde mixer");
  }
  return {};
}

}  // namespace korvala_core
