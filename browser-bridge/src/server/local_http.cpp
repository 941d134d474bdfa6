#include "server/local_http.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <limits>

#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>

namespace veltra_browser_bridge::server::local {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using veltra_support::fail;
using veltra_support::Result;
using veltra_support::Status;

struct PlainListener::Connection {
  asio::any_io_executor executor;  // the connection's strand
  std::optional<beast::tcp_stream> stream;
  beast::flat_buffer buffer;
  std::optional<http::request_parser<http::string_body>> parser;
  std::optional<http::response<http::string_body>> answer;
  bool head_only = false;  // a HEAD request: the answer keeps its length but carries no body
  boost::asio::ip::address peer;
  // Answered and waiting for the client's next request, or draining before the close: a
  // connection the listener may close to make room for a new one.
  std::atomic<bool> idle{false};
  // Still reading its request (head or body): closed to make room when the table is full.
  std::atomic<bool> reading{false};
};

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
  if (path.find('%') != std::string_view::npos || path.find('\\') != std::string_view::npos) return true;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

Headers headers_of(const PlainHead& head) {
  Headers out;
  for (const auto& field : head) {
    out.push_back({std::string(field.name_string()), std::string(field.value())});
  }
  return out;
}

Result<std::shared_ptr<PlainListener>> PlainListener::create(asio::io_context& context, int fd, RouteTable table,
                                                             PlainLimits limits) {
  auto listener = std::make_shared<PlainListener>(context, std::move(table), limits);
  beast::error_code error;
  listener->acceptor_.assign(asio::ip::tcp::v4(), fd, error);
  if (error) {
    ::close(fd);
    return fail("Lokale webbruglistener ontbreekt");
  }
  return listener;
}

PlainListener::PlainListener(asio::io_context& context, RouteTable table, PlainLimits limits)
    : context_(context), strand_(asio::make_strand(context)), acceptor_(strand_), table_(std::move(table)), limits_(limits) {}

std::future<Status> PlainListener::start() {
  auto future = done_.get_future();
  asio::post(strand_, [self = shared_from_this()] { self->accept(); });
  return future;
}

void PlainListener::stop() {
  asio::post(strand_, [self = shared_from_this()] {
    self->end(veltra_support::ok_status());
    for (const auto& weak : self->open_) {
      const auto connection = weak.lock();
      if (connection == nullptr) continue;
      asio::post(connection->executor, [connection] {
        if (connection->stream) connection->stream->close();
      });
    }
    self->open_.clear();
  });
}

void PlainListener::end(Status status) {
  if (ended_) return;
  ended_ = true;
  beast::error_code ignored;
  acceptor_.close(ignored);
  done_.set_value(std::move(status));
}

void PlainListener::accept() {
  if (ended_) return;
  acceptor_.async_accept(asio::make_strand(context_), [self = shared_from_this()](beast::error_code error,
                                                                                   asio::ip::tcp::socket socket) {
    if (self->ended_) return;
    if (error) {
      if (error == asio::error::connection_aborted || error == asio::error::no_buffer_space) return self->accept();
      return self->end(fail("Lokale Korvala-verbinding onderbroken"));
    }
    beast::error_code ignored;
    const auto remote = socket.remote_endpoint(ignored);
    if (ignored || !self->make_room(remote.address())) {
      socket.close(ignored);
      return self->accept();
    }
    auto connection = std::make_shared<Connection>();
    connection->executor = socket.get_executor();
    connection->peer = remote.address();
    connection->reading.store(true);
    connection->stream.emplace(std::move(socket));
    self->open_.push_back(connection);
    asio::post(connection->executor, [self, connection] { self->read_head(connection); });
    self->accept();
  });
}

bool PlainListener::make_room(const asio::ip::address& peer) {
  std::erase_if(open_, [](const std::weak_ptr<Connection>& weak) { return weak.expired(); });
  const auto held = std::count_if(open_.begin(), open_.end(), [&](const std::weak_ptr<Connection>& weak) {
    const auto connection = weak.lock();
    return connection != nullptr && connection->peer == peer;
  });
  // A peer at its share makes room among its own idle connections or gets none: many slow or
  // unfinished requests from one address must not shut the band's phones out.
  if (static_cast<std::size_t>(held) >= limits_.per_peer) return close_oldest(Waiting::kIdle, peer);
  if (open_.size() < limits_.open_connections) return true;
  // Browsers keep several connections open per page after its files came; with many phones
  // those idle ones would fill the limit and every new page would be dropped unanswered. The
  // oldest idle connection makes room (a browser opens a new one for its next request); else
  // the oldest one still sending its request, which a phone on the band network sends at once.
  return close_oldest(Waiting::kIdle, std::nullopt) || close_oldest(Waiting::kRequest, std::nullopt);
}

bool PlainListener::close_oldest(Waiting waiting, const std::optional<asio::ip::address>& peer) {
  const auto waits = [waiting](const Connection& connection) {
    return waiting == Waiting::kIdle ? connection.idle.load() : connection.reading.load();
  };
  for (auto at = open_.begin(); at != open_.end(); ++at) {
    const auto connection = at->lock();
    if (connection == nullptr || !waits(*connection) || (peer && connection->peer != *peer)) continue;
    open_.erase(at);
    // One whose state changed meanwhile (its request came, or it was answered) is kept, and
    // counted again. An idle one whose next request is already in the socket has it too:
    // closing it then would reset the connection under the client's request.
    asio::post(connection->executor, [self = shared_from_this(), connection, waits, waiting] {
      beast::error_code unread;
      const bool request_came = waiting == Waiting::kIdle && connection->stream &&
                                connection->stream->socket().available(unread) > 0;
      if (waits(*connection) && connection->stream && !request_came) return connection->stream->close();
      asio::post(self->strand_, [self, connection] {
        if (!self->ended_) return self->open_.push_back(connection);
        asio::post(connection->executor, [connection] {
          if (connection->stream) connection->stream->close();
        });
      });
    });
    return true;
  }
  return false;
}

void PlainListener::read_head(std::shared_ptr<Connection> connection) {
  if (!connection->stream) return;
  connection->head_only = false;
  connection->reading.store(true);
  auto& parser = connection->parser.emplace();
  parser.header_limit(static_cast<std::uint32_t>(limits_.max_head_bytes));
  // The route's own limit is applied once the head has named the route. (An empty limit would
  // refuse every Content-Length, so the head is read under the largest one.)
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  connection->stream->expires_after(limits_.head_timeout);
  http::async_read_header(*connection->stream, connection->buffer, parser,
                          [self = shared_from_this(), connection](beast::error_code error, std::size_t) {
                            connection->idle.store(false);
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
  if (!entry.methods.empty() &&
      std::find(entry.methods.begin(), entry.methods.end(), head.method()) == entry.methods.end()) {
    return write_framework(connection, 405, "Method Not Allowed");
  }
  // The head is checked before a single body byte is read.
  if (auto refused = table_.check(*route, head)) return write(connection, std::move(*refused), false);
  const auto length = parser.content_length();
  if (length && *length > entry.body_limit) return write_framework(connection, 413, "Payload Too Large");
  parser.body_limit(entry.body_limit);
  http::async_read(*connection->stream, connection->buffer, parser,
                   [self = shared_from_this(), connection, route = *route](beast::error_code error, std::size_t) {
                     if (!connection->stream) return;
                     if (error == http::error::body_limit) return self->write_framework(connection, 413, "Payload Too Large");
                     if (error) return connection->stream->close();
                     self->on_request(connection, route);
                   });
}

void PlainListener::on_request(const std::shared_ptr<Connection>& connection, std::size_t route) {
  connection->reading.store(false);
  HttpRequest request = connection->parser->release();
  const bool keep_alive = request.keep_alive();
  connection->head_only = request.method() == http::verb::head;
  auto routed = table_.serve(route, std::move(request));
  if (auto* take_over = std::get_if<PlainTakeOver>(&routed)) {
    connection->stream->expires_never();
    beast::tcp_stream stream = std::move(*connection->stream);
    connection->stream.reset();
    (*take_over)(std::move(stream));
    return;
  }
  if (auto* later = std::get_if<Later>(&routed)) {
    // No deadline while the route works; the answer comes back on the connection's strand.
    connection->stream->expires_never();
    (*later)([self = shared_from_this(), connection, keep_alive](Response response) {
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
  connection->reading.store(false);
  auto& answer = connection->answer.emplace(static_cast<http::status>(response.status), 11);
  for (const Header& header : response.headers) answer.insert(header.name, header.value);
  answer.body() = std::move(response.body);
  answer.keep_alive(keep_alive);
  answer.prepare_payload();
  if (connection->head_only) answer.body().clear();
  connection->stream->expires_after(limits_.head_timeout);
  http::async_write(*connection->stream, answer,
                    [self = shared_from_this(), connection, keep_alive](beast::error_code error, std::size_t) {
                      if (!connection->stream) return;
                      if (error) return connection->stream->close();
                      if (!keep_alive) return self->linger(connection);
                      connection->idle.store(true);
                      self->read_head(connection);
                    });
}

void PlainListener::linger(const std::shared_ptr<Connection>& connection) {
  // The client may still be sending a body that was refused unread: half-close and drain it,
  // so that closing does not reset the connection before the client has read the answer.
  connection->reading.store(false);
  connection->idle.store(true);
  beast::error_code ignored;
  connection->stream->socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  connection->stream->expires_after(std::chrono::seconds(2));
  connection->buffer.clear();
  connection->stream->async_read_some(connection->buffer.prepare(4096),
                                      [self = shared_from_this(), connection](beast::error_code error, std::size_t) {
                                        if (!connection->stream) return;
                                        if (error) return connection->stream->close();
                                        self->linger(connection);
                                      });
}

void PlainListener::write_framework(const std::shared_ptr<Connection>& connection, unsigned status,
                                    std::string_view reason) {
  // The framework's own answers carry plain text and end the connection, since the body of
  // the refused request was never read.
  Response response{status, {{"content-type", "text/plain; charset=utf-8"}}, std::string(reason)};
  write(connection, std::move(response), false);
}

}  // namespace veltra_browser_bridge::server::local
