// The band-wide listening lock on a leading app: "mix/duck", the two ways a lock ends, the
// quorum of the five member apps and the check before a mixer (re)connection. Runs under the
// lock of the app core that holds the band data, in API calls and in the band tick.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include <korvala_core/global/lock.hpp>
#include <korvala_core/mix.hpp>
#include <korvala_core/peer/config.hpp>
#include <korvala_core/peer/runtime.hpp>
#include <veltra_support/clock.hpp>
#include <veltra_support/result.hpp>

namespace korvala_core::global {

// The band data fields and app parts a lock changes or reads; references into the app core.
struct Parts {
  std::optional<Lock>& band_lock;
  std::optional<Duck>& duck;
  const std::string& device_id;
  const std::optional<std::string>& mixer_host;
  const veltra_support::Clock& clock;
  bool& band_listening;  // set while the listening mode ends for the band
};

// The app core's operations a lock calls on.
class Host {
 public:
  virtual ~Host() = default;
  // "Deze actie is alleen voor beheer" for any role but "admin".
  virtual veltra_support::Status admin_only(const std::string& role) const = 0;
  // The editability checks before a mix change.
  virtual veltra_support::Status editable() = 0;
  // Writes the band data to the data file.
  virtual veltra_support::Status save() = 0;
  // The listening mode on or off for `role` ({"active": bool, "duck_db"?}).
  virtual veltra_support::Result<nlohmann::json> listening_mode(const std::string& role,
                                                                const nlohmann::json& body) = 0;
  // Removes the band lock (a stored recovery copy becomes the last one) and saves.
  virtual veltra_support::Status release_lock() = 0;
};

// "mix/duck" on a leading app: creates, cancels or releases the band-wide lock.
veltra_support::Result<nlohmann::json> listen(const Parts& parts, Host& host, const std::string& role,
                                              const nlohmann::json& body);
// Ends a lock that wrote nothing to the mixer: the stored attenuation is dropped unwritten.
veltra_support::Status cancel_unwritten(const Parts& parts, Host& host);
// Whether all five member apps are fresh and acknowledge `lock` on the same connection.
bool quorum(const peer::Runtime& band_link, const veltra_support::Clock& clock, const Lock& lock);
// The band link's check before "live/connect" and "live/startup".
veltra_support::Status connect_guard(const std::optional<peer::Config>& config, const peer::Runtime& band_link,
                                     const std::optional<Lock>& band_lock, const veltra_support::Clock& clock,
                                     const nlohmann::json& body);

}  // namespace korvala_core::global
