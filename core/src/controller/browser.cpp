// The Controller's side of the band web app: the web requests, the web view and the browser
// context (browser/request.hpp) on the Controller's data and operations, the role this desktop
// presents to paired browsers, and the member's own undo.
#include <korvala_core/controller.hpp>

#include <korvala_core/browser/request.hpp>

namespace korvala_core {

using nlohmann::json;
using veltra_support::fail;
using veltra_support::Result;
using veltra_support::Status;

// Serves the band web app by joining the functions in browser/ to the Controller. A web request
// enters through browser_api, which takes a Situation of the Controller, builds Parts on it and
// calls browser::request; that code reaches the Controller's operations through the overrides of
// BrowserHost. Some overrides lead back into browser/ through a Controller method, such as
// web_view through browser_state. The member's undo works on the Controller's shared undo list and
// touches that member's entries only.
class Controller::BrowserHost final : public browser::Host {
 public:
  explicit BrowserHost(Controller& controller) : controller_(controller) {}

  // What the web requests read of the Controller.
  static browser::Situation situation_of(const Controller& c) {
    // Static and on a const Controller, so that the const browser_mac can use it without a host,
    // which needs a changeable one.
    return {c.data, c.x32, c.mixer_host, c.connection_id, c.storage_blocked, c.iem.session, c.context_key, *c.clock};
  }

  bool soundcheck_fenced() const override { return controller_.soundcheck_fenced(); }
  Result<json> state(const std::string& member) override { return controller_.state(member, std::nullopt); }
  json ruvo_notice(const std::string& member) const override {
    const auto& notices = controller_.ruvo_actions.notices;
    const auto notice = notices.find(member);
    // A member without a notice gets JSON null, so the caller needs no separate test for a missing
    // entry.
    return notice == notices.end() ? json(nullptr) : notice->second;
  }
  Result<json> inspect(const std::string& member, const json& body) override {
    return controller_.ruvo_read(member, !ruvo_read::kBeheerView, body);
  }
  Result<json> startmix(const std::string& member, std::string_view path, const json& body) override {
    return controller_.startmix_api(member, path, body);
  }
  Result<json> listen_along(const std::string& member, std::string_view path, const json& body) override {
    return controller_.iem_api(member, path, body);
  }
  Result<json> change_send(const std::string& target, const json& body) override {
    return controller_.change_selected(target, body, !kOnlyChanged);
  }
  Result<json> change_master(const std::string& target, const json& body) override {
    return controller_.master(target, body);
  }
  Result<json> change_group(const std::string& target, const json& body) override {
    return controller_.group(target, body);
  }
  Result<json> change_fx(const std::string& target, const json& body) override {
    return controller_.fx_change_selected(target, body, !kFieldsOnly);
  }
  Result<json> undo(const std::string& target) override { return controller_.undo_member(target); }
  Result<json> profile(const std::string& target, std::string_view path, const json& body) override {
    return controller_.profile(target, path, body);
  }
  std::string context_mac(const std::string& member, std::uint64_t millis) const override {
    return controller_.browser_mac(member, millis);
  }
  Status check_context(const std::string& member, const std::optional<std::string>& context) override {
    // Leads to browser::check_context by way of check_browser_context, with a new host. That
    // function must therefore not call this override, or the two would call each other without
    // end.
    return controller_.check_browser_context(member, context);
  }
  Result<json> web_view(const std::string& member, bool writable) override {
    return controller_.browser_state(member, writable);
  }

  // The parts of a web view or request, on `situation`.
  browser::Parts parts(const browser::Situation& situation) {
    return {*this,
            situation,
            controller_.iem,
            controller_.lights,
            controller_.recorder,
            controller_.live_error,
            controller_.paused,
            controller_.confirm_pending};
  }

 private:
  Controller& controller_;
};

std::optional<std::string> Controller::browser_role() const {
  return browser::role(data, explicit_beheer(), device_owner());
}

// Puts back the mix kept in this member's newest undo entry, and with it the active slot when the
// entry belongs to the current song.
Result<json> Controller::undo_member(const std::string& member_name) {
  VELTRA_TRY(editable_mix(member_name));

  // The list is shared, so the loop runs to its end and keeps the last match. With entries for A,
  // B, A and B, an undo for A takes the third and leaves B's later one alone. The iterator is used
  // again at the erase, so nothing in between may add or remove entries.
  auto newest = undo.end();
  for (auto it = undo.begin(); it != undo.end(); ++it) {
    if (it->member == member_name) newest = it;
  }
  if (newest == undo.end()) return fail("Geen persoonlijke wijziging om terug te zetten");

  VELTRA_ASSIGN(Mix applied, apply(newest->mix, std::nullopt));

  // The active slots as they were, so that a failed commit leaves them exactly so.
  auto slots_before = data.active_profiles;
  // An entry from another song restores its mix but not its slot, since that slot belongs to the
  // other song. This comes before the commit, so that the commit works with the restored slot.
  if (newest->song == data.song) set_active(member_name, newest->slot);
  auto committed = commit(member_name, applied);
  if (!committed.ok()) {
    data.active_profiles = std::move(slots_before);
    return fail(std::move(committed).error());
  }
  // Removed only after the commit succeeded; when apply or commit fails, the function returns
  // earlier and the entry stays for another try.
  undo.erase(newest);
  return json{{"restored", json::array({member_name})}};
}

std::string Controller::browser_mac(const std::string& member_name, std::uint64_t millis) const {
  return browser::mac(BrowserHost::situation_of(*this), member_name, millis);
}

Status Controller::check_browser_context(const std::string& member_name, const std::optional<std::string>& context) {
  const BrowserHost host(*this);
  return browser::check_context(host, BrowserHost::situation_of(*this), member_name, context);
}

Result<json> Controller::browser_state(const std::string& member_name, bool writable) {
  BrowserHost host(*this);
  // A named local, because the parts are built on it and both must last until the call below
  // returns.
  const browser::Situation situation = BrowserHost::situation_of(*this);
  browser::Parts parts = host.parts(situation);
  return browser::state(parts, member_name, writable);
}

Result<json> Controller::browser_api(const std::string& member_name, bool writable, std::string_view path,
                                     const json& body, const std::optional<std::string>& context) {
  // Takes the same path as browser_state, but hands on the request's path, body and context as
  // well; writable goes along unchanged and is judged in browser::request.
  BrowserHost host(*this);
  const browser::Situation situation = BrowserHost::situation_of(*this);
  browser::Parts parts = host.parts(situation);
  return browser::request(parts, member_name, writable, path, body, context);
}

}  // namespace korvala_core
