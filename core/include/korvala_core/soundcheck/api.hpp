// The guided soundcheck's app API ("soundcheck/…"): the common admission test before a run
// starts, the status for a role with the band's followers, the defaults, the window's
// visibility, the basis store and the run actions, and the fence. Called under the core lock;
// what they need of the app around them comes through `Host`.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include <korvala_core/osc/udp_socket.hpp>
#include <korvala_core/peer/runtime.hpp>
#include <korvala_core/soundcheck/exchange.hpp>
#include <korvala_core/soundcheck/runtime.hpp>
#include <korvala_core/soundcheck/view.hpp>
#include <veltra_support/clock.hpp>
#include <veltra_support/result.hpp>

namespace korvala_core::osc {
class X32;
}
namespace korvala_core::scenes {
class Catalog;
}

namespace korvala_core::soundcheck {

// The app's checks and conditions, and the app operations the soundcheck API calls.
class Host {
 public:
  virtual ~Host() = default;

  // "Deze actie is alleen voor beheer" for any role but "admin".
  virtual veltra_support::Status admin(const std::string& role) const = 0;
  // The editability checks before a mix change.
  virtual veltra_support::Status editable() = 0;
  // The mixer client while a mixer is connected, else none.
  virtual osc::X32* mixer() const = 0;
  // The recording link's state ("recording", "input_meters", ...).
  virtual nlohmann::json recorder_state() = 0;
  // A scene restore waits for its confirmation.
  virtual bool restore_pending() const = 0;
  // This device follows a leading app over the band link.
  virtual bool follows_leading_app() const = 0;
  // This device's fixed user, or none.
  virtual std::optional<std::string> device_owner() const = 0;
  // The band configuration's lists filled in with the mixer's labels.
  virtual nlohmann::json display_scene() const = 0;
  // "soundcheck/status" for `role`, the band's view included.
  virtual nlohmann::json status(const std::string& role) const = 0;
  // The common check before a run starts: the connected mixer's address, or the refusal.
  virtual veltra_support::Result<osc::Endpoint> start_allowed(const std::string& role) = 0;
  // Every "soundcheck/v2/..." path after its prefix (`rest`): the advice round.
  virtual veltra_support::Result<nlohmann::json> advice_api(const std::string& role, std::string_view rest,
                                                            nlohmann::json body) = 0;
};

// The soundcheck's parts the API works on besides the host: the runtime, the band
// soundcheck's devices, the band link's presence of the members' apps, the scene backups (a
// finished check releases its safety backups) and the clock.
struct Parts {
  Runtime& runtime;
  const Band& band;
  const std::map<std::string, peer::Presence>& presence;
  scenes::Catalog& scenes;
  const veltra_support::Clock& clock;
};

// Every "soundcheck/..." path for `role`; only "soundcheck/status" is open to every role.
veltra_support::Result<nlohmann::json> api(Host& host, const Parts& parts, const std::string& role,
                                           std::string_view path, nlohmann::json body);

// The common check before a run starts: the connected mixer's address, or the refusal.
veltra_support::Result<osc::Endpoint> start_allowed(Host& host, const Runtime& runtime, const std::string& role);

// What the status answers read: the runtime, the band soundcheck's devices and the leading
// device's view, the band link's presence of the members' apps, whether this device follows a
// leading app by its band link configuration, this device's fixed user, and the clock.
struct StatusSources {
  const Runtime& runtime;
  const Band& band;
  const std::optional<View>& view;
  const std::map<std::string, peer::Presence>& presence;
  bool follower;
  std::optional<std::string> owner;
  const veltra_support::Clock& clock;
};

// The soundcheck status for `role` (the administrator form with the followers for "admin").
nlohmann::json status(const StatusSources& sources, const std::string& role);

// "soundcheck/status" as the leading device's view ("controller": false) on a device that
// follows one; nothing where the local status answers.
std::optional<nlohmann::json> band_status(const StatusSources& sources);

// "soundcheck/defaults": a measuring step per stage channel of `scene`, the members, the
// connected mixer's model (none without `mixer`).
nlohmann::json defaults(const nlohmann::json& scene, const osc::X32* mixer);

// The app window's visibility as the shell reports it; from then on the page's reports count
// no more.
void native_visibility(Runtime& runtime, bool visible);

// The soundcheck fence: the local runtime, or a leading app's status younger than 30 s.
bool fenced(const Runtime& runtime, const std::optional<View>& view, const veltra_support::Clock& clock);

}  // namespace korvala_core::soundcheck
