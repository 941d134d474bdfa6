/*
 * Opens a verified TLS connection to the bridge and uses it for a single HTTPS request or for a
 * WebSocket. Both ways go through open_tls and wait in run_until, which drives the io_context on
 * the calling thread, so nothing progresses between calls. Reading uses the WebSocket library,
 * while sending builds frames in client_frame and writes them to the TLS stream below it. That
 * split lets a test send frames the library would refuse, and it means the library doesn't know
 * what was sent.
 */
#include <veltra_browser_bridge/testing/web_client.hpp>

#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <veltra_support/random.hpp>

namespace veltra_browser_bridge::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using veltra_support::fail;
using veltra_support::Result;
using veltra_support::Status;

namespace {

using Tls = ssl::stream<beast::tcp_stream>;

// Runs the context until `done` or until `limit` passes; then cancels what is pending.
bool run_until(asio::io_context& context, const bool& done, std::chrono::milliseconds limit, beast::tcp_stream& lowest) {
  context.restart();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // One operation can take several handlers, so the loop runs them singly and stops once `done` is
  // set, even if other work is pending.
  while (!done && std::chrono::steady_clock::now() < deadline) {
    context.run_one_until(deadline);
  }
  if (done) return true;
  lowest.cancel();
  context.restart();
  // Lets the cancelled handlers run now, while the caller's locals they refer to still exist.
  context.run();
  return false;
}

// The stream works on `context`, so the caller must keep the context alive longer than the stream.
Result<std::unique_ptr<Tls>> open_tls(asio::io_context& context, ssl::context& tls, const WebTarget& target) {
  tls.set_verify_mode(ssl::verify_peer);
  tls.add_certificate_authority(asio::buffer(target.root_pem));
  auto stream = std::make_unique<Tls>(context, tls);
  // The server name has to be set before the handshake, as it travels in the client's first
  // message.
  if (SSL_set_tlsext_host_name(stream->native_handle(), target.host_name.c_str()) != 1) return fail("SNI failed");
  stream->set_verify_callback(ssl::host_name_verification(target.host_name));
  bool done = false;
  beast::error_code error;
  auto& lowest = beast::get_lowest_layer(*stream);
  lowest.socket().open(asio::ip::tcp::v4(), error);
  // Binding before connecting fixes the source address; port 0 leaves the port to the system. The
  // socket is IPv4, so `from` must be too, for example 127.0.0.2.
  if (!error) lowest.socket().bind(asio::ip::tcp::endpoint(asio::ip::make_address(target.from), 0), error);
  if (error) return fail("bind: " + error.message());
  lowest.async_connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), target.port),
                       [&](beast::error_code e) {
                         error = e;
                         if (e) {
                           done = true;
                           return;
                         }
                         // The handshake starts inside the connect handler, so one `done` and one
                         // time limit cover both steps.
                         stream->async_handshake(ssl::stream_base::client, [&](beast::error_code h) {
                           error = h;
                           done = true;
                         });
                       });
  if (!run_until(context, done, std::chrono::seconds(30), lowest)) return fail("timeout");
  if (error) return fail("tls: " + error.message());
  return stream;
}

}  // namespace

// The context and the TLS settings are declared before the stream, so they are destroyed after it.
struct WebClient::State {
  asio::io_context context;
  ssl::context tls{ssl::context::tls_client};
  std::unique_ptr<websocket::stream<Tls>> ws;
  beast::flat_buffer buffer;
  bool closed = false;
  int pongs = 0;

  // Writes below the WebSocket layer, so the bytes are encrypted but not framed. The handler holds
  // references to locals, which is fine only because run_until doesn't return before it has run.
  Status write_raw(const std::string& bytes) {
    bool done = false;
    beast::error_code error;
    asio::async_write(ws->next_layer(), asio::buffer(bytes), [&](beast::error_code e, std::size_t) {
      error = e;
      done = true;
    });
    if (!run_until(context, done, std::chrono::seconds(30), beast::get_lowest_layer(*ws))) return fail("timeout");
    if (error) return fail("write: " + error.message());
    return {};
  }
};

WebClient::WebClient(std::unique_ptr<State> state) : state_(std::move(state)) {}
WebClient::~WebClient() = default;

// An HTTP error status is a successful result here; failure means that no complete answer arrived.
Result<HttpReply> https_request(const WebTarget& target, const std::string& path, const std::string& method) {
  asio::io_context context;
  ssl::context tls(ssl::context::tls_client);
  VELTRA_ASSIGN(auto stream, open_tls(context, tls, target));
  http::request<http::string_body> request(http::string_to_verb(method), path, 11);
  request.set(http::field::host, target.host_name);
  if (target.origin) request.set(http::field::origin, *target.origin);
  request.prepare_payload();
  http::response<http::string_body> response;
  beast::flat_buffer buffer;
  bool done = false;
  beast::error_code error;
  http::async_write(*stream, request, [&](beast::error_code e, std::size_t) {
    if (e) {
      error = e;
      done = true;
      return;
    }
    http::async_read(*stream, buffer, response, [&](beast::error_code r, std::size_t) {
      error = r;
      done = true;
    });
  });
  if (!run_until(context, done, std::chrono::seconds(30), beast::get_lowest_layer(*stream))) return fail("timeout");
  if (error) return fail("http: " + error.message());
  return HttpReply{response.result_int(), response.body()};
}

