// An HTTPS listener on Boost.Beast over Asio SSL for the bridge's web servers: it accepts on a
// bound TCP listener, limits connections that have not yet become WebSocket sessions, times out
// stalled TLS handshakes and request heads, reads one bounded request per connection and hands
// it to a route function, which answers it or takes the stream over for a WebSocket. `stop`
// may be called from any thread; everything else runs on the listener's strand.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <veltra_support/result.hpp>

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

class HttpsListener : public std::enable_shared_from_this<HttpsListener> {
 public:
  // Takes over a bound, listening acceptor ("Webbruglistener niet beschikbaar" when it cannot).
  static veltra_support::Result<std::shared_ptr<HttpsListener>> create(boost::asio::io_context& context,
                                                                       boost::asio::ip::tcp::acceptor::native_handle_type fd,
                                                                       std::shared_ptr<boost::asio::ssl::context> tls,
                                                                       Route route, ListenerLimits limits = {});

  // Starts accepting; the future completes when the listener has stopped: with nothing after
  // `stop`, with "Lokale webbrug onderbroken" when accepting failed.
  std::future<veltra_support::Status> start();
  // Stops at once: accepts nothing more and drops every connection not yet taken over.
  void stop();

  HttpsListener(boost::asio::io_context& context, std::shared_ptr<boost::asio::ssl::context> tls, Route route,
                ListenerLimits limits);

 private:
  struct Connection;
  void accept();
  // Whether a connection from `peer` may be taken: a peer at its share gets none; a full table
  // makes room by closing its oldest connection still in its handshake or request.
  bool make_room(const boost::asio::ip::address& peer);
  void serve(std::shared_ptr<Connection> connection);
  void finish(const std::shared_ptr<Connection>& connection);
  void end(veltra_support::Status status);

  boost::asio::io_context& context_;
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  Route route_;
  ListenerLimits limits_;
  std::list<std::weak_ptr<Connection>> open_;
  std::promise<veltra_support::Status> done_;
  bool ended_ = false;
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
