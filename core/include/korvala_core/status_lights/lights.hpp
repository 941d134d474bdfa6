// The status lights: the internet route (direct or through the phone tunnel) and the mixer's
// USB recorder. The Controller owns one Lights and calls it under its lock; the internet check
// runs on its own short-lived thread "korvala-internet-status" and hands its result back through
// a shared, mutex-guarded Internet record.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>
#include <veltra_support/clock.hpp>
#include <veltra_support/result.hpp>

namespace korvala_core::osc {
class X32;
}

namespace korvala_core::status_lights {

using SteadyPoint = veltra_support::Clock::SteadyPoint;

struct Internet {
  bool checking = false;
  std::optional<SteadyPoint> last_start;
  std::optional<SteadyPoint> direct_time;
  bool direct_reachable = false;
  std::optional<SteadyPoint> mobile_time;
  bool mobile_route = false;
  bool tunnel_active = false;
};

// The record the check thread shares with the lights.
struct SharedInternet {
  std::mutex mutex;
  Internet state;
};

class Lights {
 public:
  // {"usb", "internet"}; reads the USB recorder from `mixer` (at most once a second per mixer).
  nlohmann::json state(veltra_support::Clock& clock, osc::X32* mixer, bool fixture);
  // The same from stored values only; never touches the mixer.
  nlohmann::json cached(veltra_support::Clock& clock, bool fixture);
  // The request body: {} or {"refresh": boolean}; true forgets the internet state.
  veltra_support::Status refresh(const nlohmann::json& body);
  // Forgets the USB reading and the internet state (falling asleep).
  void reset();
  // The "internet" object; starts a check when one is due.
  nlohmann::json internet(veltra_support::Clock& clock);

 private:
  struct UsbReading {
    std::string key;
    SteadyPoint at;
    nlohmann::json light;
  };
  nlohmann::json read_usb(veltra_support::Clock& clock, osc::X32& mixer);

  // Joins the check thread it holds, so no internet check outlives its lights.
  struct JoinThread {
    void operator()(std::thread* thread) const {
      if (thread->joinable()) thread->join();
      delete thread;
    }
  };

  std::optional<UsbReading> usb_;
  std::shared_ptr<SharedInternet> internet_ = std::make_shared<SharedInternet>();
  // The running or last internet check; a new check first joins the finished one.
  std::unique_ptr<std::thread, JoinThread> check_;
};

// Whether the maker's online service answers its health check over the direct route.
bool direct_internet();

}  // namespace korvala_core::status_lights
