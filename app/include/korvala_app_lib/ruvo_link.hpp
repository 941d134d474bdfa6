// The assistant link's app-side runtime: the instance text that names this run of the app in
// every desktop tool actor, this app's tools server and its handler (member tool requests
// through the Controller), the soundcheck exchange worker that hands this device's soundcheck
// state to Tavendro every 700 ms, the member-profile exchange with Tavendro, and the blocking
// part of the desktop command `ruvo_tool`. Built once with the app runtime; any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include <korvala_app_lib/core_link.hpp>
#include <veltra_browser_bridge/activity.hpp>
#include <veltra_network/companion.hpp>
#include <veltra_ruvo/local/link.hpp>
#include <veltra_support/clock.hpp>
#include <veltra_support/result.hpp>

namespace korvala_app_lib::ruvo_link {

inline constexpr const char* kBusyText = "Korvala bezet";
inline constexpr const char* kAbortedText = "Ruvo-functie afgebroken";
inline constexpr const char* kSoundcheckActor = "korvala-soundcheck:native";
inline constexpr std::chrono::milliseconds kSoundcheckPeriod{700};
inline constexpr std::chrono::seconds kWakePeriod{30};
inline constexpr std::chrono::seconds kReadinessWait{3};
inline constexpr std::chrono::milliseconds kReadinessPause{80};

// Answers one tool request (actor, request) with the tool's value or a Dutch text.
using ToolsHandler = std::function<veltra_support::Result<nlohmann::json>(const std::string&, const nlohmann::json&)>;

struct Runtime {
  std::string instance;  // "{unix seconds}.{nanoseconds, 9 digits}" at creation
  std::shared_ptr<veltra_ruvo::local::Server> server;
  ToolsHandler handler;
  std::shared_ptr<veltra_support::Clock> clock;                 // the readiness wait of `ruvo_tool`
  std::shared_ptr<veltra_network::companion::Launcher> launcher;  // starts Tavendro
};

struct Options {
  // The instance text and the readiness wait.
  std::shared_ptr<veltra_support::Clock> clock = veltra_support::system_clock();
  // The soundcheck worker's 700 ms passes and its 30 s between wake-ups of Tavendro.
  std::shared_ptr<veltra_support::Clock> worker_clock = veltra_support::system_clock();
  std::shared_ptr<veltra_network::companion::Launcher> launcher;  // the process's when empty
};

// The tools handler: the activity gate for the current epoch, then the Controller lock, then
// the Controller's `ruvo_local`.
ToolsHandler tools_handler(std::shared_ptr<CoreLink> core,
                           std::shared_ptr<veltra_browser_bridge::activity::Activity> activity);

// Starts the soundcheck worker, then the tools server in `data_folder` (dark while the app
// sleeps). The runtime, or the tools server's start text.
veltra_support::Result<std::shared_ptr<Runtime>> create(const std::filesystem::path& data_folder,
                                                        std::shared_ptr<CoreLink> core,
                                                        std::shared_ptr<veltra_browser_bridge::activity::Activity> activity,
                                                        const Options& options = {});

// The blocking part of `ruvo_tool` after the first access check held `actor` under `epoch`:
// the fences of sleep and user, Tavendro's start for anything but an "execute", then the
// target's tool. Run on a blocking thread.
veltra_support::Result<nlohmann::json> run_tool(const Runtime& runtime, CoreLink& core,
                                                veltra_browser_bridge::activity::Activity& activity,
                                                const std::optional<std::string>& token, const std::string& target,
                                                const nlohmann::json& body, const std::string& actor,
                                                std::uint64_t epoch);

// The first part of `ruvo_tool`, on the command's task: the request's form, then the access
// check under the Controller lock. The actor or the refusal.
veltra_support::Result<std::string> first_check(CoreLink& core, const std::optional<std::string>& token,
                                                const nlohmann::json& body);

// When the worker last woke Tavendro, and how it does so.
struct Wake {
  veltra_support::Clock::SteadyPoint last;
  veltra_support::Clock* clock = nullptr;
  veltra_network::companion::Launcher* launcher = nullptr;
};

// Wakes Tavendro when the app is still awake under `epoch` and 30 s have passed since the last
// wake-up.
void wake_tavendro(Wake& wake, veltra_browser_bridge::activity::Activity& activity, std::uint64_t epoch);

// One soundcheck request to Tavendro; wakes it only when nothing listens on its endpoint.
veltra_support::Result<nlohmann::json> request_soundcheck(const veltra_ruvo::local::Endpoint& endpoint,
                                                          const std::string& actor, const nlohmann::json& body,
                                                          Wake& wake,
                                                          veltra_browser_bridge::activity::Activity& activity,
                                                          std::uint64_t epoch);

// The member-profile exchange with Tavendro for `member` in `namespace_text`: Tavendro's value
// or a Dutch text. `verified` marks a request made for a verified web member. Tavendro is not
// started for it. Blocks up to about 12 s.
veltra_support::Result<nlohmann::json> member_profile_exchange(const std::string& namespace_text,
                                                               const std::string& member, const nlohmann::json& body,
                                                               bool verified);

}  // namespace korvala_app_lib::ruvo_link
