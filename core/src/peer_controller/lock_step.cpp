#include "lock_step.hpp"

#include <korvala_core/peer/exchange.hpp>

namespace korvala_core::peer_controller {

using nlohmann::json;

namespace {

constexpr const char* kTimedOut =
    "Luisterstand geannuleerd: alle vijf apps moeten dezelfde verbinding én een opgeslagen herstelkopie bevestigen "
    "(update alle apps)";

bool every_member(const Controller& c, const std::function<bool(const peer::Presence&)>& test) {
  for (const auto member_name : kRoster) {
    const auto found = c.peer.presence.find(std::string(member_name));
    if (found == c.peer.presence.end() || !test(found->second)) return false;
  }
  return true;
}

// Writes the secured attenuation: "writing", the mixes, then "active".
void write_lock(Controller& c, const global::Lock& before) {
  c.data.band_lock->phase = "writing";
  if (auto saved = c.save(); !saved) {
    c.data.band_lock = before;
    c.peer.last_error = saved.error();
    return;
  }
  const auto to_recovery = [&c] {
    c.data.band_lock->phase = "recovery";
    (void)c.save();
  };
  if (!c.data.duck || !c.data.duck->target) {
    // Nothing secured to write: the lock waits for the checked recovery.
    c.peer.last_error = "Herstelkopie ontbreekt; er wordt niets naar de mixer geschreven";
    to_recovery();
    return;
  }
  const Mixes target = *c.data.duck->target;
  if (auto applied = c.apply_all(target); !applied) {
    c.peer.last_error = applied.error();
    if (!c.data.duck) {
      (void)c.release_lock();
    } else {
      to_recovery();
    }
    return;
  }
  c.data.duck->pending = false;
  c.data.band_lock->phase = "active";
  if (auto saved = c.save(); !saved) {
    c.data.band_lock->phase = "recovery";
    c.peer.last_error = saved.error();
  }
}

}  // namespace

void lock_step(Controller& c) {
  if (!c.data.band_lock) return;
  const global::Lock lock = *c.data.band_lock;
  if (lock.phase == "preparing") {
    if (c.data.duck) {
      c.data.band_lock->phase = "recovery";
      (void)c.save();
      return;
    }
  } else if (lock.phase != "securing") {
    return;
  }

  const std::uint64_t now = global::now_ms(*c.clock);
  const std::uint64_t elapsed = now > lock.started_ms ? now - lock.started_ms : 0;
  if (elapsed > global::kUnwrittenLimitMs) {
    auto canceled = c.cancel_unwritten();
    c.peer.last_error = canceled ? std::string(kTimedOut) : canceled.error();
    return;
  }
  if (lock.live != c.mixer_connected() || (lock.live && lock.host != c.mixer_host)) {
    if (auto canceled = c.cancel_unwritten(); !canceled) c.peer.last_error = canceled.error();
    return;
  }
  if (!c.quorum(lock)) return;

  if (lock.phase == "preparing") {
    if (every_member(c, [](const peer::Presence& p) { return p.recovery_protocol; })) {
      if (auto prepared = c.prepare_checkpoint(lock); !prepared) c.peer.last_error = prepared.error();
    }
    return;
  }
  if (!c.data.recovery_copy) {
    c.peer.last_error = "Herstelkopie ontbreekt; er wordt niets naar de mixer geschreven";
    return;
  }
  const std::string digest = c.data.recovery_copy->envelope.digest;
  if (!every_member(c, [&](const peer::Presence& p) { return p.recovery_protocol && p.recovery_ack == digest; })) {
    return;
  }
  write_lock(c, lock);
}

std::optional<ShareServing> plan_share(Controller& c) {
  if (!c.recovery_share) return std::nullopt;
  if (c.clock->steady_now() - c.recovery_share->started > takeover::kShareLifetime) {
    c.recovery_share.reset();
    return std::nullopt;
  }
  ShareServing serving{peer::accept_arrivals(c.recovery_share->listener).streams,
                       std::move(c.recovery_share->reception), c.recovery_share->code, c.data.device_id,
                       c.recovery_share->include_last};
  c.recovery_share->reception = peer::Reception();
  return serving;
}

void serve_share(veltra_support::Guarded<Controller>& guarded, ShareServing& serving) {
  const std::string code = serving.code;
  const bool include_last = serving.include_last;
  const peer::Handler handler = [&guarded, code, include_last](json request) -> veltra_support::Result<json> {
    auto lock = guarded.lock();
    if (!lock) return veltra_support::fail("De bediening moet opnieuw worden gestart");
    const Controller& c = **lock;
    // The share may have been withdrawn while the request was on its way.
    if (!c.recovery_share || c.recovery_share->code != code) return veltra_support::fail("Bandverbinding onderbroken");
    return c.drive_recovery_share(include_last, request);
  };
  serving.reception.serve(std::move(serving.accepted), {{"admin", serving.code}}, serving.coordinator, handler, 1,
                          *veltra_support::system_clock(), std::chrono::milliseconds(0));
  auto lock = guarded.lock();
  if (!lock) return;
  Controller& c = **lock;
  if (c.recovery_share && c.recovery_share->code == code) c.recovery_share->reception = std::move(serving.reception);
}

}  // namespace korvala_core::peer_controller
