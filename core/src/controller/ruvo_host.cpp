/*
 * Forwards what the assistant's tools ask for to one Controller, so that those tools use the same
 * checks and change functions as the app. The host stores no data of its own: each answer comes
 * from the Controller at the moment of the call. Its two bundles, for member and admin tools, pass
 * the host itself along with the Controller's parts, so the host has to exist for as long as a
 * tool works with them.
 */
#include "ruvo_host.hpp"

namespace korvala_core {

using nlohmann::json;
using veltra_support::Result;
using veltra_support::Status;

ruvo_actions::Parts Controller::RuvoHost::member_tools() { return {*this, c_.data, c_.ruvo_actions, c_.fx, c_.iem}; }

// The admin bundle holds the same parts as the member bundle, plus the recorder and the scenes.
ruvo_admin::Parts Controller::RuvoHost::admin_tools() {
  return {*this, c_.data, c_.ruvo_actions, c_.fx, c_.iem, c_.recorder, c_.scenes};
}

bool Controller::RuvoHost::soundcheck_fenced() const { return c_.soundcheck_fenced(); }
// A pending confirmation counts as paused, the same rule that ruvo_access applies to a token.
bool Controller::RuvoHost::paused() const { return c_.paused || c_.confirm_pending; }
bool Controller::RuvoHost::mixer_connected() const { return c_.x32 != nullptr; }
bool Controller::RuvoHost::live_error() const { return c_.live_error.has_value(); }
const std::string& Controller::RuvoHost::connection_id() const { return c_.connection_id; }
const std::optional<std::string>& Controller::RuvoHost::mixer_host() const { return c_.mixer_host; }
std::optional<std::string> Controller::RuvoHost::device_owner() const { return c_.device_owner(); }
bool Controller::RuvoHost::explicit_beheer() const { return c_.explicit_beheer(); }
Status Controller::RuvoHost::editable_base() { return c_.editable_base(); }
Status Controller::RuvoHost::guard() { return c_.guard(); }
Status Controller::RuvoHost::sync_read(const std::string& member) { return c_.sync_read(member, !kViaSubscription); }
// Forced, so read_fx asks for Refresh::kAlways and does not settle for values that are still fresh
// enough.
Status Controller::RuvoHost::read_fx(const std::string& member) { return c_.read_fx(member, kForce); }
json Controller::RuvoHost::fx_view(const std::string& member) { return c_.fx_view(member); }

Result<json> Controller::RuvoHost::ruvo_read(const std::string& member, bool beheer_view, const json& body) {
  return c_.ruvo_read(member, beheer_view, body);
}

Result<json> Controller::RuvoHost::change_selected(const std::string& member, const json& body) {
  return c_.change_selected(member, body, kOnlyChanged);
}

Result<json> Controller::RuvoHost::master(const std::string& member, const json& body) {
  return c_.master(member, body);
}

Result<json> Controller::RuvoHost::fx_change_selected(const std::string& member, const json& body) {
  // With this flag the Controller passes fx::Fields::kPatched, so the change is limited to the
  // fields in the request.
  return c_.fx_change_selected(member, body, kFieldsOnly);
}

// The Controller keeps ownership and the pointer is null without a mixer. Ask for it again after
// connect_target or disconnect_mixer, as an earlier pointer may no longer be valid.
osc::X32* Controller::RuvoHost::mixer() const { return c_.x32.get(); }
std::optional<std::string> Controller::RuvoHost::local_role() const { return c_.local_role(); }
bool Controller::RuvoHost::storage_blocked() const { return c_.storage_blocked; }
// Sets only the message; unlike recovery_failed it does not block changes or touch the restore
// point.
void Controller::RuvoHost::set_live_error(std::string message) { c_.live_error = std::move(message); }
// An empty value clears the current user. Nothing is saved here.
void Controller::RuvoHost::set_user(std::optional<std::string> user) { c_.user = std::move(user); }
const std::filesystem::path& Controller::RuvoHost::data_file() const { return c_.path; }
const veltra_support::Clock& Controller::RuvoHost::clock() const { return *c_.clock; }
Status Controller::RuvoHost::peer_connect_guard(const json& body) const { return c_.peer_connect_guard(body); }

Result<json> Controller::RuvoHost::connect_target(const std::string& role, const std::string& host,
                                                  osc::Ipv4 address, std::uint16_t port) {
  // An ordinary connection, never the recovery one: that belongs to checked_recovery, which first
  // tests the lock and the restore point.
  return c_.connect_target(role, host, address, port, !kRecover);
}

void Controller::RuvoHost::disconnect_mixer() { c_.disconnect_mixer(); }

Result<json> Controller::RuvoHost::scene_backup_api(std::string_view path, const json& body) {
  return c_.scene_backup_api(path, body);
}

Result<json> Controller::RuvoHost::iem_api(const std::string& requester, std::string_view path, const json& body) {
  return c_.iem_api(requester, path, body);
}

Result<json> Controller::RuvoHost::switch_user(const std::string& role, const json& body) {
  return c_.switch_user(role, body);
}

}  // namespace korvala_core