Result<std::unique_ptr<WebClient>> WebClient::connect(const WebTarget& target) {
  auto state = std::make_unique<State>();
  VELTRA_ASSIGN(auto stream, open_tls(state->context, state->tls, target));
  state->ws = std::make_unique<websocket::stream<Tls>>(std::move(*stream));
  state->ws->read_message_max(64 * 1024 * 1024);
  state->ws->set_option(websocket::stream_base::decorator([origin = target.origin](websocket::request_type& request) {
    if (origin) request.set(http::field::origin, *origin);
  }));
  // The callback runs only while a read is in progress, so the count grows during read() and
  // closed(), not while a test merely waits. The raw pointer stays valid when the unique pointer
  // moves into the client, since the State itself doesn't move.
  state->ws->control_callback([raw = state.get()](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong) ++raw->pongs;
  });
  websocket::response_type response;
  bool done = false;
  beast::error_code error;
  state->ws->async_handshake(response, target.host_name, target.path, [&](beast::error_code e) {
    error = e;
    done = true;
  });
  if (!run_until(state->context, done, std::chrono::seconds(30), beast::get_lowest_layer(*state->ws))) {
    return fail("timeout");
  }
  if (error) {
    if (response.result_int() != 0 && response.result_int() != 101) {
      return fail("HTTP " + std::to_string(response.result_int()) + ": " + response.body());
    }
    return fail("upgrade: " + error.message());
  }
  // The constructor is private, which std::make_unique can't reach.
  return std::unique_ptr<WebClient>(new WebClient(std::move(state)));
}

// "hi" with opcode 1 gives 0x81, 0x82, four mask bytes and two masked bytes, 8 in all. Only the
// low four bits of `opcode` are used, and the reserved bits stay zero.
std::string WebClient::client_frame(unsigned opcode, const std::string& payload, bool fin) {
  std::string wire;
  wire.push_back(static_cast<char>((fin ? 0x80 : 0) | (opcode & 0x0f)));
  const std::uint64_t size = payload.size();
  // The length takes the shortest of three forms, high byte first, and 0x80 marks the frame as
  // masked. 125 fits in the byte itself; 200 becomes 0xFE 0x00 0xC8; 65536 becomes 0xFF and eight
  // length bytes.
  if (size < 126) {
    wire.push_back(static_cast<char>(0x80 | size));
  } else if (size <= 0xffff) {
    wire.push_back(static_cast<char>(0x80 | 126));
    wire.push_back(static_cast<char>(size >> 8));
    wire.push_back(static_cast<char>(size & 0xff));
  } else {
    wire.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) wire.push_back(static_cast<char>((size >> shift) & 0xff));
  }
  std::array<std::uint8_t, 4> mask{};
  veltra_support::random_bytes(mask);
  wire.append(reinterpret_cast<const char*>(mask.data()), 4);
  // The receiver undoes this by the same XOR with the four mask bytes sent before the payload.
  for (std::size_t i = 0; i < payload.size(); ++i) wire.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  return wire;
}

int WebClient::pongs() const { return state_->pongs; }

Status WebClient::send(const nlohmann::json& frame) { return send_text(frame.dump()); }
Status WebClient::send_text(const std::string& text) { return state_->write_raw(client_frame(0x1, text)); }
Status WebClient::send_binary(const std::string& bytes) { return state_->write_raw(client_frame(0x2, bytes)); }
Status WebClient::send_ping() { return state_->write_raw(client_frame(0x9, "p")); }
Status WebClient::send_pong() { return state_->write_raw(client_frame(0xa, "p")); }
// The payload is the status code 1000, normal closure, as two bytes with the high one first.
Status WebClient::send_close() { return state_->write_raw(client_frame(0x8, std::string("\x03\xe8", 2))); }
Status WebClient::send_raw(const std::string& bytes) { return state_->write_raw(bytes); }

// Any read error counts as the end of the connection and is remembered, so later calls answer
// "closed" at once. A timeout doesn't set that mark.
Result<nlohmann::json> WebClient::read(std::chrono::milliseconds limit) {
  if (state_->closed) return fail("closed");
  bool done = false;
  beast::error_code error;
  state_->buffer.clear();
  state_->ws->async_read(state_->buffer, [&](beast::error_code e, std::size_t) {
    error = e;
    done = true;
  });
  if (!run_until(state_->context, done, limit, beast::get_lowest_layer(*state_->ws))) return fail("timeout");
  if (error) {
    state_->closed = true;
    return fail("closed");
  }
  const auto text = beast::buffers_to_string(state_->buffer.data());
  auto value = nlohmann::json::parse(text, nullptr, false);
  // Only the first 200 bytes go into the message, which keeps a large frame from flooding the test
  // output.
  if (value.is_discarded()) return fail("not json: " + text.substr(0, 200));
  return value;
}

// One deadline covers all the reads: with a limit of 1000 ms and a frame after 300 ms, the next
// read gets about 700 ms. Frames are dropped, including those that aren't JSON. A socket already
// known to be closed gives true even with a limit of zero.
bool WebClient::closed(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!state_->closed) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    const auto frame = read(left);
    if (!frame.ok() && frame.error() == "timeout") return false;
  }
  return true;
}

}  // namespace veltra_browser_bridge::testing
