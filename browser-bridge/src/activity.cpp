/*
 * Tracks idle time, switches between awake and asleep, and lets work check that no switch happened
 * since it began. The monitor thread calls expire and gestures arrive through touch; a switch in
 * either happens under the state lock, advances the epoch and runs the callback under the gate.
 * Work passes its remembered epoch to guard, which hands out the gate only while that epoch is
 * current and the tracker awake. The state lock is taken before the gate.
 */
#include <veltra_browser_bridge/activity.hpp>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>
#include <utility>

namespace veltra_browser_bridge::activity {

namespace {

// Runs the callback; a failure inside it poisons both locks instead of leaving the thread.
bool call_guarded(const Activity::Callback& callback, bool asleep) {
  try {
    if (callback) callback(asleep);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

PoisonMutex::Hold::Hold(PoisonMutex* owner, std::unique_lock<std::mutex> lock)
    : owner_(owner), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}

// Poisons the mutex only when an exception began unwinding after this hold was taken and the lock
// is still held.
PoisonMutex::Hold::~Hold() {
  if (owner_ != nullptr && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) owner_->poison();
}

void PoisonMutex::Hold::release() {
  if (lock_.owns_lock()) lock_.unlock();
}

// Locks even a poisoned mutex, so callers test poisoned() themselves afterwards.
PoisonMutex::Hold PoisonMutex::acquire() { return Hold(this, std::unique_lock<std::mutex>(mutex_)); }

std::shared_ptr<Activity> Activity::create(Callback callback, std::shared_ptr<veltra_support::Clock> clock,
                                           Busy busy) {
  return std::make_shared<Activity>(std::move(callback), std::move(clock), std::move(busy));
}

Activity::Activity(Callback callback, std::shared_ptr<veltra_support::Clock> clock, Busy busy)
    : callback_(std::move(callback)),
      busy_(busy ? std::move(busy) : Busy([] { return false; })),
      clock_(clock ? std::move(clock) : veltra_support::system_clock()) {
  state_.last_gesture = clock_->steady_now();
  state_.last_gesture_wall = wall();
}

std::optional<std::uint64_t> Activity::wall() const {
  const auto seconds = clock_->unix_seconds();
  if (seconds < 0) return std::nullopt;
  return static_cast<std::uint64_t>(seconds);
}

void Activity::monitor(const std::shared_ptr<Activity>& tracker) {
  // Between passes the thread holds only a weak reference and the clock, so the tracker can be
  // destroyed and the loop ends after its current sleep.
  std::weak_ptr<Activity> weak = tracker;
  auto clock = tracker->clock_;
  try {
    std::thread([weak, clock] {
      for (;;) {
        clock->sleep_for(kMonitorPeriod);
        auto strong = weak.lock();
        if (!strong) return;
        strong->expire();
      }
    }).detach();
  } catch (const std::exception&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
}

bool Activity::sleeping() {
  auto hold = state_lock_.acquire();
  if (state_lock_.poisoned()) return true;
  return state_.sleeping;
}

// The caller holds the state lock, so the callback must not call touch, expire, sleeping or guard:
// it would deadlock.
void Activity::run_callback(bool asleep, PoisonMutex::Hold& state_hold) {
  (void)state_hold;
  auto gate = gate_.acquire();  // a poisoned gate is taken all the same
  if (!call_guarded(callback_, asleep)) {
    gate_.poison();
    state_lock_.poison();
  }
  // Cleared only after the wake callback has ended, so guard refuses work until then.
  if (!asleep) sleeping_flag_.store(false);
}

bool Activity::touch() {
  auto hold = state_lock_.acquire();
  if (state_lock_.poisoned()) return false;
  const bool was_asleep = state_.sleeping;
  state_.last_gesture = clock_->steady_now();
  state_.last_gesture_wall = wall();
  state_.sleeping = false;
  if (was_asleep) {
    // Sleep and wake each add one: work begun at epoch 4 meets 6 after both and is refused
    // although the tracker is awake.
    epoch_.fetch_add(1);
    run_callback(false, hold);
  }
  return was_asleep;
}

bool Activity::expire() {
  const auto now = clock_->steady_now();
  const auto now_wall = wall();
  auto hold = state_lock_.acquire();
  if (state_lock_.poisoned()) return false;
  if (state_.sleeping) return false;
  bool busy = false;
  try {
    busy = busy_();
  } catch (...) {
    // A failing check counts as busy. Being busy does not restart the idle time, so sleep can
    // follow at the first free pass.
    busy = true;
  }
  if (busy) return false;

  std::uint64_t idle_s = 0;
  // A touch between reading now and taking the lock can make last_gesture later; without this test
  // the negative difference would become a huge idle time.
  if (now > state_.last_gesture)
    idle_s = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(now - state_.last_gesture).count());
  // The larger reading counts, as a steady clock may stand still during system suspend: 40 s
  // steady and 3600 s wall give 3600.
  if (now_wall && state_.last_gesture_wall && *now_wall > *state_.last_gesture_wall)
    idle_s = std::max(idle_s, *now_wall - *state_.last_gesture_wall);
  if (idle_s < static_cast<std::uint64_t>(kIdleLimit.count())) return false;

  state_.sleeping = true;
  // Set before waiting for the gate, so new guards already refuse while a current gate holder
  // finishes and delays the callback.
  sleeping_flag_.store(true);
  epoch_.fetch_add(1);
  run_callback(true, hold);
  return true;
}

veltra_support::Result<Gate> Activity::guard(std::uint64_t epoch) {
  auto gate = gate_.acquire();
  if (gate_.poisoned()) return veltra_support::fail(kGateBrokenText);
  if (sleeping_flag_.load() || epoch_.load() != epoch) return veltra_support::fail(kExpiredText);
  return gate;
}

veltra_support::Result<SerialGuard> Activity::serialized_guard(PoisonMutex& serial, std::uint64_t epoch) {
  auto serial_hold = serial.acquire();
  if (serial.poisoned()) return veltra_support::fail(kSerialBusyText);
  auto gate = guard(epoch);
  if (!gate) return veltra_support::fail(gate.error());
  return SerialGuard{std::move(serial_hold), std::move(*gate)};
}

veltra_support::Result<nlohmann::json> Activity::handoff(Gate held, std::uint64_t epoch, const std::string& label,
                                                         const Operation& operation) {
  // guard locks the same gate again, so keeping this hold would deadlock.
  held.release();
  {
    auto before = guard(epoch);
    if (!before) return veltra_support::fail(label + " niet gestart: " + before.error());
  }
  std::variant<nlohmann::json, HandoffError> outcome;
  try {
    // Runs without the gate, so sleep can begin meanwhile; the second guard then reports even a
    // successful result as uncertain.
    outcome = operation();
  } catch (...) {
    outcome = HandoffError{HandoffError::Kind::kUncertain, "De koppeling brak onverwacht af"};
  }
  const std::string check = " Controleer eerst de huidige naam in beide apps; de naamwissel wordt niet automatisch herhaald.";
  auto after = guard(epoch);
  if (!after) return veltra_support::fail(label + " niet bevestigd. Uitkomst onzeker: " + after.error() + "." + check);
  if (auto* value = std::get_if<nlohmann::json>(&outcome)) return *value;
  const auto& error = std::get<HandoffError>(outcome);
  switch (error.kind) {
    case HandoffError::Kind::kNotStarted:
      return veltra_support::fail(label + ": " + error.message);
    case HandoffError::Kind::kRefused:
      return veltra_support::fail(label + ": " + error.message +
                                  " De naamwissel is niet volledig bevestigd; controleer eerst de huidige naam in beide apps.");
    case HandoffError::Kind::kUncertain:
      break;
  }
  return veltra_support::fail(label + " niet bevestigd. Uitkomst onzeker: " + error.message + "." + check);
}

}  // namespace veltra_browser_bridge::activity
