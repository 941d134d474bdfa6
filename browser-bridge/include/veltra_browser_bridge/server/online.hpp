// The online server: HTTPS and WebSocket on the bridge's own port ("/v1/ws", "/v1/revocations",
// "/v1/health"), and the service thread that runs it while the bridge is on, awake and holds a
// valid certificate. The worker is the body of one thread; the origin check is pure.
#pragma once

#include <memory>
#include <string_view>

#include <veltra_browser_bridge/server/service.hpp>

namespace veltra_browser_bridge::server {

inline constexpr std::uint16_t kMixPort = 17772;
inline constexpr std::uint16_t kOtherPort = 17770;
inline constexpr const char* kRefusedText = "Koppeling niet toegestaan";

// The band web app's two origins, compared whole; with a fixed bind also https://localhost:<port>
// and http://127.0.0.1:<port>.
bool origin_allowed(std::string_view origin, bool fixed_bind);

// Where the online server listens: the fixed bind when there is one, else all IPv4 interfaces
// on 17772 for the service "mix" and on 17770 for any other.
BindAddress listen_address(std::string_view service, const std::optional<BindAddress>& bind);

// The second, hosted origin of the band web app.
std::string_view hosted_web_origin();

// Body of the online server worker thread.
void worker(std::weak_ptr<Inner> inner);

}  // namespace veltra_browser_bridge::server
