/*
 * A mutex that serves waiters in order of arrival. `mutex_` guards the state briefly, while
 * `held_` says whether the fair lock itself is taken. unlock hands ownership straight to the first
 * waiter and leaves `held_` true, so a newcomer cannot slip in between.
 */
#include <veltra_support/fair_mutex.hpp>

namespace veltra_support {

// Call with `mutex_` held. The grant is tested before give_up, so a waiter that was handed the
// lock keeps it even if its deadline has passed. unlock has by then taken it out of the line; one
// that gives up removes itself.
template <class GiveUp>
bool FairMutex::wait_in_line(Waiter& me, GiveUp give_up) {
  const auto place = line_.insert(line_.end(), &me);
  while (!me.granted) {
    if (give_up()) {
      line_.erase(place);
      return false;
    }
  }
  return true;
}

void FairMutex::lock() {
  std::unique_lock<std::mutex> held(mutex_);
  if (!held_) {
    held_ = true;
    return;
  }
  Waiter me;
  (void)wait_in_line(me, [&] {
    me.turn.wait(held);
    return false;
  });
}

bool FairMutex::try_lock() {
  std::lock_guard<std::mutex> held(mutex_);
  if (held_) return false;
  held_ = true;
  return true;
}

bool FairMutex::lock_until(const Clock& clock, Clock::SteadyPoint deadline) {
  std::unique_lock<std::mutex> held(mutex_);
  if (!held_) {
    held_ = true;
    return true;
  }
  Waiter me;
  return wait_in_line(me, [&] {
    if (clock.steady_now() >= deadline) return true;
    clock.wait_until(me.turn, held, deadline);
    return false;
  });
}

bool FairMutex::lock_unless(const std::atomic<bool>& give_up) {
  std::unique_lock<std::mutex> held(mutex_);
  if (give_up.load()) return false;
  if (!held_) {
    held_ = true;
    return true;
  }
  Waiter me;
  return wait_in_line(me, [&] {
    if (give_up.load()) return true;
    me.turn.wait(held);
    return false;
  });
}

// Call this after setting a flag given to lock_unless, or its waiters sleep on until their turn.
void FairMutex::wake() {
  std::lock_guard<std::mutex> held(mutex_);
  for (Waiter* waiter : line_) waiter->turn.notify_one();
}

void FairMutex::unlock() {
  std::lock_guard<std::mutex> held(mutex_);
  if (line_.empty()) {
    held_ = false;
    return;
  }
  Waiter* next = line_.front();
  line_.pop_front();
  next->granted = true;
  // Told while `mutex_` is held: the waiter cannot have returned (and taken its condition
  // variable with it) before it gets `mutex_` back.
  next->turn.notify_one();
}

std::size_t FairMutex::waiting() const {
  std::lock_guard<std::mutex> held(mutex_);
  return line_.size();
}

}  // namespace veltra_support
