// The activity tracker: puts the whole app to sleep after six hours without a user gesture,
// wakes it at the next gesture, and fences work against sleeping and waking with an epoch
// counter and a gate. One tracker per process, shared as std::shared_ptr; every member may be
// called from any thread, except that the sleep callback must not call back into the tracker.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>
#include <veltra_support/clock.hpp>
#include <veltra_support/result.hpp>

namespace veltra_browser_bridge::activity {

// Idle time after which the app falls asleep.
inline constexpr std::chrono::seconds kIdleLimit{21'600};
// How often the monitor thread checks the idle time.
inline constexpr std::chrono::seconds kMonitorPeriod{1};

inline constexpr const char* kExpiredText =
    "De opdracht is vervallen doordat de app pauzeerde of opnieuw werd geopend. Voer de handeling opnieuw uit.";
inline constexpr const char* kGateBrokenText = "Open de app opnieuw";
inline constexpr const char* kSerialBusyText = "Bandtoegang bezet";

// A mutex over nothing that remembers that a holder ended abnormally; the tracker's state lock,
// its gate, and the serialising locks of its callers are of this kind.
class PoisonMutex {
 public:
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&&) noexcept = default;
    Hold& operator=(Hold&&) noexcept = default;
    ~Hold();
    bool held() const { return lock_.owns_lock(); }
    void release();

   private:
    friend class PoisonMutex;
    Hold(PoisonMutex* owner, std::unique_lock<std::mutex> lock);
    PoisonMutex* owner_ = nullptr;
    std::unique_lock<std::mutex> lock_;
    int exceptions_ = 0;
  };

  // Waits for the lock and takes it whether or not it is poisoned.
  Hold acquire();
  bool poisoned() const { return poisoned_.load(); }
  void poison() { poisoned_.store(true); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
};

// The held gate of one guarded operation; dropping it releases the gate.
using Gate = PoisonMutex::Hold;

// Both locks of a serialised guarded operation: the caller's serialising lock, then the gate.
struct SerialGuard {
  PoisonMutex::Hold serial;
  Gate gate;
};

// The failure of a cross-app operation run by `Activity::handoff`.
struct HandoffError {
  enum class Kind { kNotStarted, kRefused, kUncertain };
  Kind kind = Kind::kNotStarted;
  std::string message;
};

class Activity {
 public:
  using Callback = std::function<void(bool asleep)>;
  using Busy = std::function<bool()>;

  // Awake, epoch 0, last gesture now on both clocks of `clock`; never busy unless `busy` says so.
  static std::shared_ptr<Activity> create(Callback callback,
                                          std::shared_ptr<veltra_support::Clock> clock = veltra_support::system_clock(),
                                          Busy busy = nullptr);

  // Starts the detached monitor thread; it holds only a weak reference and ends once the
  // tracker is gone. It sleeps through the tracker's clock, so a manual clock makes it spin:
  // tests drive `expire` themselves instead.
  static void monitor(const std::shared_ptr<Activity>& tracker);

  std::uint64_t epoch() const { return epoch_.load(); }
  // True while asleep, and also when the state can no longer be read.
  bool sleeping();
  // Records a gesture; wakes a sleeping app. Answers whether the app was asleep.
  bool touch();
  // Puts the app to sleep once the idle limit is reached. Answers whether it fell asleep now.
  bool expire();

  // Holds the gate for work issued under `epoch`, or refuses it.
  veltra_support::Result<Gate> guard(std::uint64_t epoch);
  veltra_support::Result<SerialGuard> serialized_guard(PoisonMutex& serial, std::uint64_t epoch);

  using Operation = std::function<std::variant<nlohmann::json, HandoffError>()>;
  // Runs a cross-app operation outside the gate, fenced by the epoch before and after it.
  veltra_support::Result<nlohmann::json> handoff(Gate held, std::uint64_t epoch, const std::string& label,
                                                 const Operation& operation);

  Activity(Callback callback, std::shared_ptr<veltra_support::Clock> clock, Busy busy);
  Activity(const Activity&) = delete;
  Activity& operator=(const Activity&) = delete;

 private:
  struct State {
    veltra_support::Clock::SteadyPoint last_gesture;
    std::optional<std::uint64_t> last_gesture_wall;
    bool sleeping = false;
  };

  void run_callback(bool asleep, PoisonMutex::Hold& state_hold);
  std::optional<std::uint64_t> wall() const;

  Callback callback_;
  Busy busy_;
  std::shared_ptr<veltra_support::Clock> clock_;
  PoisonMutex state_lock_;
  State state_;
  PoisonMutex gate_;
  std::atomic<std::uint64_t> epoch_{0};
  std::atomic<bool> sleeping_flag_{false};
};

}  // namespace veltra_browser_bridge::activity
