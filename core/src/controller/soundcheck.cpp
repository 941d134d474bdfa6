// The soundcheck's entries: the guided soundcheck's API, status and admission test, the advice
// round's API and services, the band soundcheck exchange, the reference tone and the fence.
#include <korvala_core/controller.hpp>

#include <korvala_core/soundcheck/api.hpp>
#include <korvala_core/soundcheck_usb/api.hpp>
#include <korvala_core/soundcheck_v2/api.hpp>

#include "soundcheck_host.hpp"

namespace korvala_core {

using nlohmann::json;
using veltra_support::Result;

// The host lives on this stack frame and outlasts the call it serves, so nothing called here may
// keep a pointer to it. The body is taken by value so that it can be moved on.
Result<json> Controller::soundcheck_api(const std::string& role, std::string_view path, json body) {
  SoundcheckHost host(*this);
  return soundcheck::api(host, host.parts(), role, path, std::move(body));
}

// Goes through the static status_sources because a const method cannot build a SoundcheckHost,
// whose constructor wants a mutable Controller.
json Controller::soundcheck_status(const std::string& role) const {
  return soundcheck::status(SoundcheckHost::status_sources(*this), role);
}

// The host's start_allowed leads back to this method, so the work has to go to the free function;
// asking the host instead would recurse.
Result<osc::Endpoint> Controller::soundcheck_start_allowed(const std::string& role) {
  SoundcheckHost host(*this);
  return soundcheck::start_allowed(host, soundcheck, role);
}

void Controller::soundcheck_native_visibility(bool visible) { soundcheck::native_visibility(soundcheck, visible); }

Result<json> Controller::soundcheck_v2_api(const std::string& role, std::string_view rest, json body) {
  SoundcheckHost host(*this);
  return soundcheck_v2::api(host, soundcheck.v2, role, rest, std::move(body));
}

soundcheck_v2::Config Controller::soundcheck_v2_defaults() const {
  // The runtime read "settings.json" when it opened and keeps every saved configuration.
  const auto& basis = soundcheck.active_basis;
  // Passes null while no basis is active. The pointer refers into the runtime and serves for this
  // call only.
  return soundcheck_v2::shown_configuration(soundcheck.v2.config, display_scene(), basis ? &*basis : nullptr);
}

bool Controller::soundcheck_model_permitted(std::string_view model, std::string_view firmware) const {
  const auto& basis = soundcheck.active_basis;
  return soundcheck_v2::basis_or_round_permits(basis ? &basis->snapshot : nullptr, soundcheck.v2, model, firmware);
}

// Asks the runtime for the form that is not the administrator's, so the packet for the band is
// built from that narrower choice.
json Controller::soundcheck_band_export() const {
  return soundcheck::band_packet(soundcheck.status(!soundcheck::Runtime::kAdministratorForm), soundcheck_view);
}

// Uses the steady clock, so setting the device's wall clock does not shift the time passed along
// with the answer.
veltra_support::Status Controller::soundcheck_band_receive(const json& answer) {
  return soundcheck::band_receive(soundcheck_band, soundcheck_view, soundcheck.any_active(), answer,
                                  clock->steady_now());
}

Result<json> Controller::soundcheck_reference_api(const std::string& role, std::string_view rest, const json& body) {
  SoundcheckHost host(*this);
  return soundcheck_usb::reference_api(host, usb_link, role, rest, body);
}

// state() asks this before its mixer upkeep and skips that upkeep while it is true; the start-mix
// reads pass it on as well.
bool Controller::soundcheck_fenced() const { return soundcheck::fenced(soundcheck, soundcheck_view, *clock); }

}  // namespace korvala_core
