// A value behind a mutex that marks itself poisoned when an exception leaves a holder's scope,
// so later callers learn that the object may be half-changed ("De bediening moet opnieuw worden
// gestart"). Callers that wait get the lock in the order they came, so none is passed over by
// later ones. Share it as std::shared_ptr<Guarded<T>>; threads that must not keep the object
// alive hold a std::weak_ptr. Every member is thread-safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <optional>
#include <utility>

#include <veltra_support/clock.hpp>
#include <veltra_support/fair_mutex.hpp>

namespace veltra_support {

enum class LockFailure { kPoisoned, kBusy };

template <class T>
class Guarded {
 public:
  class Lock {
   public:
    Lock(Lock&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), exceptions_(other.exceptions_) {}
    Lock& operator=(Lock&&) = delete;
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    ~Lock() {
      if (owner_ == nullptr) return;
      if (std::uncaught_exceptions() > exceptions_) owner_->poison();
      owner_->mutex_.unlock();
    }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    T& get() const { return owner_->value_; }

   private:
    friend class Guarded;
    explicit Lock(Guarded* owner) : owner_(owner), exceptions_(std::uncaught_exceptions()) {}

    Guarded* owner_;  // the mutex is held while this is set
    int exceptions_;
  };

  template <class... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Waits for the lock in line. Empty when the value is poisoned.
  std::optional<Lock> lock() {
    if (poisoned_.load()) return std::nullopt;
    mutex_.lock();
    return held();
  }

  // Takes the lock only when it is free; `failure` (when given) says why it was not taken.
  std::optional<Lock> try_lock(LockFailure* failure = nullptr) {
    if (poisoned_.load()) return refused(failure, LockFailure::kPoisoned);
    if (!mutex_.try_lock()) return refused(failure, poisoned_.load() ? LockFailure::kPoisoned : LockFailure::kBusy);
    auto lock = held();
    if (!lock) return refused(failure, LockFailure::kPoisoned);
    return lock;
  }

  // Waits for the lock in line until `clock` reaches `deadline`; `failure` (when given) says
  // why it was not taken: still held by others (kBusy) or poisoned.
  std::optional<Lock> lock_until(const Clock& clock, Clock::SteadyPoint deadline, LockFailure* failure = nullptr) {
    if (poisoned_.load()) return refused(failure, LockFailure::kPoisoned);
    if (!mutex_.lock_until(clock, deadline)) {
      return refused(failure, poisoned_.load() ? LockFailure::kPoisoned : LockFailure::kBusy);
    }
    auto lock = held();
    if (!lock) return refused(failure, LockFailure::kPoisoned);
    return lock;
  }

  bool poisoned() const { return poisoned_.load(); }
  void poison() { poisoned_.store(true); }
  // How many callers wait in line for the lock now.
  std::size_t waiting() const { return mutex_.waiting(); }

 private:
  // The lock just taken, or none (and the mutex passed on) when the value was poisoned meanwhile.
  std::optional<Lock> held() {
    if (poisoned_.load()) {
      mutex_.unlock();
      return std::nullopt;
    }
    return Lock(this);
  }
  static std::optional<Lock> refused(LockFailure* failure, LockFailure why) {
    if (failure != nullptr) *failure = why;
    return std::nullopt;
  }

  FairMutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

}  // namespace veltra_support
