// The plain HTTP listener of the local web server on Boost.Beast: on the shared accept loop and
// connection table it reads each request head with a deadline, matches its route (exact paths, one
// fallback), answers a method the route does not list with 405 and a body over the route's
// limit with 413 itself, and lets the route check the head before any body byte is read. The
// route then answers at once, later (from any thread), or takes the socket over for a
// WebSocket. `stop` may be called from any thread; the rest runs on the listener's strands.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <veltra_browser_bridge/server/local.hpp>
#include <veltra_support/result.hpp>

#include "server/https_listener.hpp"
#include "server/listener.hpp"

namespace veltra_browser_bridge::server::local {

using PlainHead = boost::beast::http::request_header<>;

struct RouteEntry {
  std::string path;                                // empty: the fallback
  std::vector<boost::beast::http::verb> methods;  // empty: any method
  std::size_t body_limit = 32'768;
};

// A route's answer given later, from any thread: the listener writes it on the connection.
using Later = std::function<void(std::function<void(Response)> answer)>;
// A route that takes the connection over (it keeps the request it was given).
using PlainTakeOver = std::function<void(boost::beast::tcp_stream)>;
using Routed = std::variant<Response, Later, PlainTakeOver>;

struct RouteTable {
  std::vector<RouteEntry> routes;  // the last entry with an empty path is the fallback
  // Runs on the head alone, before the body is read: an answer ends the request there.
  std::function<std::optional<Response>(std::size_t route, const PlainHead& head)> check;
  std::function<Routed(std::size_t route, HttpRequest request)> serve;
};

struct PlainLimits {
  std::size_t open_connections = 64;  // accepted and not taken over (idle kept-alive ones make room)
  // The most of them one peer address holds: a device on the band network that opens
  // connections and never finishes a request fills its own share, never the table.
  std::size_t per_peer = 8;
  std::chrono::milliseconds head_timeout{10'000};
  std::size_t max_head_bytes = 16'384;
};

// The route of `target` (its path, without the query) in `routes`; the fallback when no path
// matches; none when there is neither.
std::optional<std::size_t> match(const std::vector<RouteEntry>& routes, std::string_view target);

// Whether the file route refuses `path` (without the query) as no file of its own: under
// "/local/", with "%" or a backslash, or with a ".." segment.
bool unknown_path(std::string_view path);

// The request head as `guard` and the routes read it: every field, repeated ones included.
Headers headers_of(const PlainHead& head);

// Its connection table holds `open_connections`, `per_peer` of them for one address. A peer at
// its share makes room among its own idle connections or gets none: many slow or unfinished
// requests from one address must not shut the band's phones out. Browsers keep several
// connections open per page after its files came; with many phones those idle ones would fill
// the table and every new page would be dropped unanswered. So a full table closes, among the
// connections of the addresses with the most strikes, its oldest idle connection (a browser opens
// a new one for its next request), else its oldest one still sending its request, which a phone
// on the band network sends at once.
class PlainListener : public Listener {
 public:
  // Takes over a bound, listening acceptor; "Lokale webbruglistener ontbreekt" when it cannot.
  // Accepting that fails ends it with "Lokale Korvala-verbinding onderbroken".
  static veltra_support::Result<std::shared_ptr<PlainListener>> create(boost::asio::io_context& context, int fd,
                                                                       RouteTable table, PlainLimits limits = {});
  // The rules of its connection table.
  static RoomRules room(const PlainLimits& limits);

  PlainListener(boost::asio::io_context& context, RouteTable table, PlainLimits limits);

 private:
  struct Connection;
  std::shared_ptr<TableEntry> open(boost::asio::ip::tcp::socket socket, const boost::asio::ip::address& peer) override;
  void read_head(std::shared_ptr<Connection> connection);
  void on_head(const std::shared_ptr<Connection>& connection);
  void on_request(const std::shared_ptr<Connection>& connection, std::size_t route);
  void write(const std::shared_ptr<Connection>& connection, Response response, bool keep_alive);
  void linger(const std::shared_ptr<Connection>& connection);
  void write_framework(const std::shared_ptr<Connection>& connection, unsigned status, std::string_view reason);

  RouteTable table_;
  PlainLimits limits_;
};

}  // namespace veltra_browser_bridge::server::local
