/*
 * Takes each plain HTTP connection through asynchronous steps on its own strand: read a head,
 * choose and check its route, read the body, serve, write, then read the next head or half-close
 * and drain. The pending handler owns the connection, as the listener's table holds only weak
 * pointers; a connection with no handler left goes away. The steps store `phase`, by which the
 * table decides what it may close for room, so a step that changes what the connection waits for
 * must store it too. A route may take the stream over, so completion handlers test that it is
 * still there.
 */
#include "server/local_http.hpp"

#include <algorithm>
#include <limits>

#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>

namespace veltra_browser_bridge::server::local {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using veltra_support::Result;

// The state one connection carries from step to step. Parser, buffer and answer are members
// because the asynchronous operations keep references to them until they complete.
struct PlainListener::Connection : TableEntry {
  using TableEntry::TableEntry;

  std::optional<beast::tcp_stream> stream;  // used on `executor` only
  bool head_only = false;  // a HEAD request: the answer keeps its length but carries no body
  // Kept from one request to the next: a read may bring in bytes of the following request, which
  // the next head read must find here.
  beast::flat_buffer buffer;
  // Made anew for each request, as a Beast parser reads a single message.
  std::optional<http::request_parser<http::string_body>> parser;
  std::optional<http::response<http::string_body>> answer;

