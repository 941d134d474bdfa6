// The run actions of the app API: the three starts (meter test, new basis, check), measuring,
// stepping on and skipping, the settings overview's continue, pause, resume, stop, accepting a
// measured basis and finishing. Each answers the administrator status taken after the action;
// a refused action changes nothing.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include <korvala_core/soundcheck/api.hpp>
#include <veltra_support/result.hpp>

namespace korvala_core::soundcheck {

// A band member's device counts as present when it was seen at most 5 s ago.
bool fresh(Instant now, Instant seen);

veltra_support::Result<nlohmann::json> meter_start(Host& host, Runtime& r, const std::string& role,
                                                   const nlohmann::json& body);
veltra_support::Result<nlohmann::json> basis_start(Host& host, Runtime& r, const std::string& role,
                                                   const nlohmann::json& body);
veltra_support::Result<nlohmann::json> check_start(Host& host, Runtime& r, const std::string& role,
                                                   const nlohmann::json& body);
veltra_support::Result<nlohmann::json> measure(Host& host, const Parts& parts, const nlohmann::json& body);
veltra_support::Result<nlohmann::json> next(Runtime& r);
veltra_support::Result<nlohmann::json> skip(Runtime& r);
veltra_support::Result<nlohmann::json> settings_continue(Runtime& r);
veltra_support::Result<nlohmann::json> basis_accept(Runtime& r);
veltra_support::Result<nlohmann::json> finish(Runtime& r, scenes::Catalog& catalog, const nlohmann::json& body);
veltra_support::Result<nlohmann::json> pause(Runtime& r);
// `mixer` is the mixer client while a mixer is connected, else none.
veltra_support::Result<nlohmann::json> resume(Runtime& r, const osc::X32* mixer);
veltra_support::Result<nlohmann::json> stop(Runtime& r);

}  // namespace korvala_core::soundcheck
