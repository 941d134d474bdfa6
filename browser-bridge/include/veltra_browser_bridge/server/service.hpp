// The bridge service: the one object through which the app runs its browser bridge. It owns
// "browser-bridge.json" and the shared state (`Inner`) that the online and local servers, the
// sessions, the workers and the mDNS advertisement work on. The app creates one `Service` and
// keeps it; its threads hold only weak references and end once it is dropped. Every member may
// be called from any thread; none holds a bridge lock while it calls the Handler.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include <veltra_browser_bridge/activity.hpp>
#include <veltra_browser_bridge/grants.hpp>
#include <veltra_browser_bridge/identity.hpp>
#include <veltra_browser_bridge/server/config.hpp>
#include <veltra_browser_bridge/server/handler.hpp>
#include <veltra_browser_bridge/server/local.hpp>
#include <veltra_browser_bridge/server/records.hpp>
#include <veltra_network/mdns.hpp>
#include <veltra_support/clock.hpp>
#include <veltra_support/guarded.hpp>
#include <veltra_support/result.hpp>

namespace veltra_browser_bridge::server {

inline constexpr const char* kRestart = "Herstart de lokale brug";
inline constexpr const char* kStopped = "Webkoppeling is gestopt of ingetrokken";
inline constexpr std::chrono::milliseconds kWorkerPeriod{500};
inline constexpr std::chrono::milliseconds kWatchPeriod{200};

class AsyncRuntime;
class LocalSockets;

// The fixed bind address of the online server (headless test runs only).
struct BindAddress {
  std::string address;  // dotted IPv4
  std::uint16_t port = 0;
  bool operator==(const BindAddress&) const = default;
};

// Tells a running server to stop at once. Only a signal: it never waits for the server.
using StopHandle = std::function<void()>;

// The local session store, or the text of its failed load.
using LocalStore = std::variant<local::Store, std::string>;

struct ServiceOptions {
  // Wall and monotonic readings (expiries, pairing codes, revocation times).
  std::shared_ptr<veltra_support::Clock> clock = veltra_support::system_clock();
  // The waits of the service's threads between their passes.
  std::shared_ptr<veltra_support::Clock> pace = veltra_support::system_clock();
  // Starts the responder that announces this bridge and browses for the band's other bridges.
  veltra_network::mdns::MdnsFactory mdns = veltra_network::mdns::avahi_mdns_without_host_name;
  // Whether the online server worker runs. The app always runs it; tests of the desktop commands
  // switch it off and stand in for its port, so that no test listens on the bridge's own port.
  bool online_server = true;
  // Where the local web server listens when the service has no fixed bind, in place of every
  // address on the service's own port: tests hold a loopback port of their own.
  std::optional<BindAddress> local_address;
  // Builds the async runtime of each local server run; empty: one worker thread and a blocking
  // pool. A runtime that cannot be built throws.
  std::function<std::unique_ptr<AsyncRuntime>()> local_runtime;
};

// The shared state. Lock order: `config` before `pairing`, and before `online_error`,
// `local_store` and `local_error`; nobody takes `online_handle` while holding `config`.
struct Inner {
  Inner(std::filesystem::path path, std::optional<BindAddress> bind, std::shared_ptr<Handler> handler, Config config,
        ServiceOptions options);

  const std::filesystem::path path;
  const std::optional<BindAddress> bind;
  const std::shared_ptr<Handler> handler;
  veltra_support::Guarded<Config> config;  // always equal to the file as last read or saved
  veltra_support::Guarded<std::string> online_error;
  veltra_support::Guarded<std::optional<Pairing>> pairing;
  std::atomic<std::uint64_t> change_counter{0};
  veltra_support::Guarded<std::optional<std::weak_ptr<activity::Activity>>> activity;
  std::atomic<std::uint32_t> clients{0};      // open WebSockets, online and local together
  const std::shared_ptr<LocalSockets> local_sockets;  // each cookie session's sockets and requests
  std::atomic<std::uint32_t> online_port{0};  // 0 while the online server does not run
  veltra_support::Guarded<std::map<std::string, Endpoint>> endpoints;
  veltra_support::Guarded<std::optional<StopHandle>> online_handle;
  std::atomic<std::uint32_t> local_port{0};
  veltra_support::Guarded<LocalStore> local_store;
  veltra_support::Guarded<std::string> local_error;
  veltra_support::Guarded<std::optional<StopHandle>> local_handle;
  bool local_enabled = false;  // fixed at creation
  std::atomic<bool> closing{false};
  std::atomic<bool> suspended{false};
  std::atomic<bool> watch_key_present{false};
  const std::shared_ptr<veltra_support::Clock> clock;
  const std::shared_ptr<veltra_support::Clock> pace;
  const veltra_network::mdns::MdnsFactory mdns;
  const std::optional<BindAddress> local_address;
  const std::function<std::unique_ptr<AsyncRuntime>()> local_runtime;

