// The app API of the reference tone ("soundcheck/v2/reference/…"): the link's state, and the
// confirmed start or stop of the tone on the connected mixer. Called under the core lock; the
// link only queues, so nothing here waits. Its needs of the app come through `Host`.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include <korvala_core/soundcheck_usb/link.hpp>
#include <veltra_support/result.hpp>

namespace korvala_core::osc {
class X32;
}

namespace korvala_core::soundcheck_usb {

// The app's check and conditions the reference tone's API reads.
class Host {
 public:
  virtual ~Host() = default;

  // "Deze actie is alleen voor beheer" for any role but "admin".
  virtual veltra_support::Status admin(const std::string& role) const = 0;
  // The mixer client while a mixer is connected, else none.
  virtual osc::X32* mixer() const = 0;
  // The recording link's state ("recording", "input_meters", ...).
  virtual nlohmann::json recorder_state() = 0;
};

// "status", "play" and "stop" (`rest` follows "reference/") for `role`.
veltra_support::Result<nlohmann::json> reference_api(Host& host, Link& link, const std::string& role,
                                                     std::string_view rest, const nlohmann::json& body);

}  // namespace korvala_core::soundcheck_usb
