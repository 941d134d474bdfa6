/*
 * Runs a TLS WebSocket server on a free loopback port and sends text frames back as they came. The
 * constructor binds the port, builds the TLS setup from the bridge's certificates and key, and
 * starts a listener that hands over its connections for the upgrade, whatever the request says.
 * From there echo() serves the socket through callbacks until the destructor stops the listener.
 */
#include <veltra_browser_bridge/testing/echo_server.hpp>

#include <stdexcept>

#include "server/async_runtime.hpp"
#include "server/https_listener.hpp"
#include "server/web_socket.hpp"

namespace veltra_browser_bridge::testing {

namespace server = veltra_browser_bridge::server;

namespace {

// One frame is handled per read, and the next read starts only after the reply is handed over. The
// lambda's copy of the shared pointer keeps the socket alive between frames.
void echo(const std::shared_ptr<server::WebSocket>& socket) {
  socket->read([socket](veltra_support::Result<server::Frame> frame) {
    if (!frame.ok()) return socket->close();
    if (frame->kind != server::FrameKind::kText) {
      // The added quotes make the reply a JSON string: a kind with the value 2 goes back as
      // "kind:2".
      socket->send("\"kind:" + std::to_string(static_cast<int>(frame->kind)) + "\"");
      return socket->close();
    }
    socket->send(std::move(frame->payload));
    echo(socket);
  });
}

}  // namespace

struct EchoServer::State {
  server::AsyncRuntime runtime{2, 1};
  std::shared_ptr<server::HttpsListener> listener;
  std::uint16_t port = 0;
};

EchoServer::EchoServer(const identity::Identity& bridge) : state_(std::make_unique<State>()) {
  // Port 0 lets the system choose a free one.
  const auto bound = server::bind_listener({boost::asio::ip::make_address("127.0.0.1"), 0});
  if (!bound.ok()) throw std::runtime_error(bound.error());
  state_->port = bound->port;
  const auto tls = server::server_tls(*identity::der(bridge.bundle->certificate),
                                      *identity::der(bridge.bundle->intermediate), *bridge.private_der());
  if (!tls.ok()) throw std::runtime_error(tls.error());
  auto listener = server::HttpsListener::create(
      state_->runtime.context(), bound->fd, *tls, [](const server::HttpRequest&) -> std::variant<server::HttpAnswer, server::TakeOver> {
        return server::TakeOver([](std::unique_ptr<server::TlsStream> stream, server::HttpRequest request) {
          server::accept_web_socket(std::move(stream), std::move(request), [](std::shared_ptr<server::WebSocket> socket) {
            if (socket != nullptr) echo(socket);
          });
        });
      });
  if (!listener.ok()) throw std::runtime_error(listener.error());
  state_->listener = *listener;
  (void)state_->listener->start();
}

EchoServer::~EchoServer() { state_->listener->stop(); }

std::uint16_t EchoServer::port() const { return state_->port; }

}  // namespace veltra_browser_bridge::testing
