// One upgraded WebSocket as a bridge session uses it: whole messages in, text frames out, and a
// close after the last frame. Beast parses the browser's frames and enforces the size limits,
// but its own answers to control frames and protocol errors never reach the wire: the session
// decides how every socket ends and writes its frames itself. Every call and every callback
// runs on the socket's strand (`executor()`).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <veltra_browser_bridge/server/frames.hpp>
#include <veltra_support/result.hpp>

#include "server/https_listener.hpp"

namespace veltra_browser_bridge::server {

inline constexpr const char* kSocketClosedText = "Webverbinding gesloten";
inline constexpr const char* kSocketBrokenText = "Webverbinding beschadigd";

struct Frame {
  FrameKind kind = FrameKind::kText;
  std::string payload;
};

class WebSocket {
 public:
  virtual ~WebSocket() = default;
  virtual boost::asio::any_io_executor executor() = 0;
  // Reads one message: a text or binary message, or a control frame (reported as such and
  // never answered). Errors: "Webverbinding gesloten", "Webverbinding beschadigd". One read at
  // a time.
  virtual void read(std::function<void(veltra_support::Result<Frame>)> done) = 0;
  // Queues one text frame; `done` (when given) hears "Webverbinding gesloten" when it was not
  // written. Frames go out in the order they were queued.
  virtual void send(std::string text, std::function<void(veltra_support::Status)> done = nullptr) = 0;
  // After the queued frames: a close frame, then the socket is closed. Later sends are dropped.
  virtual void close() = 0;
  // Closes the socket at once, without a frame.
  virtual void drop() = 0;
};

// Upgrades `stream` with `request` to a WebSocket whose messages and frames are limited to
// kMaxFrameBytes. `ready` runs on the socket's strand with the socket, or with nothing when the
// upgrade failed (the framework has then answered the request itself).
void accept_web_socket(std::unique_ptr<TlsStream> stream, HttpRequest request,
                       std::function<void(std::shared_ptr<WebSocket>)> ready);

// The same over a plain TCP stream (the local web server).
void accept_web_socket(boost::beast::tcp_stream stream, HttpRequest request,
                       std::function<void(std::shared_ptr<WebSocket>)> ready);

// The wire form of one unmasked server frame.
std::string server_frame(unsigned opcode, std::string_view payload);

}  // namespace veltra_browser_bridge::server