  // The wall clock in whole seconds since the Unix epoch (0 before it).
  std::uint64_t now_s() const;
};

// The held guard of one of the service's mutexes, or "Herstart de lokale brug" when it is poisoned.
template <class T>
veltra_support::Result<typename veltra_support::Guarded<T>::Lock> lock(veltra_support::Guarded<T>& mutex) {
  auto held = mutex.lock();
  if (!held) return veltra_support::fail(kRestart);
  return std::move(*held);
}

// The only writer of the configuration file: compact JSON of at most 2,097,152 bytes, written to
// the sibling "<name>.tmp" created exclusively with mode 0600, flushed and renamed over the file.
veltra_support::Status save(const std::filesystem::path& path, const Config& config);

// A change of the configuration, with `config` held: saves `changed` and only then makes it the
// live configuration; a failed save leaves file and memory as they were.
veltra_support::Status commit(Inner& inner, veltra_support::Guarded<Config>::Lock& held, Config changed);

// Tells a running online server to stop at once; "Herstart de lokale brug" when its handle's
// lock is poisoned. Never take it while holding `config`.
veltra_support::Status stop_online(Inner& inner);

// The check every session passes before each request: bridge on and awake, grant neither revoked
// nor expired, and for a local session (with its cookie) a valid certificate and a live cookie
// session. Every refusal is "Webkoppeling is gestopt of ingetrokken".
veltra_support::Status ensure_connection(Inner& inner, const grants::Claims& claims,
                                         const std::optional<std::string>& cookie = std::nullopt);

// Body of the change watcher thread.
void watcher(std::weak_ptr<Inner> inner);

// The band web app's public origin (scheme and host), where pairing links start.
std::string_view web_origin();

class Service {
 public:
  // Loads or creates the configuration at `path` for `namespace_` ("mix" in this app), tells the
  // handler the bridge's state and starts the service's threads.
  static veltra_support::Result<Service> create(std::string_view namespace_, std::filesystem::path path,
                                                std::shared_ptr<Handler> handler,
                                                std::optional<BindAddress> bind = std::nullopt,
                                                ServiceOptions options = {});

  Service(Service&& other) noexcept = default;
  Service& operator=(Service&& other) noexcept;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  // Pauses the assistant relay, marks the state closing and stops both servers; nothing is saved.
  ~Service();

  void set_activity(const std::shared_ptr<activity::Activity>& tracker);
  // Falling asleep (true) or waking (false); signals, never waits for a thread.
  void suspend(bool sleeping);

  // The desktop page's "bridge/…" commands.
  veltra_support::Result<nlohmann::json> api(std::string_view path, const nlohmann::json& body);
  veltra_support::Result<nlohmann::json> status() const;
  // Admits a browser onboarded by the local onboarding runtime, without a pairing code.
  veltra_support::Result<nlohmann::json> onboard_browser(std::string_view browser, std::string_view public_key,
                                                         std::string_view name,
                                                         const std::optional<std::string>& member);
  veltra_support::Result<nlohmann::json> certificate_request();
  veltra_support::Status install_certificate(identity::Bundle bundle);

  const std::shared_ptr<Inner>& inner() const { return inner_; }

 private:
  explicit Service(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  void close();
  veltra_support::Result<nlohmann::json> pair(const nlohmann::json& body);
  veltra_support::Status enable(bool on);
  veltra_support::Status revoke(const std::string& grant);

  std::shared_ptr<Inner> inner_;
};

}  // namespace veltra_browser_bridge::server
