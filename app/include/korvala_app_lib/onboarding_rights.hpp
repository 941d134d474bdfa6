// The online check of this device's rights that band access asks for: the device id the maker's
// service confirms in its device manifest and whether the assistant's status gives the device
// Beheer. Any thread; it blocks (two online requests).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <veltra_support/result.hpp>

namespace korvala_app_lib::ruvo {

// A runtime without the check (tests that leave it out).
inline constexpr const char* kRightsCheckUnavailableText =
    "De online rechtencontrole is in deze versie nog niet beschikbaar; de opgeslagen rechten blijven gelden";

struct DeviceRole {
  std::string device_id;  // the device id the service confirms
  bool beheer = false;
};

using DeviceRoleCheck = std::function<veltra_support::Result<DeviceRole>(const std::optional<std::string>& device_id)>;

// Asks the service about `device_id` (the band identity's), or about this device without one.
veltra_support::Result<DeviceRole> authenticated_device_role(const std::optional<std::string>& device_id);

}  // namespace korvala_app_lib::ruvo
