// The desktop's side of the assistant: who may use it from this computer (`access`), the
// blocking bodies of the commands `ruvo_api` and `ruvo_turn`, and the device-manifest check of
// this device's rights. Every body checks the user again after its slow part, so an answer never
// reaches another user than the one who asked. The bodies block (network); run them on the
// blocking pool. `access` takes the Controller lock for one call.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include <korvala_app_lib/commands.hpp>
#include <korvala_app_lib/core_link.hpp>
#include <korvala_app_lib/onboarding_rights.hpp>
#include <veltra_browser_bridge/activity.hpp>
#include <veltra_support/result.hpp>

namespace korvala_app_lib::ruvo {

inline constexpr const char* kAbortedText = "Ruvo-aanvraag afgebroken";
inline constexpr const char* kUserChangedText = "Gebruiker gewijzigd; open een nieuw gesprek";

// The actor ("owner:role") of `token`, or "Korvala is gepauzeerd", "Korvala bezet" or the
// Controller's refusal.
veltra_support::Result<std::string> access(CoreLink& core, veltra_browser_bridge::activity::Activity& activity,
                                           const std::optional<std::string>& token);

// `ruvo_api` after the first check gave `actor`: the service's reply or a Dutch text.
veltra_support::Result<nlohmann::json> api(CoreLink& core, veltra_browser_bridge::activity::Activity& activity,
                                           const std::optional<std::string>& token, const std::string& method,
                                           const std::string& path, const std::optional<nlohmann::json>& body,
                                           const std::string& actor);

// `ruvo_turn` after the first check gave `actor`: every event on `channel` as {event, data},
// then {"event": "end"} or {"event": "failed", "data": {"error": text}}.
void turn(CoreLink& core, veltra_browser_bridge::activity::Activity& activity, const std::optional<std::string>& token,
          const std::string& conversation, const nlohmann::json& body, Channel& channel, const std::string& actor);

// The checking step of `authenticated_device_role`: the manifest's device id (against the
// expected one) and the Beheer flag of the assistant's status.
veltra_support::Result<DeviceRole> authenticated_role(const nlohmann::json& manifest, const nlohmann::json& status,
                                                      const std::optional<std::string>& expected_device_id);

}  // namespace korvala_app_lib::ruvo
