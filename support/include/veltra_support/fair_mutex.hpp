// A mutex that hands itself to its waiters in the order they came, with a wait that gives up at
// a deadline of the clock seam and one that gives up when its caller's flag is set. A release
// passes the mutex straight to the first in line, so no caller that comes later can take it in
// between. The holder may release it from any thread. Every member is thread-safe.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <mutex>

#include <veltra_support/clock.hpp>

namespace veltra_support {

class FairMutex {
 public:
  FairMutex() = default;
  FairMutex(const FairMutex&) = delete;
  FairMutex& operator=(const FairMutex&) = delete;

  // Waits in line for as long as it takes.
  void lock();
  // Takes the mutex only when nobody holds it (and so nobody waits for it).
  bool try_lock();
  // Waits in line until `clock` reaches `deadline`; false when the turn has not come by then.
  // The caller then leaves the line, and those behind it move up.
  bool lock_until(const Clock& clock, Clock::SteadyPoint deadline);
  // Waits in line until the turn comes or `give_up` is set; false when the flag was set first
  // (then the caller has left the line). The flag is read on entry and at every `wake`; a turn
  // that came first wins over a flag set afterwards.
  bool lock_unless(const std::atomic<bool>& give_up);
  // Makes every caller waiting in `lock_unless` read its flag again.
  void wake();
  void unlock();

  // How many callers wait in line now.
  std::size_t waiting() const;

 private:
  struct Waiter {
    std::condition_variable turn;
    bool granted = false;
  };
  // Puts `me` in line and, while it is not granted, asks `give_up` (called with `mutex_` held;
  // it waits on `me.turn` when it does not give up); false, with `me` out of the line, once it
  // gives up.
  template <class GiveUp>
  bool wait_in_line(Waiter& me, GiveUp give_up);

  mutable std::mutex mutex_;
  bool held_ = false;         // stays true while the mutex passes from holder to waiter
  std::list<Waiter*> line_;   // in arrival order; each waiter lives on its own caller's stack
};

}  // namespace veltra_support
