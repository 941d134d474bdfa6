// The relay's records (copy, save, then keep), the deletion of queued conversations on the
// service, and the maintenance thread that forgets expired grants and retries deletions.
#include <veltra_ruvo/web/relay.hpp>

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <set>

#include <veltra_support/random.hpp>

#include "shared.hpp"

namespace veltra_ruvo::web {

using nlohmann::json;
using veltra_support::fail;
using veltra_support::Result;
using veltra_support::Status;

namespace {

constexpr const char* kQueueFull = "Ruvo-onderhoud wacht op internet";
constexpr std::size_t kDeletionsPerCleanup = 2;
// The thread wakes each second, but after a cleanup or a failed target lookup it waits 60 seconds
// before working again.
constexpr auto kMaintenanceTick = std::chrono::seconds(1);
constexpr auto kCleanupPause = std::chrono::seconds(60);

// Moves the least recently used record (the first in key order among equals) to the deletion
// list when the store is full.
Status make_room_in(Store& store) {
  if (store.records.size() < kMaxRecords) return {};
  // With no room on the deletion list the eviction is refused, since erasing the record would lose
  // the only note of a conversation still to be deleted on the service.
  if (store.deleted.size() >= kMaxDeleted) return fail(kQueueFull);
  auto oldest = store.records.begin();
  for (auto it = store.records.begin(); it != store.records.end(); ++it) {
    if (it->second.last_used < oldest->second.last_used) oldest = it;
  }
  store.deleted.push_back(Deleted{oldest->first, oldest->second.conversation});
  store.records.erase(oldest);
  return {};
}

}  // namespace

// Runs apply on a copy and replaces the live records only after the save succeeds, so a failed
// apply or write leaves memory as it was. The lock is held throughout, which keeps concurrent
// changes from overwriting each other; apply must work on the store it is given and not call
// methods that lock the state.
Status Relay::change(const std::function<Status(Store&)>& apply) {
  auto held = state_.lock();
  if (!held) return fail(kBusyLock);
  State& state = **held;
  Store copy{state.records, state.deleted};
  VELTRA_TRY(apply(copy));
  VELTRA_TRY(write(path_, copy));
  state.records = std::move(copy.records);
  state.deleted = std::move(copy.deleted);
  return {};
}

Result<std::optional<std::string>> Relay::record_of(const std::string& key) {
  auto held = state_.lock();
  if (!held) return fail(kBusyLock);
  const auto found = (*held)->records.find(key);
  if (found == (*held)->records.end()) return std::optional<std::string>();
  return std::optional<std::string>(found->second.conversation);
}

// Tells two failures apart: a lock that cannot be had gives a plain error, while an unknown key
// also carries expired, which marks that a conversation must be opened first.
Result<std::string, json> Relay::conversation(const std::string& key) {
  auto stored = record_of(key);
  if (!stored.ok()) return fail(error(stored.error()));
  if (!*stored) return fail(json{{"error", "Open eerst een Ruvo-gesprek."}, {"expired", true}});
  return std::move(**stored);
}

Status Relay::make_room() { return change(make_room_in); }

Status Relay::update(const std::string& key, const std::string& conversation, const std::string& issuer,
                     std::uint64_t grant_expires) {
  const auto now = unix_seconds(*options_.clock);
  // Eviction and insertion happen in one change, so they are saved together or not at all.
  return change([&](Store& store) -> Status {
    VELTRA_TRY(make_room_in(store));
    store.records[key] =
        Record{conversation, now, now, veltra_support::hex_lower(veltra_support::sha256(issuer)), grant_expires};
    return {};
  });
}

// An unknown key is no error: the store is then saved with its records unchanged.
Status Relay::touch(const std::string& key) {
  const auto now = unix_seconds(*options_.clock);
  return change([&](Store& store) -> Status {
    const auto found = store.records.find(key);
    if (found != store.records.end()) found->second.last_used = now;
    return {};
  });
}

// Moves a record to the deletion list; the service itself is called later, by cleanup. Forgetting
// an unknown key succeeds, so a repeat is harmless, and a full list leaves the record in place.
Status Relay::forget(const std::string& key) {
  return change([&](Store& store) -> Status {
    const auto found = store.records.find(key);
    if (found == store.records.end()) return {};
    if (store.deleted.size() >= kMaxDeleted) return fail(kQueueFull);
    store.deleted.push_back(Deleted{key, found->second.conversation});
    store.records.erase(found);
    return {};
  });
}

// Collects the keys under the lock and forgets them after releasing it, because forget takes the
// same lock through change.
void Relay::reap_expired() {
  const auto now = unix_seconds(*options_.clock);
  std::vector<std::string> keys;
  {
    auto held = state_.lock();
    if (!held) return;
    for (const auto& [key, record] : (*held)->records) {
      // Zero means no expiry. The bound is inclusive: a grant expiring at 1000 is reaped when now
      // is 1000.
      if (record.grant_expires != 0 && record.grant_expires <= now) keys.push_back(key);
    }
  }
  for (const auto& key : keys) (void)forget(key);
}

// Keeps only records whose key follows from this bridge and one of the given grants. An empty list
// therefore puts every record up for forgetting.
void Relay::retain(const std::string& bridge_id, const std::vector<std::string>& grant_ids) {
  std::set<std::string> issued;
  for (const auto& id : grant_ids) issued.insert(client_key(bridge_id, id));
  std::vector<std::string> keys;
  {
    auto held = state_.lock();
    if (!held) return;
    for (const auto& [key, record] : (*held)->records) {
      if (!issued.contains(key)) keys.push_back(key);
    }
  }
  for (const auto& key : keys) (void)forget(key);
}

void Relay::revoke(const std::string& issuer, const std::string& grant_id) {
  const auto key = client_key(issuer, grant_id);
  {
    auto held = state_.lock();
    // Leaving here for an unknown key spares the store write that forget would still do.
    if (!held || !(*held)->records.contains(key)) return;
  }
  (void)forget(key);
}

// Works on a copy of at most two entries, so the state lock is not held during the calls to the
// service.
void Relay::cleanup(const std::string& origin, const std::string& token) {
  std::vector<Deleted> first;
  {
    auto held = state_.lock();
    if (!held) return;
    const auto& deleted = (*held)->deleted;
    first.assign(deleted.begin(), deleted.begin() + static_cast<std::ptrdiff_t>(
                                                       std::min(deleted.size(), kDeletionsPerCleanup)));
  }
  for (const auto& entry : first) {
    auto reply = options_.service.call(origin, token, entry.key, "DELETE", "/conversations/" + entry.conversation,
                                       std::nullopt);
    // A 404 means the conversation is already gone and counts as deleted. Any other error ends
    // this pass and leaves the remaining entries queued.
    if (!reply.ok() && reply.error().value("status", json()) != 404) return;
    // A failed save keeps the entry; the next cleanup deletes it again and sees 404.
    (void)change([&](Store& store) -> Status {
      // Erases by value, not by position, because the list may have changed while the call was
      // running.
      std::erase(store.deleted, entry);
      return {};
    });
  }
}

// Holds only a weak pointer while sleeping, so this thread does not keep the relay alive; once the
// relay is gone, the next tick ends the thread.
void Relay::maintain(std::weak_ptr<Relay> weak, std::shared_ptr<veltra_support::Clock> clock) {
  ::pthread_setname_np(::pthread_self(), "ruvo-web-care");
  auto next_work = clock->steady_now();
  for (;;) {
    clock->sleep_for(kMaintenanceTick);
    auto relay = weak.lock();
    if (!relay) return;
    try {
      relay->maintenance_step(next_work);
    } catch (const std::exception&) {
      // a poisoned state lock makes every later step a no-op; the thread itself goes on
    }
  }
}

// Returns true only when a cleanup pass was made. Expired grants are reaped on every due step,
// even when there is no place free for a cleanup.
bool Relay::maintenance_step(veltra_support::Clock::SteadyPoint& next_work) {
  const auto& clock = *options_.clock;
  if (clock.steady_now() < next_work || paused_.load()) return false;
  reap_expired();
  {
    auto held = state_.lock();
    if (!held) return false;
    const State& state = **held;
    // next_work is left alone here, so a newly queued deletion or a freed place is noticed at the
    // next tick.
    if (state.deleted.empty() || state.in_flight >= kMaxInFlight || state.maintenance_busy) return false;
  }
  auto target = target_();
  if (!target.ok()) {
    next_work = clock.steady_now() + kCleanupPause;
    return false;
  }
  {
    // The target was fetched without the lock and requests may have started meanwhile, so the
    // places are counted again before the cleanup claims one.
    auto held = state_.lock();
    if (!held || (*held)->in_flight >= kMaxInFlight) return false;
    (*held)->maintenance_busy = true;
  }
  cleanup(target->origin, target->token);
  {
    auto held = state_.lock();
    if (held) (*held)->maintenance_busy = false;
  }
  next_work = clock.steady_now() + kCleanupPause;
  return true;
}

}  // namespace veltra_ruvo::web
