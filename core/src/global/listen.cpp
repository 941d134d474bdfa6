// The band-wide listening lock: "mix/duck" on a leading app, the two ways a lock ends, the
// quorum of the five member apps and the check before a mixer (re)connection. Runs under the
// app core's lock, in API calls and in the band tick.
#include <korvala_core/global/listen.hpp>

#include <korvala_core/api_values.hpp>
#include <korvala_core/duck.hpp>
#include <veltra_support/random.hpp>

namespace korvala_core::global {

using nlohmann::json;
using veltra_support::fail;
using veltra_support::Result;
using veltra_support::Status;

namespace {

constexpr auto kFresh = std::chrono::seconds(6);  // whole seconds elapsed at most 5

}  // namespace

Result<json> listen(const Parts& parts, Host& host, const std::string& role, const json& body) {
  VELTRA_TRY(host.admin_only(role));
  const json& active = member_or_null(body, "active");
  if (!active.is_boolean()) return fail("Luisterstand verwacht aan/uit");

  if (active.get<bool>()) {
    VELTRA_TRY(host.editable());
    // "mix/duck" starts only with a mixer connection, so the lock this app makes is always a live
    // one; a lock without a mixer only arrives from the data file or a hand-over packet.
    Lock lock;
    lock.id = veltra_support::uuid_v4();
    lock.coordinator = parts.device_id;
    lock.phase = "preparing";
    lock.live = true;
    lock.host = parts.mixer_host;
    lock.started_ms = now_ms(parts.clock);
    double attenuation = duck::kDefaultAttenuationDb;
    if (body.contains("duck_db")) {
      VELTRA_ASSIGN(attenuation, number(body["duck_db"], "Luisterstand"));
    }
    lock.attenuation = duck::clamp_attenuation(attenuation);
    VELTRA_TRY(Lock::validate(lock));
    parts.band_lock = lock;
    if (auto saved = host.save(); !saved) {
      parts.band_lock.reset();
      return fail(std::move(saved).error());
    }
    return json{{"active", false}, {"pending", true}};
  }

  if (!parts.band_lock) return fail("Luisterstand is niet actief");
  const std::string phase = parts.band_lock->phase;
  if (phase == "preparing" || phase == "securing") {
    VELTRA_TRY(cancel_unwritten(parts, host));
    return json{{"active", false}, {"canceled", true}, {"pending", false}};
  }
  if (parts.duck) {
    parts.band_listening = true;
    auto restored = host.listening_mode(role, json{{"active", false}});
    parts.band_listening = false;
    if (!restored) return fail(std::move(restored).error());
  }
  VELTRA_TRY(host.release_lock());
  return json{{"active", false}, {"pending", false}, {"restored", true}};
}

Status cancel_unwritten(const Parts& parts, Host& host) {
  // A failed release puts back everything it changed itself.
  const std::optional<Duck> kept = parts.duck;
  parts.duck.reset();
  if (auto released = host.release_lock(); !released) {
    parts.duck = kept;
    return fail(std::move(released).error());
  }
  return {};
}

bool quorum(const peer::Runtime& band_link, const veltra_support::Clock& clock, const Lock& lock) {
  const auto now = clock.steady_now();
  for (const auto member_name : kRoster) {
    const auto found = band_link.presence.find(std::string(member_name));
    if (found == band_link.presence.end()) return false;
    const peer::Presence& presence = found->second;
    if (now - presence.seen >= kFresh || presence.lock_ack != lock.id || presence.live != lock.live) return false;
    if (lock.live && presence.mixer != lock.host) return false;
  }
  return true;
}

Status connect_guard(const std::optional<peer::Config>& config, const peer::Runtime& band_link,
                     const std::optional<Lock>& band_lock, const veltra_support::Clock& clock, const json& body) {
  if (config && config->is_follow() && !band_link.exchanged) {
    return fail("Wacht eerst tot de bandkoppeling is bevestigd");
  }
  if (!band_lock) return {};
  const Lock& lock = *band_lock;
  if (!lock.live) return fail("Herstel eerst de gezamenlijke simulatie-luisterstand");
  const json& host = member_or_null(body, "host");
  const bool same = host.is_string() ? lock.host && *lock.host == host.get_ref<const std::string&>() : !lock.host;
  if (!same) return fail("Herstel vereist dezelfde mixer als de gezamenlijke luisterstand");
  if (config && config->is_host() && !quorum(band_link, clock, lock)) {
    return fail("Herstel wacht op alle vijf vergrendelde apps, verbonden met dezelfde mixer");
  }
  return {};
}

}  // namespace korvala_core::global
