// The assistant link's app-side runtime: the instance text that names this run of the app in
// every desktop tool actor, the tools handler that answers member tool requests through the
// Controller, and the desktop command `ruvo_tool`. Built once with the app runtime; any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include <korvala_app_lib/core_link.hpp>
#include <veltra_browser_bridge/activity.hpp>
#include <veltra_support/clock.hpp>
#include <veltra_support/result.hpp>

namespace korvala_app_lib::ruvo_link {

inline constexpr const char* kBusyText = "Korvala bezet";
inline constexpr const char* kAbortedText = "Ruvo-functie afgebroken";

// Answers one tool request (actor, request) with the tool's value or a Dutch text.
using ToolsHandler = std::function<veltra_support::Result<nlohmann::json>(const std::string&, const nlohmann::json&)>;

struct Runtime {
  std::string instance;  // "{unix seconds}.{nanoseconds, 9 digits}" at creation
  ToolsHandler handler;
};

// The tools handler: the activity gate for the current epoch, then the Controller lock, then
// the Controller's `ruvo_local`.
ToolsHandler tools_handler(std::shared_ptr<CoreLink> core,
                           std::shared_ptr<veltra_browser_bridge::activity::Activity> activity);

std::shared_ptr<Runtime> create(std::shared_ptr<CoreLink> core,
                                std::shared_ptr<veltra_browser_bridge::activity::Activity> activity,
                                const veltra_support::Clock& clock);

// The blocking part of `ruvo_tool` after the first access check held `actor` under `epoch`:
// the fences of sleep and user, then the target's tool. Run on a blocking thread.
veltra_support::Result<nlohmann::json> run_tool(const Runtime& runtime, CoreLink& core,
                                                veltra_browser_bridge::activity::Activity& activity,
                                                const std::optional<std::string>& token, const std::string& target,
                                                const nlohmann::json& body, const std::string& actor,
                                                std::uint64_t epoch);

// The first part of `ruvo_tool`, on the command's task: the request's form, then the access
// check under the Controller lock. The actor or the refusal.
veltra_support::Result<std::string> first_check(CoreLink& core, const std::optional<std::string>& token,
                                                const nlohmann::json& body);

}  // namespace korvala_app_lib::ruvo_link
