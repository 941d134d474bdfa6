// The internet route through the Tavendro app's local proxy: every outgoing HTTPS client of
// this app passes its builder through one `configure` operation just before building it. When
// Tavendro's "gateway-client.json" names a proxy that answers its status probe, the builder
// gets that proxy (Basic credentials and marker headers on the CONNECT request); otherwise it
// stays on the direct route. Nothing here fails, caches or retries; every call re-reads the file
// and probes once, blocking up to about a second, so callers run it on worker threads.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include <veltra_network/https.hpp>

namespace veltra_network::gateway {

inline constexpr const char* kEndpointFile = "gateway-client.json";
inline constexpr std::size_t kMaxEndpointBytes = 2048;
inline constexpr const char* kProxyUser = "veltra";
inline constexpr const char* kBridgeMissingText = "Open Tavendro om de internetbrug te vinden";

// The proxy named by the endpoint file. The password is Tavendro's secret: it is never stored,
// logged or put into a status answer by this app.
struct GatewayEndpoint {
  std::string url;  // "http://127.0.0.1:<port>"
  std::string password;
};

// Reads "$HOME/Library/Application Support/<Tavendro's bundle id>/gateway-client.json"
// (VELTRA_SHOW_DATA does not move it). Nothing for a missing, oversized or invalid file.
std::optional<GatewayEndpoint> read_endpoint();

// Which marker headers the proxy gets.
struct Markers {
  bool ruvo = false;         // "x-veltra-ruvo: 1": the assistant's own traffic
  bool direct_only = false;  // "x-veltra-direct-only: 1": never the phone route
};

https::ClientBuilder configure_kind(https::ClientBuilder builder, Markers markers);
https::ClientBuilder configure(https::ClientBuilder builder);
https::ClientBuilder configure_ruvo(https::ClientBuilder builder);
https::ClientBuilder configure_direct_only(https::ClientBuilder builder);

// {"available":false,"on_request":false} without an endpoint file; the proxy's own status JSON
// as received; or {"available":false,"error":"Open Tavendro om de internetbrug te vinden",
// "on_request":true} when the proxy gave no usable answer. Waits at most 1 s to connect and 1 s
// for the answer.
nlohmann::json transport_status();

// True only when a hosting app registered an enabled gateway; this app hosts none.
bool no_periodic_bridge();

}  // namespace veltra_network::gateway

namespace veltra_network {

// The process-wide network state. This app never writes it, so it keeps its default value.
struct NetworkState {
  std::optional<std::uint32_t> lan_ipv4;  // host byte order
  bool bridge_enabled = false;            // read only by a hosting app's gateway
};

// A copy of the state, taken under its read lock.
NetworkState current();
// The LAN address of the state; always nothing in this app.
std::optional<std::uint32_t> lan_ipv4();

}  // namespace veltra_network
