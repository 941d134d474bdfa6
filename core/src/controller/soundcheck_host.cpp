/*
 * Forwards what the soundcheck APIs ask of their host to the Controller and its runtime, and holds
 * no state besides the reference to it. A request enters through a Controller entry, which builds
 * the host and calls the API; the API comes back through these methods for rights, mixer and
 * status. Several of them lead to Controller entries that build a host of their own, so calls can
 * nest.
 */
#include "soundcheck_host.hpp"

#include <korvala_core/osc/x32.hpp>

namespace korvala_core {

using nlohmann::json;
using veltra_support::Result;
using veltra_support::Status;

soundcheck::Parts Controller::SoundcheckHost::parts() {
  // Filled by position: the order here must follow the fields of Parts.
  return {c_.soundcheck, c_.soundcheck_band, c_.peer.presence, c_.scenes, *c_.clock};
}

soundcheck::StatusSources Controller::SoundcheckHost::status_sources(const Controller& c) {
  return {c.soundcheck,     c.soundcheck_band, c.soundcheck_view, c.peer.presence,
          c.data.peer && c.data.peer->is_follow(), c.device_owner(), *c.clock};
}

Status Controller::SoundcheckHost::admin(const std::string& role) const { return c_.admin(role); }
Status Controller::SoundcheckHost::editable() { return c_.editable(); }
// Null while there is no mixer client; ownership stays with x32.
osc::X32* Controller::SoundcheckHost::mixer() const { return c_.x32.get(); }
json Controller::SoundcheckHost::recorder_state() { return c_.recorder.state(); }
bool Controller::SoundcheckHost::restore_pending() const { return c_.scene_restore.has_value(); }
bool Controller::SoundcheckHost::follows_leading_app() const { return c_.follows_leading_app(); }
std::optional<std::string> Controller::SoundcheckHost::device_owner() const { return c_.device_owner(); }
json Controller::SoundcheckHost::display_scene() const { return c_.display_scene(); }
json Controller::SoundcheckHost::status(const std::string& role) const { return c_.soundcheck_status(role); }

Result<osc::Endpoint> Controller::SoundcheckHost::start_allowed(const std::string& role) {
  return c_.soundcheck_start_allowed(role);
}

Result<json> Controller::SoundcheckHost::advice_api(const std::string& role, std::string_view rest, json body) {
  return c_.soundcheck_v2_api(role, rest, std::move(body));
}

soundcheck_v2::Config Controller::SoundcheckHost::configuration() const { return c_.soundcheck_v2_defaults(); }

// Points into the active basis, so it must not be kept after that basis changes. Null means that
// none is active.
const soundcheck_map::Snapshot* Controller::SoundcheckHost::basis_snapshot() const {
  const auto& basis = c_.soundcheck.active_basis;
  return basis ? &basis->snapshot : nullptr;
}

// Despite the similar names, this one gives the runtime's own status in administrator form, while
// status(role) gives the answer composed for a role.
json Controller::SoundcheckHost::soundcheck_status() const { return c_.soundcheck.status(soundcheck::Runtime::kAdministratorForm); }

}  // namespace korvala_core
