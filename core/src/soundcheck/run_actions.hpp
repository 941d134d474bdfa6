// The run actions of the app API: the three starts (meter test, new basis, check), measuring,
// stepping on and skipping, the settings overview's continue, pause, resume, stop, accepting a
// measured basis and finishing. Each answers the administrator status taken after the action;
// a refused action changes nothing.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include <korvala_core/controller.hpp>
#include <veltra_support/result.hpp>

namespace korvala_core::soundcheck {

// A band member's device counts as present when it was seen at most 5 s ago.
bool fresh(Instant now, Instant seen);

veltra_support::Result<nlohmann::json> meter_start(Controller& c, const std::string& role, const nlohmann::json& body);
veltra_support::Result<nlohmann::json> basis_start(Controller& c, const std::string& role, const nlohmann::json& body);
veltra_support::Result<nlohmann::json> check_start(Controller& c, const std::string& role, const nlohmann::json& body);
veltra_support::Result<nlohmann::json> measure(Controller& c, const nlohmann::json& body);
veltra_support::Result<nlohmann::json> next(Controller& c);
veltra_support::Result<nlohmann::json> skip(Controller& c);
veltra_support::Result<nlohmann::json> settings_continue(Controller& c);
veltra_support::Result<nlohmann::json> basis_accept(Controller& c);
veltra_support::Result<nlohmann::json> finish(Controller& c, const nlohmann::json& body);
veltra_support::Result<nlohmann::json> pause(Controller& c);
veltra_support::Result<nlohmann::json> resume(Controller& c);
veltra_support::Result<nlohmann::json> stop(Controller& c);

}  // namespace korvala_core::soundcheck
