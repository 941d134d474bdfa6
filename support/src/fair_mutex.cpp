#include <veltra_support/fair_mutex.hpp>

namespace veltra_support {

void FairMutex::lock() {
  std::unique_lock<std::mutex> held(mutex_);
  if (!held_) {
    held_ = true;
    return;
  }
  Waiter me;
  line_.push_back(&me);
  me.turn.wait(held, [&] { return me.granted; });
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
  const auto place = line_.insert(line_.end(), &me);
  while (!me.granted) {
    if (clock.steady_now() >= deadline) {
      line_.erase(place);
      return false;
    }
    clock.wait_until(me.turn, held, deadline);
  }
  return true;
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
