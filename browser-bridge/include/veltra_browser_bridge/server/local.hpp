// What the bridge service uses of the local web server (the bridge's second server, for phones
// on the band's Wi-Fi): its session store, its LAN addresses and its stop signal. Any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <veltra_browser_bridge/grants.hpp>

namespace veltra_browser_bridge::server {
struct Inner;
}

namespace veltra_browser_bridge::server::local {

inline constexpr std::string_view kStoreFile = "local-web.json";
// Shown as the local problem while this build carries no local web server.
inline constexpr const char* kNotAvailable = "Lokale webserver is in deze versie nog niet beschikbaar";

// The local web server's cookie sessions. This build keeps none.
struct Store {
  bool empty() const { return true; }
  bool operator==(const Store&) const = default;
};

// This machine's LAN IPv4 addresses (10/8, 172.16/12, 192.168/16, 169.254/16) as dotted texts,
// each once, at most 8, sorted as texts. Never fails.
std::vector<std::string> addresses();
// Sets "local_http_port" (17774, 17775 for "tavendro") and "lan_ipv4" in `body`.
void advertise(nlohmann::json& body, std::string_view service);
// Tells a running local web server to stop at once; only a signal.
void shutdown(Inner& inner);
// Whether `cookie` names a stored local session of the same grant (id and issuer).
bool active(Inner& inner, std::string_view cookie, const grants::Claims& claims);

}  // namespace veltra_browser_bridge::server::local
