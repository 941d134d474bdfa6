// The fourteen desktop commands: the dispatcher that reads each command's named arguments
// from the page's JSON, runs the synchronous ones on the calling (main) thread and the others
// as tasks of the command pool, with their blocking work on the blocking pool; and `app_api`,
// the page's road to the Controller. The dispatcher is called on the main thread; replies may
// be delivered from any thread (the shell carries them to the page).
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <korvala_app_lib/onboarding.hpp>
#include <korvala_app_lib/runtime.hpp>
#include <korvala_app_lib/shell.hpp>
#include <veltra_support/result.hpp>

namespace korvala_app_lib {

// Largest argument object the page may send, measured on its JSON text (a test result of
// 4 MiB plus its JSON framing fits).
inline constexpr std::size_t kMaxArgumentBytes = 8 * 1024 * 1024;

inline constexpr const char* kTaskFailedText = "Opdracht afgebroken";
inline constexpr const char* kPausedText = "App gepauzeerd na zes uur; open de app opnieuw";
inline constexpr const char* kRestartText = "De bediening moet opnieuw worden gestart";

using Answer = veltra_support::Result<nlohmann::json>;
using Reply = std::function<void(Answer)>;

// A streaming channel handed over by the page; `send` may be called from any thread and
// answers false once the page that took the channel is gone.
class Channel {
 public:
  virtual ~Channel() = default;
  virtual bool send(const nlohmann::json& message) = 0;
};
// Turns the page's channel marker into a channel, or nothing when the marker is not one.
using ChannelOpener = std::function<std::shared_ptr<Channel>(const nlohmann::json& marker)>;

// The shared objects registered at setup, looked up by the commands.
struct SharedObjects {
  ControllerHandle controller;
  std::shared_ptr<CoreLink> core;
  std::shared_ptr<browser_bridge::Runtime> bridge;
  std::shared_ptr<veltra_browser_bridge::activity::Activity> activity;
  std::shared_ptr<veltra_network::companion::Launcher> launcher;  // starts sibling apps
  std::filesystem::path data_folder;  // the runtime's; empty before the runtime exists
  std::shared_ptr<onboarding::Runtime> onboarding;  // band access
  std::shared_ptr<ruvo_link::Runtime> ruvo_link;     // the assistant's tools handler
};

// Runs work on the blocking pool and hands its answer to `reply` there; a task that throws
// answers `failed_text`. The caller does not wait.
void run_blocking(std::function<Answer()> work, const std::string& failed_text, Reply reply);

// The page's road to the Controller and the app-level routes; runs on a command task. Direct
// routes ("activity/status", "bridge/…") answer at once; the others answer from their blocking
// task, so the command task never waits for blocking work. Blocking tasks that take the activity
// gate (the Controller route among them) queue for it in order, holding no blocking thread while
// they wait.
void app_api(const SharedObjects& objects, const std::string& path, const std::optional<nlohmann::json>& body,
             const std::optional<std::string>& token, const std::optional<std::string>& member, Reply reply);

struct CallContext {
  SharedObjects objects;
  std::shared_ptr<shell::Window> window;  // the calling window
  ChannelOpener open_channel;
};

// Handles one command call. Answers false for an unknown command name (the caller answers
// with its own error); otherwise `reply` is called exactly once, possibly later.
bool dispatch(const std::string& command, const nlohmann::json& arguments, const CallContext& context, Reply reply);

// The page's raw message: `arguments_text` is the JSON text of the argument object. Answers
// every failure (unknown name, invalid or oversized JSON) through `reply`.
void dispatch_text(const std::string& command, const std::string& arguments_text, const CallContext& context,
                   Reply reply);

}  // namespace korvala_app_lib