  beast::tcp_stream* tcp() override { return stream ? &*stream : nullptr; }
  // Its next head is in whole once the parser has it, or once what the parser holds and what
  // waits in the socket end it.
  bool next_head_arrived() override {
    if (!stream) return false;
    if (parser && parser->is_header_done()) return true;
    const auto read = buffer.data();
    return ends_head({static_cast<const char*>(read.data()), read.size()}, stream->socket(), max_head_bytes);
  }
  // `open` replaces it with the listener's limit, the same one the parser gets for its head.
  std::size_t max_head_bytes = 16'384;
};

// Gives the index of the first route whose path equals the target without its query, else that of
// the last route with an empty path, else none. With routes "" and "/a", the target "/a?x=1" gives
// 1 and "/b" gives 0. The fallback may stand anywhere in the table, since an exact match returns
// at once.
std::optional<std::size_t> match(const std::vector<RouteEntry>& routes, std::string_view target) {
  const std::string_view path = target.substr(0, target.find('?'));
  std::optional<std::size_t> fallback;
  for (std::size_t i = 0; i < routes.size(); ++i) {
    if (routes[i].path.empty()) {
      fallback = i;
    } else if (routes[i].path == path) {
      return i;
    }
  }
  return fallback;
}

bool unknown_path(std::string_view path) {
  if (path.size() >= 7 && path.starts_with("/local/")) return true;
  // Nothing is decoded here, so any percent sign is refused: "%2e%2e" would otherwise pass the
  // ".." test below.
  if (path.find('%') != std::string_view::npos || path.find('\\') != std::string_view::npos) return true;
  std::size_t start = 0;
  // Walks the parts between slashes: "/a/../b" is caught at its third part, while "/a..b" has no
  // part that is just "..". Without a further slash `end` becomes the path's size, and `start`
  // then steps past it and ends the loop.
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

// Repeated fields stay separate entries, which `guard` needs to notice a second Host or Origin.
Headers headers_of(const PlainHead& head) {
  Headers out;
  for (const auto& field : head) {
    out.push_back({std::string(field.name_string()), std::string(field.value())});
  }
  return out;
}

Result<std::shared_ptr<PlainListener>> PlainListener::create(asio::io_context& context, int fd, RouteTable table,
                                                             PlainLimits limits) {
  return adopting<PlainListener>(fd, "Lokale webbruglistener ontbreekt", context, std::move(table), limits);
}

RoomRules PlainListener::room(const PlainLimits& limits) {
  // Filled in by position, so the order must follow the members of `RoomRules`; half-life and
  // clock keep their defaults.
  return {limits.open_connections, limits.per_peer, RoomRules::AtShare::kOwnIdle, RoomRules::WhenFull::kIdleFirst};
}

PlainListener::PlainListener(asio::io_context& context, RouteTable table, PlainLimits limits)
    : Listener(context, room(limits), "Lokale Korvala-verbinding onderbroken"),
      table_(std::move(table)),
      limits_(limits) {}

std::shared_ptr<TableEntry> PlainListener::open(asio::ip::tcp::socket socket, const asio::ip::address& peer) {
  auto connection = std::make_shared<Connection>(socket.get_executor(), peer);
  connection->max_head_bytes = limits_.max_head_bytes;
  connection->stream.emplace(std::move(socket));
  // Posted because `open` runs on the listener's strand, while the stream may be used only on the
  // connection's own. The handler's pointer also keeps the connection alive once the caller has
  // dropped the returned one.
  asio::post(connection->executor, [self = shared_as<PlainListener>(), connection] { self->read_head(connection); });
  return connection;
}

void PlainListener::read_head(std::shared_ptr<Connection> connection) {
  if (!connection->stream) return;
  connection->head_only = false;
  auto& parser = connection->parser.emplace();
  parser.header_limit(static_cast<std::uint32_t>(limits_.max_head_bytes));
  // The route's own limit is applied once the head has named the route. (An empty limit would
  // refuse every Content-Length, so the head is read under the largest one.)
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  // This deadline also covers the wait for a kept-alive client's next request and the reading of
  // the body, since `on_head` sets no new one.
  connection->stream->expires_after(limits_.head_timeout);
  http::async_read_header(*connection->stream, connection->buffer, parser,
                          [self = shared_as<PlainListener>(), connection](beast::error_code error, std::size_t) {
                            // From here an idle connection counts as one in its request again, so
                            // the table no longer closes it as idle.
                            connection->phase.store(Phase::kRequest);
                            if (error || !connection->stream) {
                              if (connection->stream) connection->stream->close();
                              return;
                            }
                            self->on_head(connection);
                          });
}

void PlainListener::on_head(const std::shared_ptr<Connection>& connection) {
  auto& parser = *connection->parser;
  const auto& head = parser.get();
  const auto route = match(table_.routes, std::string_view(head.target().data(), head.target().size()));
  if (!route) return write_framework(connection, 404, "Not Found");
  const RouteEntry& entry = table_.routes[*route];
  // An empty method list admits every method.
  if (!entry.methods.empty() &&
      std::find(entry.methods.begin(), entry.methods.end(), head.method()) == entry.methods.end()) {
    return write_framework(connection, 405, "Method Not Allowed");
  }
  // The head is checked before a single body byte is read.
  if (auto refused = table_.check(*route, head)) return write(connection, std::move(*refused), false);
  const auto length = parser.content_length();
  // Refuses by the announced length before reading the body: with a limit of 1000, a
  // Content-Length of 1001 ends here. A chunked body announces none, so the parser's limit stops
  // it during the read, and the handler below gives the same answer.
  if (length && *length > entry.body_limit) return write_framework(connection, 413, "Payload Too Large");
  parser.body_limit(entry.body_limit);
  http::async_read(*connection->stream, connection->buffer, parser,
                   [self = shared_as<PlainListener>(), connection, route = *route](beast::error_code error,
                                                                                      std::size_t) {
                     if (!connection->stream) return;
                     if (error == http::error::body_limit) return self->write_framework(connection, 413, "Payload Too Large");
                     if (error) return connection->stream->close();
                     self->on_request(connection, route);
                   });
}

void PlainListener::on_request(const std::shared_ptr<Connection>& connection, std::size_t route) {
  // Stored before the route runs, so the table does not close the connection for room while it is
  // served.
  connection->phase.store(Phase::kBusy);
  HttpRequest request = connection->parser->release();
  // Read now, because the request is moved into the route below.
  const bool keep_alive = request.keep_alive();
  connection->head_only = request.method() == http::verb::head;
  auto routed = table_.serve(route, std::move(request));
  if (auto* take_over = std::get_if<PlainTakeOver>(&routed)) {
    // Lifts the deadline left from reading the head, which would otherwise go along with the
    // stream to its new owner.
    connection->stream->expires_never();
    beast::tcp_stream stream = std::move(*connection->stream);
    // Moving from the optional does not empty it. After the reset `tcp` gives null, so neither the
    // table nor `stop` touches a connection handed over.
    connection->stream.reset();
    (*take_over)(std::move(stream));
    return;
  }
  if (auto* later = std::get_if<Later>(&routed)) {
    // No deadline while the route works; the answer comes back on the connection's strand.
    connection->stream->expires_never();
    (*later)([self = shared_as<PlainListener>(), connection, keep_alive](Response response) {
      // Posted, so that the route may call back from another thread without touching the stream
      // there.
      asio::post(connection->executor, [self, connection, keep_alive, response = std::move(response)]() mutable {
        self->write(connection, std::move(response), keep_alive);
      });
    });
    return;
  }
  write(connection, std::get<Response>(std::move(routed)), keep_alive);
}

void PlainListener::write(const std::shared_ptr<Connection>& connection, Response response, bool keep_alive) {
  if (!connection->stream) return;
  // A refusal from `on_head` comes here still in its request phase; this keeps the table from
  // closing it before the answer is out.
  connection->phase.store(Phase::kBusy);
  auto& answer = connection->answer.emplace(static_cast<http::status>(response.status), 11);
  // `insert` keeps fields of the same name side by side, where `set` would leave only the last.
  for (const Header& header : response.headers) answer.insert(header.name, header.value);
  answer.body() = std::move(response.body);
  answer.keep_alive(keep_alive);
  // Must come before the body is cleared: it takes Content-Length from the body, so a HEAD request
  // for 120 bytes is told 120 and gets none.
  answer.prepare_payload();
  if (connection->head_only) answer.body().clear();
  connection->stream->expires_after(limits_.head_timeout);
  http::async_write(*connection->stream, answer,
                    [self = shared_as<PlainListener>(), connection, keep_alive](beast::error_code error, std::size_t) {
                      if (!connection->stream) return;
                      if (error) return connection->stream->close();
                      if (!keep_alive) return self->linger(connection);
                      // Stored before the next read starts; the connection then stays idle until
                      // that read completes.
                      connection->phase.store(Phase::kIdle);
                      self->read_head(connection);
                    });
}

void PlainListener::linger(const std::shared_ptr<Connection>& connection) {
  // The client may still be sending a body that was refused unread: half-close and drain it,
  // so that closing does not reset the connection before the client has read the answer.
  connection->phase.store(Phase::kIdle);
  beast::error_code ignored;
  connection->stream->socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  connection->stream->expires_after(std::chrono::seconds(2));
  // The bytes read are never committed to the buffer, so draining a long body does not make it
  // grow.
  connection->buffer.clear();
  auto self = shared_as<PlainListener>();
  connection->stream->async_read_some(connection->buffer.prepare(4096),
                                      [self, connection](beast::error_code error, std::size_t) {
                                        if (!connection->stream) return;
                                        // The client's end of stream arrives as an error too, as
                                        // does the deadline; either one ends the draining.
                                        if (error) return connection->stream->close();
                                        self->linger(connection);
                                      });
}

void PlainListener::write_framework(const std::shared_ptr<Connection>& connection, unsigned status,
                                    std::string_view reason) {
  // The framework's own answers carry plain text and end the connection, since the body of
  // the refused request was never read.
  Response response{status, {{"content-type", "text/plain; charset=utf-8"}}, std::string(reason)};
  // Without keep-alive `write` goes on to `linger`, which drains that unread body.
  write(connection, std::move(response), false);
}

}  // namespace veltra_browser_bridge::server::local
