// The app runtime: the long-lived objects built at setup (the Controller, the bridge runtime,
// the activity tracker with its sleep/wake callback and monitor, the 100 ms band tick, the
// companion listener). The program keeps one in a once-slot for the life of the process; a
// test builds its own and drops it. Built on the main thread; read from any thread afterwards.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <korvala_app_lib/browser_bridge.hpp>
#include <korvala_app_lib/core_link.hpp>
#include <veltra_network/companion.hpp>
#include <veltra_browser_bridge/activity.hpp>
#include <veltra_support/clock.hpp>
#include <veltra_support/result.hpp>

namespace korvala_app_lib {

namespace onboarding {
struct Runtime;
}
namespace ruvo_link {
struct Runtime;
}

inline constexpr std::chrono::milliseconds kTickPeriod{100};

// Dropping the last reference stops the companion listener and ends the tick thread.
struct AppRuntime {
  ControllerHandle controller;  // the only strong reference; empty while no Controller is built
  std::shared_ptr<browser_bridge::Runtime> bridge;
  std::shared_ptr<veltra_browser_bridge::activity::Activity> activity;
  std::filesystem::path data_folder;
  std::shared_ptr<CoreLink> core;  // weak towards the Controller
  std::shared_ptr<veltra_network::companion::Server> companion;  // this app's listener
  std::shared_ptr<veltra_network::companion::Launcher> launcher;  // starts sibling apps
  std::shared_ptr<onboarding::Runtime> onboarding;  // band access; built last
  std::shared_ptr<ruvo_link::Runtime> ruvo_link;     // the assistant's tools handler
};

// What a test may replace; production uses the defaults.
struct RuntimeOptions {
  std::shared_ptr<veltra_support::Clock> clock = veltra_support::system_clock();       // activity tracker
  std::shared_ptr<veltra_support::Clock> tick_clock = veltra_support::system_clock();  // band tick
  // Builds the Controller; the default reads "mixes.json" in the data folder.
  std::function<veltra_support::Result<BuiltCore>(const std::filesystem::path&)> make_core;
  // The activity monitor needs a clock that really waits; tests drive `expire` themselves.
  bool start_monitor = true;
  // Starts a sibling app in place of the installed one (the launcher's); empty in the program.
  veltra_network::companion::LaunchHook launch;
};

// Builds a runtime of its own, in `data_folder`.
veltra_support::Result<std::shared_ptr<AppRuntime>> build_runtime(const std::filesystem::path& data_folder,
                                                                 const RuntimeOptions& options = {});

// A runtime built once: the first successful `get` builds it, later calls answer the same
// record whatever they pass. Any thread; one build at a time.
class RuntimeSlot {
 public:
  veltra_support::Result<std::shared_ptr<AppRuntime>> get(const std::filesystem::path& data_folder,
                                                         const RuntimeOptions& options = {});
  // The built record, or empty before `get` succeeded.
  std::shared_ptr<AppRuntime> current() const;

 private:
  std::mutex init_;  // held for the whole of one build
  bool init_poisoned_ = false;
  mutable std::mutex value_mutex_;
  std::shared_ptr<AppRuntime> value_;
};

// The program's runtime: the process's one slot.
veltra_support::Result<std::shared_ptr<AppRuntime>> runtime(const std::filesystem::path& data_folder,
                                                           const RuntimeOptions& options = {});

// The sleep/wake callback: the bridge service first (when it started), then the Controller
// (skipped when gone or poisoned).
veltra_browser_bridge::activity::Activity::Callback sleep_wake_callback(std::shared_ptr<browser_bridge::Runtime> bridge,
                                                                       std::weak_ptr<CoreLink> core);

// The companion listener's handlers: "wake" touches the tracker without showing the window;
// "query" answers the diagnostics part of `controller` and refuses every other question.
veltra_network::companion::Handler wake_handler(std::shared_ptr<veltra_browser_bridge::activity::Activity> tracker);
veltra_network::companion::QueryHandler query_handler(std::weak_ptr<ControllerHandle::element_type> controller);

// One round of the band tick loop: sleep one period, then one peer_tick. Answers false once the
// Controller is gone (the loop ends).
bool tick_round(CoreLink& core, veltra_support::Clock& clock);
// Starts the detached tick thread; it holds only weak references.
void start_tick(std::weak_ptr<CoreLink> core, std::shared_ptr<veltra_support::Clock> clock);

}  // namespace korvala_app_lib
