// The online check of this device's rights that band access asks for: the device id the maker's
// service confirms and whether the device holds Beheer. It belongs to the assistant link, which
// is not in this build: until then the check refuses with a Dutch text. Any thread; it blocks.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <veltra_support/result.hpp>

namespace korvala_app_lib::ruvo {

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
