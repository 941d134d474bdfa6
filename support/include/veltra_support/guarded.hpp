// A value behind a mutex that marks itself poisoned when an exception leaves a holder's scope,
// so later callers learn that the object may be half-changed ("De bediening moet opnieuw worden
// gestart"). Share it as std::shared_ptr<Guarded<T>>; threads that must not keep the object
// alive hold a std::weak_ptr. Every member is thread-safe.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace veltra_support {

enum class LockFailure { kPoisoned, kBusy };

template <class T>
class Guarded {
 public:
  class Lock {
   public:
    Lock(Lock&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_(other.exceptions_) {}
    Lock& operator=(Lock&&) = delete;
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    ~Lock() {
      if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_) owner_->poison();
    }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    T& get() const { return owner_->value_; }

   private:
    friend class Guarded;
    Lock(Guarded* owner, std::unique_lock<std::mutex> lock)
        : owner_(owner), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}

    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  template <class... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Waits for the lock. Empty when the value is poisoned.
  std::optional<Lock> lock() {
    std::unique_lock<std::mutex> held(mutex_);
    if (poisoned_.load()) return std::nullopt;
    return Lock(this, std::move(held));
  }

  // Takes the lock only when it is free; `failure` (when given) says why it was not taken.
  std::optional<Lock> try_lock(LockFailure* failure = nullptr) {
    std::unique_lock<std::mutex> held(mutex_, std::try_to_lock);
    if (!held.owns_lock()) {
      if (failure != nullptr) *failure = poisoned_.load() ? LockFailure::kPoisoned : LockFailure::kBusy;
      return std::nullopt;
    }
    if (poisoned_.load()) {
      if (failure != nullptr) *failure = LockFailure::kPoisoned;
      return std::nullopt;
    }
    return Lock(this, std::move(held));
  }

  bool poisoned() const { return poisoned_.load(); }
  void poison() { poisoned_.store(true); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

}  // namespace veltra_support
