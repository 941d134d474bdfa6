// A browser as the bridge's tests see it: a Boost.Beast WebSocket client over TLS that trusts
// only the given band root, with a settable Origin, JSON text frames, and raw frames (binary,
// ping, pong, close, or any bytes) for the cases a browser would never send. Also one-shot
// HTTPS requests. Test code only; one thread uses a client at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <veltra_support/result.hpp>

namespace veltra_browser_bridge::testing {

struct WebTarget {
  std::uint16_t port = 0;
  std::string root_pem;    // the only trust anchor
  std::string host_name;   // the name the bridge certificate must carry (also SNI and Host)
  std::optional<std::string> origin;  // none: no Origin header
  std::string path = "/v1/ws";
  // The loopback address the browser connects from: each phone on the band network has its own.
  std::string from = "127.0.0.1";
};

struct HttpReply {
  unsigned status = 0;
  std::string body;
};

// One HTTPS request on a fresh connection (GET unless told).
veltra_support::Result<HttpReply> https_request(const WebTarget& target, const std::string& path,
                                                const std::string& method = "GET");

class WebClient {
 public:
  // Connects, checks the bridge certificate and upgrades. A refused upgrade fails with
  // "HTTP <status>: <body>"; other failures with a description.
  static veltra_support::Result<std::unique_ptr<WebClient>> connect(const WebTarget& target);
  ~WebClient();
  WebClient(const WebClient&) = delete;
  WebClient& operator=(const WebClient&) = delete;

  veltra_support::Status send(const nlohmann::json& frame);
  veltra_support::Status send_text(const std::string& text);
  veltra_support::Status send_binary(const std::string& bytes);
  veltra_support::Status send_ping();
  veltra_support::Status send_pong();
  veltra_support::Status send_close();
  // Bytes written on the TLS stream as they are, for frames no WebSocket library writes.
  veltra_support::Status send_raw(const std::string& bytes);

  // The next text frame as JSON; "closed" when the bridge closed the socket, "timeout" when
  // nothing came within `limit` (a guard against a hanging test, not a measurement).
  veltra_support::Result<nlohmann::json> read(std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Reads until the socket closes and answers whether it closed within `limit`.
  bool closed(std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Pong frames the bridge sent so far.
  int pongs() const;
  // A masked client frame in wire form.
  static std::string client_frame(unsigned opcode, const std::string& payload, bool fin = true);

  struct State;

 private:
  explicit WebClient(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace veltra_browser_bridge::testing
