// A bare TLS WebSocket echo on loopback, built on the same listener and socket code as the
// bridge's online server: the floor a bridge request is measured against, and a server for
// the socket layer's own tests. Test code only; it runs its own threads until destroyed.
#pragma once

#include <cstdint>
#include <memory>

#include <veltra_browser_bridge/identity.hpp>

namespace veltra_browser_bridge::testing {

class EchoServer {
 public:
  // Serves with the bundle of `bridge` on 127.0.0.1 and a free port. Every text message comes
  // back as it is; any other frame is answered with the JSON text "kind:<n>" and the socket closes.
  explicit EchoServer(const identity::Identity& bridge);
  ~EchoServer();
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;

  std::uint16_t port() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace veltra_browser_bridge::testing
