/*
 * Brings a band lock from preparing through securing and writing to active, at most one stage of
 * waiting per call, and serves a recovery share. Until `write_lock` starts, a lock can still be
 * cancelled, because no mix has been sent; after that a failure leads to recovery or release. For
 * the share, `plan_share` takes the reception out of the shared state, and `serve_share` works on
 * it and puts it back if the same share is still offered.
 */
#include "lock_step.hpp"

#include <korvala_core/global/listen.hpp>
#include <korvala_core/peer/exchange.hpp>

namespace korvala_core::peer_controller {

using nlohmann::json;

namespace {

constexpr const char* kTimedOut =
    "Luisterstand geannuleerd: alle vijf apps moeten dezelfde verbinding én een opgeslagen herstelkopie bevestigen "
    "(update alle apps)";

// A roster member without a presence entry counts as a no, so one app that has not reported holds
// the step back.
bool every_member(const Parts& p, const std::function<bool(const peer::Presence&)>& test) {
  for (const auto member_name : kRoster) {
    const auto found = p.band_link.presence.find(std::string(member_name));
    if (found == p.band_link.presence.end() || !test(found->second)) return false;
  }
  return true;
}

// Writes the secured attenuation: "writing", the mixes, then "active".
void write_lock(const Parts& p, Host& host, const global::Lock& before) {
  // The phase is saved before the first mix goes out, so the stored data shows that writing may
  // have begun if the app stops halfway.
  p.data.band_lock->phase = "writing";
  if (auto saved = host.save(); !saved) {
    // Nothing has reached the mixer yet, so the earlier lock is put back whole and a later tick
    // can try again.
    p.data.band_lock = before;
    p.band_link.last_error = saved.error();
    return;
  }
  const auto to_recovery = [&p, &host] {
    p.data.band_lock->phase = "recovery";
    (void)host.save();
  };
  if (!p.data.duck || !p.data.duck->target) {
    // Nothing secured to write: the lock waits for the checked recovery.
    p.band_link.last_error = "Herstelkopie ontbreekt; er wordt niets naar de mixer geschreven";
    to_recovery();
    return;
  }
  // A copy, because `duck` may be gone after a failed write, as the test below allows for.
  const Mixes target = *p.data.duck->target;
  if (auto applied = host.write_mixes(target); !applied) {
    p.band_link.last_error = applied.error();
    // Without a `duck` there is no target left to recover from and the lock is released; otherwise
    // it is kept for recovery.
    if (!p.data.duck) {
      (void)host.release_lock();
    } else {
      to_recovery();
    }
    return;
  }
  // Both changes go into one save. If that fails, the mixes are already written, so the lock moves
  // to recovery and not back to `before`.
  p.data.duck->pending = false;
  p.data.band_lock->phase = "active";
  if (auto saved = host.save(); !saved) {
    p.data.band_lock->phase = "recovery";
    p.band_link.last_error = saved.error();
  }
}

}  // namespace

void lock_step(const Parts& p, Host& host) {
  if (!p.data.band_lock) return;
  // A copy, because the host calls below may change or clear the lock in `p.data`.
  const global::Lock lock = *p.data.band_lock;
  if (lock.phase == "preparing") {
    // A `duck` beside a lock that is still preparing does not fit this sequence, so the lock goes
    // to recovery and no mix is written.
    if (p.data.duck) {
      p.data.band_lock->phase = "recovery";
      (void)host.save();
      return;
    }
  } else if (lock.phase != "securing") {
    return;
  }

  const std::uint64_t now = global::now_ms(p.clock);
  // The subtraction is unsigned: with a start of 1500 and a clock at 1000 it would wrap to a huge
  // value and cancel the lock, so it counts as 0.
  const std::uint64_t elapsed = now > lock.started_ms ? now - lock.started_ms : 0;
  if (elapsed > global::kUnwrittenLimitMs) {
    auto canceled = host.cancel_unwritten();
    p.band_link.last_error = canceled ? std::string(kTimedOut) : canceled.error();
    return;
  }
  // A lock belongs to the mixer connection it was made for. If a mixer came or went, or a live
  // lock names another host, it is cancelled before anything is written.
  if (lock.live != (p.mixer != nullptr) || (lock.live && lock.host != p.mixer_host)) {
    if (auto canceled = host.cancel_unwritten(); !canceled) p.band_link.last_error = canceled.error();
    return;
  }
  // Without a quorum the lock just waits; the time limit above ends that wait.
  if (!global::quorum(p.band_link, p.clock, lock)) return;

  if (lock.phase == "preparing") {
    if (every_member(p, [](const peer::Presence& p) { return p.recovery_protocol; })) {
      if (auto prepared = host.freeze_recovery_point(lock); !prepared) p.band_link.last_error = prepared.error();
    }
    return;
  }
  if (!p.data.recovery_copy) {
    p.band_link.last_error = "Herstelkopie ontbreekt; er wordt niets naar de mixer geschreven";
    return;
  }
  const std::string digest = p.data.recovery_copy->envelope.digest;
  // Each acknowledgement must name the digest of this very copy, so one given for an earlier copy
  // does not count.
  if (!every_member(p, [&](const peer::Presence& p) { return p.recovery_protocol && p.recovery_ack == digest; })) {
    return;
  }
  write_lock(p, host, lock);
}

std::optional<ShareServing> plan_share(const Parts& p) {
  if (!p.recovery_share) return std::nullopt;
  // The age is checked before new connections are accepted, and resetting the share also drops its
  // listener and reception.
  if (p.clock.steady_now() - p.recovery_share->started > takeover::kShareLifetime) {
    p.recovery_share.reset();
    return std::nullopt;
  }
  ShareServing serving{peer::accept_arrivals(p.recovery_share->listener).connections,
                       std::move(p.recovery_share->reception), p.recovery_share->code, p.data.device_id,
                       p.recovery_share->include_last};
  // A moved-from reception is replaced by an empty one, so the share holds a usable object while
  // the real one is being served.
  p.recovery_share->reception = peer::Reception();
  return serving;
}

void serve_share(Core& core, ShareServing& serving) {
  const std::string code = serving.code;
  const bool include_last = serving.include_last;
  const peer::Handler handler = [&core, code, include_last](json request) -> veltra_support::Result<json> {
    // This answer stands if the share was withdrawn or replaced in the meantime.
    veltra_support::Result<json> reply = veltra_support::fail("Bandverbinding onderbroken");
    const bool ran = core.locked([&](const Parts& p, Host& host) {
      // The share may have been withdrawn while the request was on its way.
      if (!p.recovery_share || p.recovery_share->code != code) return;
      reply = host.answer_share(include_last, request);
    });
    if (!ran) return veltra_support::fail("De bediening moet opnieuw worden gestart");
    return reply;
  };
  // "admin" is the only name with a code here, so other members are refused. The handler runs at
  // most once, and a wait of zero keeps the tick from being held up.
  serving.reception.serve(std::move(serving.accepted), {{"admin", serving.code}}, serving.coordinator, handler, 1,
                          *veltra_support::system_clock(), std::chrono::milliseconds(0));
  (void)core.locked([&](const Parts& p, Host&) {
    // The code tells whether it is still the same share. A newer share keeps its own reception,
    // and the old one ends with `serving`.
    if (p.recovery_share && p.recovery_share->code == code) p.recovery_share->reception = std::move(serving.reception);
  });
}

}  // namespace korvala_core::peer_controller
