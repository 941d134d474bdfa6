// The run actions of the app API that this version has: the meter test, pause, resume and stop.
// Each answers the administrator status taken after the action.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include <korvala_core/controller.hpp>
#include <veltra_support/result.hpp>

namespace korvala_core::soundcheck {

veltra_support::Result<nlohmann::json> meter_start(Controller& c, const std::string& role, const nlohmann::json& body);
veltra_support::Result<nlohmann::json> pause(Controller& c);
veltra_support::Result<nlohmann::json> resume(Controller& c);
veltra_support::Result<nlohmann::json> stop(Controller& c);

}  // namespace korvala_core::soundcheck
