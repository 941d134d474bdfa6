// The assistant's entries: the access check, the read-only mixer view ("inspect/read") and the
// member tools; the technical tools are reached through "ruvo/native" of the app API.
#include <korvala_core/controller.hpp>

#include <korvala_core/ruvo_actions/member_tools.hpp>
#include <korvala_core/ruvo_read/read.hpp>

#include "ruvo_host.hpp"

namespace korvala_core {

using nlohmann::json;
using veltra_support::fail;
using veltra_support::Result;

// Returns the device owner and the role with a colon between them: without an owner, the role
// "admin" gives ":admin". A paused app is refused before the token is looked at.
Result<std::string> Controller::ruvo_access(const std::optional<std::string>& token) const {
  if (paused || confirm_pending) return fail("App gepauzeerd; open Korvala opnieuw");
  VELTRA_ASSIGN(std::string role, auth(token));
  return device_owner().value_or("") + ":" + role;
}

Result<json> Controller::ruvo_read(const std::string& member_name, bool beheer_view, const json& body) {
  // The mixer pointer is null while no mixer is connected; the other sources are the Controller's
  // own members.
  const ruvo_read::Sources sources{data, x32.get(), read_cache, iem, live_reads, *clock};
  return ruvo_read::read(sources, member_name, beheer_view, body);
}

// Each of these entries builds its own RuvoHost for one call; the host keeps no state between
// requests.
Result<json> Controller::ruvo_local(const std::string& context, const json& request) {
  RuvoHost host(*this);
  return ruvo_actions::local(host.member_tools(), context, request);
}

// The same path as ruvo_scoped, with the browser flag fixed so the caller cannot choose it.
Result<json> Controller::ruvo_browser(const std::string& context, const std::string& member_name, bool may_write,
                                      const json& request) {
  return ruvo_scoped(context, member_name, may_write, ruvo_actions::kBrowser, request);
}

// The right to write is decided by the caller and passed on unchanged; nothing here widens it.
Result<json> Controller::ruvo_scoped(const std::string& context, const std::string& member_name, bool may_write,
                                     bool browser, const json& request) {
  RuvoHost host(*this);
  return ruvo_actions::scoped(host.member_tools(), context, member_name, may_write, browser, request);
}

// Returns a Proposal instead of the JSON answer that the other entries give.
Result<ruvo_actions::Proposal> Controller::ruvo_proposal(const std::string& member_name, const json& request) {
  RuvoHost host(*this);
  return ruvo_actions::propose(host.member_tools(), member_name, request);
}

}  // namespace korvala_core
