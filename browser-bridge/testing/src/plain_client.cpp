#include <veltra_browser_bridge/testing/plain_client.hpp>

#include <algorithm>
#include <cctype>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace veltra_browser_bridge::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using veltra_support::fail;
using veltra_support::Result;
using veltra_support::Status;

namespace {

// The size check must come first, because std::equal takes its length from a alone and would read
// past a shorter b. The casts matter too: tolower is undefined for a negative char.
bool same_name(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Runs `context` until `done` or `limit`; on the limit the socket is closed and the pending
// operation is let finish (with an error).
bool run_until(asio::io_context& context, const bool& done, std::chrono::milliseconds limit, asio::ip::tcp::socket& socket) {
  // A context that ran out of work stays stopped, and without the restart a second call would
  // return at once.
  context.restart();
  context.run_for(limit);
  if (done) return true;
  beast::error_code ignored;
  socket.close(ignored);
  // The handlers refer to locals of the caller, so they must have run before this function
  // returns.
  context.restart();
  context.run();
  return false;
}

asio::ip::tcp::endpoint loopback(std::uint16_t port) { return {asio::ip::make_address_v4("127.0.0.1"), port}; }

PlainReply reply_of(const http::response<http::string_body>& response) {
  PlainReply out;
  out.status = response.result_int();
  for (const auto& field : response) out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  out.body = response.body();
  return out;
}

}  // namespace

// Names compare without regard to case, so "set-cookie" also finds "Set-Cookie". The result is
// empty when the field is absent.
std::vector<std::string> PlainReply::all(const std::string& name) const {
  std::vector<std::string> out;
  for (const auto& [key, value] : headers) {
    if (same_name(key, name)) out.push_back(value);
  }
  return out;
}

// The first value when the field is repeated; nullopt means absent, which differs from present
// with an empty value.
std::optional<std::string> PlainReply::header(const std::string& name) const {
  auto found = all(name);
  if (found.empty()) return std::nullopt;
  return found.front();
}

// Headers go out exactly as given, and no Host is added, so a caller that wants one passes it.
std::string request_text(const std::string& method, const std::string& target, const HeaderLines& headers,
                         const std::string& body) {
  std::string wire = method + " " + target + " HTTP/1.1\r\n";
  for (const auto& [name, value] : headers) wire += name + ": " + value + "\r\n";
  wire += "Connection: close\r\n";
  // A POST or PUT with an empty body still announces "Content-Length: 0", while a GET without a
  // body carries no length.
  if (!body.empty() || method == "POST" || method == "PUT") wire += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  wire += "\r\n";
  wire += body;
  return wire;
}

// The bytes in `wire` are sent unchanged. An HTTP error status is still a successful result;
// failure means that no complete answer was read.
Result<PlainReply> plain_request(std::uint16_t port, const std::string& wire, bool head, std::chrono::milliseconds limit) {
  asio::io_context context;
  asio::ip::tcp::socket socket(context);
  beast::error_code error;
  socket.connect(loopback(port), error);
  if (error) return fail("connect: " + error.message());
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  // An answer to HEAD may state a Content-Length with no body behind it. Without the skip the
  // parser would wait for those bytes.
  parser.skip(head);
  bool done = false;
  beast::error_code failed;
  // The answer may come before the whole body is written (a refusal of the head): reading
  // starts at once, and a failed write does not matter once the answer is in.
  asio::async_write(socket, asio::buffer(wire), [](beast::error_code, std::size_t) {});
  http::async_read(socket, buffer, parser, [&](beast::error_code read_error, std::size_t) {
    failed = read_error;
    done = true;
  });
  if (!run_until(context, done, limit, socket)) return fail("timeout");
  if (failed) return fail("read: " + failed.message());
  return reply_of(parser.get());
}

// The context is declared first because the stream is built on it and must be destroyed before it.
struct PlainSocket::State {
  asio::io_context context;
  websocket::stream<asio::ip::tcp::socket> ws{context};
  beast::flat_buffer buffer;
};

PlainSocket::PlainSocket(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Drops the TCP connection without a WebSocket close frame.
PlainSocket::~PlainSocket() {
  beast::error_code ignored;
  state_->ws.next_layer().close(ignored);
}

Result<std::unique_ptr<PlainSocket>> PlainSocket::connect(std::uint16_t port, const std::string& target,
                                                          const HeaderLines& headers) {
  auto state = std::make_unique<State>();
  beast::error_code error;
  state->ws.next_layer().connect(loopback(port), error);
  if (error) return fail("connect: " + error.message());
  std::string host = "127.0.0.1:" + std::to_string(port);
  for (const auto& [name, value] : headers) {
    if (same_name(name, "host")) host = value;
  }
  state->ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& request) {
    // The handshake already writes Host from `host`, so it is skipped here. insert, unlike set,
    // keeps repeated names as separate fields.
    for (const auto& [name, value] : headers) {
      if (!same_name(name, "host")) request.insert(name, value);
    }
  }));
  state->ws.read_message_max(8 * 1024 * 1024);
  websocket::response_type response;
  bool done = false;
  state->ws.async_handshake(response, host, target, [&](beast::error_code handshake_error) {
    error = handshake_error;
    done = true;
  });
  if (!run_until(state->context, done, std::chrono::seconds(60), state->ws.next_layer())) return fail("timeout");
  if (error) {
    if (response.result_int() != 0 && response.result_int() != 101) {
      return fail("HTTP " + std::to_string(response.result_int()) + ": " + response.body());
    }
    return fail("handshake: " + error.message());
  }
  return std::unique_ptr<PlainSocket>(new PlainSocket(std::move(state)));
}

Status PlainSocket::send(const nlohmann::json& frame) {
  beast::error_code error;
  state_->ws.text(true);
  state_->ws.write(asio::buffer(frame.dump()), error);
  if (error) return fail("write: " + error.message());
  return {};
}

Result<nlohmann::json> PlainSocket::read(std::chrono::milliseconds limit) {
  // async_read appends to the buffer, so the previous message has to go first.
  state_->buffer.clear();
  bool done = false;
  beast::error_code error;
  state_->ws.async_read(state_->buffer, [&](beast::error_code read_error, std::size_t) {
    error = read_error;
    done = true;
  });
  // A timeout closes the TCP socket in run_until, so the connection can't be used afterwards.
  if (!run_until(state_->context, done, limit, state_->ws.next_layer())) return fail("timeout");
  if (error) return fail("closed");
  // With exceptions turned off, bad text gives a discarded value instead of a throw.
  auto value = nlohmann::json::parse(beast::buffers_to_string(state_->buffer.data()), nullptr, false);
  if (value.is_discarded()) return fail("not JSON");
  return value;
}

// Frames that arrive meanwhile are read and dropped, and each read gets the whole `limit` anew.
bool PlainSocket::closed(std::chrono::milliseconds limit) {
  for (;;) {
    auto frame = read(limit);
    if (!frame.ok()) return frame.error() == "closed";
  }
}

}  // namespace veltra_browser_bridge::testing
