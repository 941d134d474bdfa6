// The web session of one upgraded socket: admission, the challenge and the browser's proof (or
// pairing code, or local cookie session), then one request at a time through the app's Handler,
// assistant stream frames, and one worded end. Runs on the socket's strand; its blocking work
// goes to the runtime's blocking pool.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/thread_pool.hpp>
#include <veltra_browser_bridge/grants.hpp>
#include <veltra_browser_bridge/server/service.hpp>

#include "server/web_socket.hpp"

namespace veltra_browser_bridge::server {

// Sockets of both routes together.
inline constexpr std::uint32_t kMaxClients = 16;

// The cookie session the local web server matched before the upgrade.
struct LocalSession {
  std::string cookie;
  grants::Claims claims;
};

// Starts the session on `socket`; it ends by itself. The session holds the shared state for
// its life and gives its slot in `clients` back however it ends, also when the runtime that
// runs it is dropped.
void connection(std::shared_ptr<WebSocket> socket, std::shared_ptr<Inner> inner, boost::asio::thread_pool& blocking,
                std::optional<LocalSession> local = std::nullopt);

}  // namespace veltra_browser_bridge::server
