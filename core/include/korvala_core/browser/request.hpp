// The band web app's side of the app core: a member's web request, kept to the member's own mix
// and bound to a fresh view of the live situation (the browser context, sealed with an
// HMAC-SHA-256 under the process's context key), the web view itself and the role this desktop
// presents to paired browsers. Runs on the request's thread while its caller holds the core's lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include <korvala_core/data.hpp>
#include <korvala_core/iem/manager.hpp>
#include <korvala_core/recorder/link.hpp>
#include <korvala_core/status_lights/lights.hpp>
#include <veltra_support/clock.hpp>
#include <veltra_support/result.hpp>

namespace korvala_core::osc {
class X32;
}

namespace korvala_core::browser {

// The app's operations a web request reaches.
class Host {
 public:
  virtual ~Host() = default;
  virtual bool soundcheck_fenced() const = 0;
  // The state snapshot showing the mix of `member`.
  virtual veltra_support::Result<nlohmann::json> state(const std::string& member) = 0;
  // The assistant's notice for `member`, or null.
  virtual nlohmann::json ruvo_notice(const std::string& member) const = 0;
  // "inspect/read" without the Beheer view.
  virtual veltra_support::Result<nlohmann::json> inspect(const std::string& member, const nlohmann::json& body) = 0;
  virtual veltra_support::Result<nlohmann::json> startmix(const std::string& member, std::string_view path,
                                                          const nlohmann::json& body) = 0;
  virtual veltra_support::Result<nlohmann::json> listen_along(const std::string& member, std::string_view path,
                                                              const nlohmann::json& body) = 0;
  // The changes of the mix of `target`; each writes every field of what it changes.
  virtual veltra_support::Result<nlohmann::json> change_send(const std::string& target, const nlohmann::json& body) = 0;
  virtual veltra_support::Result<nlohmann::json> change_master(const std::string& target,
                                                               const nlohmann::json& body) = 0;
  virtual veltra_support::Result<nlohmann::json> change_group(const std::string& target,
                                                              const nlohmann::json& body) = 0;
  virtual veltra_support::Result<nlohmann::json> change_fx(const std::string& target, const nlohmann::json& body) = 0;
  virtual veltra_support::Result<nlohmann::json> undo(const std::string& target) = 0;
  virtual veltra_support::Result<nlohmann::json> profile(const std::string& target, std::string_view path,
                                                         const nlohmann::json& body) = 0;
  // The app core's entry for the 32 MAC bytes binding `member`, `millis` and the live situation
  // (`mac` below on the core's situation).
  virtual std::string context_mac(const std::string& member, std::uint64_t millis) const = 0;
  // The app core's entries for the check of a browser context and for the web view (`check_context`
  // and `state` below on the core's situation and parts).
  virtual veltra_support::Status check_context(const std::string& member,
                                               const std::optional<std::string>& context) = 0;
  virtual veltra_support::Result<nlohmann::json> web_view(const std::string& member, bool writable) = 0;
};

// The live situation a browser context is bound to.
struct Situation {
  const Data& data;
  const std::unique_ptr<osc::X32>& x32;  // none while no mixer is connected
  const std::optional<std::string>& mixer_host;
  const std::string& connection_id;
  const bool& storage_blocked;
  const std::optional<iem::Session>& listen_along;
  const std::string& context_key;  // made anew in each process; never stored or shown
  veltra_support::Clock& clock;
};

// What the web view and the requests use besides the situation.
struct Parts {
  Host& host;
  const Situation& situation;
  iem::Manager& iem;
  status_lights::Lights& lights;
  recorder::Link& recorder;
  const std::optional<std::string>& live_error;
  const bool& paused;
  const bool& confirm_pending;
};

// The role this desktop presents to paired browsers; `explicit_beheer` is the device's Beheer
// right and `owner` its fixed user.
std::optional<std::string> role(const Data& data, bool explicit_beheer, const std::optional<std::string>& owner);
// The 32 MAC bytes binding `member`, `millis` and the live situation.
std::string mac(const Situation& s, const std::string& member, std::uint64_t millis);
// "Lees eerst de actuele mix terug", "Mixcontext ongeldig", "Mixweergave is verlopen; ..." or
// "Mixer, nummer of verbinding is veranderd; ..." unless `context` is a fresh one of `member`;
// the MAC comes from `host`.
veltra_support::Status check_context(const Host& host, const Situation& s, const std::string& member,
                                     const std::optional<std::string>& context);
// The web view: the state of the member's edit target as a web member may see it.
veltra_support::Result<nlohmann::json> state(Parts& p, const std::string& member, bool writable);
// One request of a band member's web session: kept to the member's own mix, to reading for a
// read-only session, and every change bound to a fresh browser context of the member.
veltra_support::Result<nlohmann::json> request(Parts& p, const std::string& member, bool writable,
                                               std::string_view path, const nlohmann::json& body,
                                               const std::optional<std::string>& context);

}  // namespace korvala_core::browser
