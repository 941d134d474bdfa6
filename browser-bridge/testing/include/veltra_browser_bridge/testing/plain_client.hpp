// A browser as the local web server's tests see it, on plain HTTP over loopback: requests
// written byte for byte (repeated or missing headers, any bytes in a value), the answer with
// every header field, and a WebSocket client with the headers it is given. Test code only;
// one thread uses a client at a time. Every wait has a limit that guards against a hanging test
// and measures nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <veltra_support/result.hpp>

namespace veltra_browser_bridge::testing {

using HeaderLines = std::vector<std::pair<std::string, std::string>>;

struct PlainReply {
  unsigned status = 0;
  HeaderLines headers;
  std::string body;
  // Every value of `name` (compared without case), in order.
  std::vector<std::string> all(const std::string& name) const;
  // The first value of `name`, or none.
  std::optional<std::string> header(const std::string& name) const;
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

// The wire text of a request: the request line, `headers` as given, "Connection: close", a
// Content-Length when `body` is not empty or the method is POST or PUT, an empty line, `body`.
std::string request_text(const std::string& method, const std::string& target, const HeaderLines& headers,
                         const std::string& body = "");

// Writes `wire` to 127.0.0.1:`port` and reads one answer (the body is not read for HEAD).
veltra_support::Result<PlainReply> plain_request(std::uint16_t port, const std::string& wire, bool head = false,
                                                 std::chrono::milliseconds limit = std::chrono::seconds(60));

class PlainSocket {
 public:
  // Upgrades GET `target` on 127.0.0.1:`port` with `headers` (Host among them). A refused
  // upgrade fails with "HTTP <status>: <body>"; other failures with a description.
  static veltra_support::Result<std::unique_ptr<PlainSocket>> connect(std::uint16_t port, const std::string& target,
                                                                      const HeaderLines& headers);
  ~PlainSocket();
  PlainSocket(const PlainSocket&) = delete;
  PlainSocket& operator=(const PlainSocket&) = delete;

  veltra_support::Status send(const nlohmann::json& frame);
  // The next text frame as JSON; "closed" when the server closed the socket, "timeout" when
  // nothing came within `limit`.
  veltra_support::Result<nlohmann::json> read(std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Reads until the socket closes and answers whether it closed within `limit`.
  bool closed(std::chrono::milliseconds limit = std::chrono::seconds(60));

  struct State;

 private:
  explicit PlainSocket(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace veltra_browser_bridge::testing
