// The app's side of the browser bridge: `create` builds the bridge service for the namespace
// "mix" with the app's Handler (`Mixer`), and `Runtime::api` serves the desktop's "bridge/…"
// requests. Built once by the runtime builder on the main thread; every member may be called from
// any thread. A web request waits its turn for the Controller for at most a second, and only off
// the bridge's network threads; the display name and the online settings only try it.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <korvala_app_lib/core_link.hpp>
#include <veltra_browser_bridge/server/handler.hpp>
#include <veltra_browser_bridge/server/service.hpp>
#include <veltra_ruvo/web/relay.hpp>
#include <veltra_support/clock.hpp>
#include <veltra_support/result.hpp>

namespace korvala_app_lib::browser_bridge {

inline constexpr const char* kConfigFile = "browser-bridge.json";
inline constexpr const char* kNamespace = "mix";

// The app's only Handler: it serves the band web app's files built into the program, hands a
// member's web requests and assistant tool requests to the Controller, kept to the session's
// member and rights, the paired browsers' assistant requests to the web relay ("ruvo-1") and a
// member's profile exchange to Tavendro on this computer.
class Mixer final : public veltra_browser_bridge::server::Handler {
 public:
  // Creates the assistant's web relay in `data_folder`; when that fails the assistant's web
  // features are off and everything else works.
  Mixer(std::filesystem::path data_folder, std::weak_ptr<ControllerHandle::element_type> controller,
        std::shared_ptr<veltra_support::Clock> clock = veltra_support::system_clock());

  // One of the band web app's files by its exact path ("/" is "/index.html"), or none.
  std::optional<veltra_browser_bridge::server::Asset> local_asset(std::string_view path) override;
  // ["ruvo-1"] while the relay exists and admits requests, else empty.
  std::vector<std::string> features() override;
  // Hands the request to the relay, which never waits on the network here.
  veltra_support::Status ruvo(veltra_browser_bridge::stream::RuvoRequest request,
                              veltra_browser_bridge::stream::RuvoSink sink) override;
  void ruvo_grants(const std::string& bridge, const std::vector<std::string>& grants) override;
  void ruvo_revoke(const std::string& issuer, const std::string& grant) override;
  void ruvo_pause(bool paused) override;
  // "Korvala · <role>" while the Controller is free and names a role, else "Korvala".
  std::string name() override;
  // The device code from Tavendro's online settings and the role this desktop shows to
  // browsers; none in a headless test run or while the Controller is busy.
  std::optional<veltra_browser_bridge::server::Provisioning> provisioning() override;
  // The member's profile at the maker's online service. Blocks for one HTTPS exchange and never
  // takes the Controller lock.
  veltra_support::Result<nlohmann::json> member_profile(
      const veltra_browser_bridge::grants::Claims& claims,
      const std::optional<veltra_browser_bridge::local_access::LocalAccess>& ticket,
      const nlohmann::json& request) override;
  // The profile exchange with Tavendro for a personal writable session's member, as a verified
  // web request. Blocks for the tools link's exchange and never takes the Controller lock.
  veltra_support::Result<nlohmann::json> member_profile_lan(
      const veltra_browser_bridge::grants::Claims& claims,
      const std::optional<veltra_browser_bridge::local_access::LocalAccess>& ticket,
      const nlohmann::json& snapshot) override;
  // One web request of a band member: the Controller's web answer ("assistant/tool": its member
  // tool answer, the body checked first). The request waits in line for the Controller behind
  // those that came before it, for at most a second on the clock; past that, or while the
  // Controller is poisoned, "Korvala tijdelijk bezet". Blocks: called on the bridge's blocking
  // threads only.
  veltra_support::Result<nlohmann::json> call(const veltra_browser_bridge::grants::Claims& claims,
                                             const std::string& path, const nlohmann::json& body,
                                             const std::optional<std::string>& context) override;

 private:
  std::filesystem::path data_folder_;
  std::weak_ptr<ControllerHandle::element_type> controller_;
  std::shared_ptr<veltra_support::Clock> clock_;  // the wait for the Controller's lock
  std::shared_ptr<veltra_ruvo::web::Relay> relay_;  // none when it could not be created
};

struct Runtime {
  std::string start_error;  // empty when the service started
  std::weak_ptr<ControllerHandle::element_type> controller;
  std::shared_ptr<veltra_browser_bridge::server::Service> service;  // none when it could not start

  // A desktop "bridge/…" request: the service's answer, or without a service the start error
  // (for "bridge/status" a small status object that carries it).
  veltra_support::Result<nlohmann::json> api(const std::string& path, const nlohmann::json& body) const;
};

// The fixed bind address of the online server: only in a headless test run (KORVALA_HEADLESS
// exactly "1") from VELTRA_BROWSER_TEST_BIND ("a.b.c.d:port"); none otherwise.
std::optional<veltra_browser_bridge::server::BindAddress> fixed_bind();

// Never fails: a service that cannot be created leaves its text as the start error.
std::shared_ptr<Runtime> create(const std::filesystem::path& data_folder, const ControllerHandle& controller);

}  // namespace korvala_app_lib::browser_bridge
