// The support command: the diagnosis of the maker's apps on this computer (Tavendro's when it
// answers, else built here), handing it to Tavendro, and Tavendro's support flow passed through.
// Everything blocks (companion queries, the proxy probe); run it on a blocking task. `snapshot`
// also answers the companion query "diagnostics" on a listener thread.
#pragma once

#include <nlohmann/json.hpp>
#include <korvala_app_lib/commands.hpp>
#include <veltra_support/result.hpp>

namespace korvala_app_lib::support {

// `objects` are the runtime's: its Controller, its data folder and its launcher.
veltra_support::Result<nlohmann::json> dispatch(const nlohmann::json& input, const SharedObjects& objects);
veltra_support::Result<nlohmann::json> complete(const SharedObjects& objects);
// This app's part: the Controller's diagnostic snapshot with the recent log lines.
veltra_support::Result<nlohmann::json> snapshot(const ControllerHandle& controller);

}  // namespace korvala_app_lib::support
