// An HTTPS listener on Boost.Beast over Asio SSL for the bridge's web servers: on the shared
// accept loop and connection table it limits connections that have not yet become WebSocket
// sessions, times out stalled TLS handshakes and request heads, reads one bounded request per
// connection and hands it to a route function, which answers it or takes the stream over for a
// WebSocket. `stop` may be called from any thread; everything else runs on the listener's strands.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <veltra_support/result.hpp>

#include "server/listener.hpp"

namespace veltra_browser_bridge::server {

using TlsStream = boost::asio::ssl::stream<boost::beast::tcp_stream>;
using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;

struct HttpAnswer {
  unsigned status = 200;
  std::string content_type = "application/json";
  std::string body;
};

// A route that takes the connection over: it gets the TLS stream and the request it came with.
using TakeOver = std::function<void(std::unique_ptr<TlsStream>, HttpRequest)>;
using Route = std::function<std::variant<HttpAnswer, TakeOver>(const HttpRequest&)>;

struct ListenerLimits {
  std::size_t pending_connections = 32;  // accepted, not yet answered or taken over
  // The most of them one peer address holds: slow or unfinished handshakes from one device fill
  // its own share, never the table.
  std::size_t per_peer = 8;
  std::chrono::milliseconds handshake_timeout{10'000};
  std::size_t max_request_bytes = 16'384;
};

// Its connection table holds `pending_connections`, `per_peer` of them for one address; a peer at
// its share gets none, and a full table closes, among the connections of the addresses with the
// most strikes, the oldest one still in its handshake or request or closing after its answer: a
// browser's handshake takes a few round trips on the band network, and the oldest unfinished one
// is the one most likely left hanging on purpose.
class HttpsListener : public Listener {
 public:
  // Takes over a bound, listening acceptor ("Webbruglistener niet beschikbaar" when it cannot).
  // Accepting that fails ends it with "Lokale webbrug onderbroken".
  static veltra_support::Result<std::shared_ptr<HttpsListener>> create(boost::asio::io_context& context,
                                                                       boost::asio::ip::tcp::acceptor::native_handle_type fd,
                                                                       std::shared_ptr<boost::asio::ssl::context> tls,
                                                                       Route route, ListenerLimits limits = {});
  // The rules of its connection table.
  static RoomRules room(const ListenerLimits& limits);

  HttpsListener(boost::asio::io_context& context, std::shared_ptr<boost::asio::ssl::context> tls, Route route,
                ListenerLimits limits);

 private:
  struct Connection;
  std::shared_ptr<TableEntry> open(boost::asio::ip::tcp::socket socket, const boost::asio::ip::address& peer) override;
  void serve(std::shared_ptr<Connection> connection);
  void finish(const std::shared_ptr<Connection>& connection);

  std::shared_ptr<boost::asio::ssl::context> tls_;
  Route route_;
  ListenerLimits limits_;
};

// A TCP listener bound to `where`, listening and non-blocking, with the port it got. Failures:
// "Poort voor webkoppeling is bezet", "Webbrug kan niet starten", "Webbrugadres ontbreekt".
struct BoundListener {
  int fd = -1;
  std::uint16_t port = 0;
};
struct BindTexts {
  const char* taken = "Poort voor webkoppeling is bezet";
  const char* cannot_start = "Webbrug kan niet starten";
  const char* no_address = "Webbrugadres ontbreekt";
};
veltra_support::Result<BoundListener> bind_listener(const boost::asio::ip::tcp::endpoint& where, BindTexts texts = {});

// A server TLS context for a leaf certificate and its one intermediate (both DER) and the
// leaf's key (PKCS #8 DER): TLS 1.2 or newer. Failure: "TLS voor lokale brug kan niet starten".
veltra_support::Result<std::shared_ptr<boost::asio::ssl::context>> server_tls(const std::string& leaf_der,
                                                                              const std::string& intermediate_der,
                                                                              const std::string& key_der);

}  // namespace veltra_browser_bridge::server
