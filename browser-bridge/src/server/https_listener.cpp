/*
 * Serves one HTTPS request per connection and sets up the socket and TLS context a listener needs.
 * An accepted socket goes through `open` and `serve`: handshake, request, then the route, whose
 * answer is written before `finish` closes the stream. A route may instead take the stream over,
 * and the listener then lets go of it. Each step holds both listener and connection through shared
 * pointers, and a null `stream` tells the later steps that the connection is no longer theirs.
 * `bind_listener` and `server_tls` are independent of this and report failures as texts.
 */
#include "server/https_listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>

namespace veltra_browser_bridge::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using veltra_support::fail;
using veltra_support::Result;

struct HttpsListener::Connection : TableEntry {
  using TableEntry::TableEntry;
  beast::tcp_stream* tcp() override { return stream != nullptr ? &beast::get_lowest_layer(*stream) : nullptr; }
  // A connection here serves one request and is idle only while it closes; what waits in its
  // socket is TLS records, which tell nothing of a head.
  bool next_head_arrived() override { return false; }

  // Null once a route has taken the stream over.
  std::unique_ptr<TlsStream> stream;  // used on `executor` only
  // Buffer, parser and answer live in the connection because the asynchronous reads and writes
  // refer to them after the function that started them has returned.
  beast::flat_buffer buffer;
  std::optional<http::request_parser<http::string_body>> parser;
  std::optional<http::response<http::string_body>> answer;
};

Result<std::shared_ptr<HttpsListener>> HttpsListener::create(asio::io_context& context,
                                                             asio::ip::tcp::acceptor::native_handle_type fd,
                                                             std::shared_ptr<ssl::context> tls, Route route,
                                                             ListenerLimits limits) {
  return adopting<HttpsListener>(fd, "Webbruglistener niet beschikbaar", context, std::move(tls), std::move(route),
                                 limits);
}

// Turns the limits into table rules: an address at its share is refused, while a full table gives
// up its oldest waiting connection.
RoomRules HttpsListener::room(const ListenerLimits& limits) {
  return {limits.pending_connections, limits.per_peer, RoomRules::AtShare::kRefused,
          RoomRules::WhenFull::kOldestWaiting};
}

HttpsListener::HttpsListener(asio::io_context& context, std::shared_ptr<ssl::context> tls, Route route,
                             ListenerLimits limits)
    : Listener(context, room(limits), "Lokale webbrug onderbroken"),
      tls_(std::move(tls)),
      route_(std::move(route)),
      limits_(limits) {}

std::shared_ptr<TableEntry> HttpsListener::open(asio::ip::tcp::socket socket, const asio::ip::address& peer) {
  auto connection = std::make_shared<Connection>(socket.get_executor(), peer);
  connection->stream = std::make_unique<TlsStream>(beast::tcp_stream(std::move(socket)), *tls_);
  // Posted rather than called, as the stream may be used only on the connection's executor.
  asio::post(connection->executor, [self = shared_as<HttpsListener>(), connection] { self->serve(connection); });
  return connection;
}

void HttpsListener::serve(std::shared_ptr<Connection> connection) {
  auto& stream = *connection->stream;
  // One deadline for handshake and request together: of the default 10 s, a handshake of 7 s
  // leaves 3 s for the request. It is not renewed for the answer either.
  beast::get_lowest_layer(stream).expires_after(limits_.handshake_timeout);
  auto self = shared_as<HttpsListener>();
  stream.async_handshake(ssl::stream_base::server, [self, connection](beast::error_code error) {
    if (error || connection->stream == nullptr) return self->finish(connection);
    connection->parser.emplace();
    // Header and body are limited separately, each to `max_request_bytes`, so a request can reach
    // nearly twice that in all.
    connection->parser->header_limit(static_cast<std::uint32_t>(self->limits_.max_request_bytes));
    connection->parser->body_limit(self->limits_.max_request_bytes);
    // The request head has the rest of the same deadline.
    http::async_read(*connection->stream, connection->buffer, *connection->parser,
                     [self, connection](beast::error_code read_error, std::size_t) {
                       if (read_error || connection->stream == nullptr) return self->finish(connection);
                       // From here the connection no longer counts as waiting on its peer's
                       // request; `finish` sets it back to idle.
                       connection->phase.store(Phase::kBusy);
                       HttpRequest request = connection->parser->release();
                       auto routed = self->route_(request);
                       if (auto* take_over = std::get_if<TakeOver>(&routed)) {
                         // The deadline is lifted before the stream moves out; left in place, it
                         // would cut off the long-lived session that now owns the stream.
                         beast::get_lowest_layer(*connection->stream).expires_never();
                         (*take_over)(std::move(connection->stream), std::move(request));
                         return;
                       }
                       const auto& answer = std::get<HttpAnswer>(routed);
                       // Built inside the connection, since the write needs the response until it
                       // completes.
                       auto& response = connection->answer.emplace(static_cast<http::status>(answer.status),
                                                                   request.version());
                       response.set(http::field::content_type, answer.content_type);
                       response.set(http::field::cache_control, "no-store");
                       response.keep_alive(false);
                       response.body() = answer.body;
                       // Sets the content length from the body, so it has to come after the body
                       // is assigned.
                       response.prepare_payload();
                       http::async_write(*connection->stream, response,
                                         [self, connection](beast::error_code, std::size_t) {
                                           self->finish(connection);
                                         });
                     });
  });
}

// Closes in an orderly way: the TLS shutdown gets 2 s, so a peer that never answers it cannot hold
// the connection. The socket is closed whether or not the shutdown succeeded.
void HttpsListener::finish(const std::shared_ptr<Connection>& connection) {
  if (connection->stream == nullptr) return;
  connection->phase.store(Phase::kIdle);
  auto& stream = *connection->stream;
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(2));
  stream.async_shutdown([connection](beast::error_code) {
    if (connection->stream != nullptr) beast::get_lowest_layer(*connection->stream).close();
  });
}

namespace {

// Connections the system holds for the listener until it accepts them. A crowd that opens a new
// connection for each one closed keeps all its connections queued here; a queue it fills would
// drop a phone's connection attempt, which the phone repeats only a second later.
constexpr int kAcceptQueue = 1024;

}  // namespace

// IPv4 only: `to_v4` throws for an IPv6 address. On success the caller owns the descriptor; each
// failure after `socket` closes it first.
Result<BoundListener> bind_listener(const asio::ip::tcp::endpoint& where, BindTexts texts) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(texts.taken);
  // Lets a restarted listener bind its port again while old connections still linger in TIME_WAIT.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(where.port());
  address.sin_addr.s_addr = htonl(where.address().to_v4().to_uint());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, kAcceptQueue) != 0) {
    ::close(fd);
    return fail(texts.taken);
  }
  // The present flags are read first, so that setting O_NONBLOCK keeps the others.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    ::close(fd);
    return fail(texts.cannot_start);
  }
  // Asked back from the system because port 0 lets it choose one; for a fixed port this returns
  // the same number.
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    ::close(fd);
    return fail(texts.no_address);
  }
  return BoundListener{fd, ntohs(bound.sin_port)};
}

// The Asio calls throw and the OpenSSL calls return codes; both ways end in the same error text.
Result<std::shared_ptr<ssl::context>> server_tls(const std::string& leaf_der, const std::string& intermediate_der,
                                                 const std::string& key_der) {
  try {
    auto tls = std::make_shared<ssl::context>(ssl::context::tls_server);
    tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                     ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
    tls->use_certificate(asio::buffer(leaf_der), ssl::context::asn1);
    // `d2i_X509` moves the pointer it is given, so it gets one of its own.
    const auto* cursor = reinterpret_cast<const unsigned char*>(intermediate_der.data());
    X509* intermediate = d2i_X509(nullptr, &cursor, static_cast<long>(intermediate_der.size()));
    if (intermediate == nullptr) return fail("TLS voor lokale brug kan niet starten");
    // The `add1` call takes its own reference, so ours is freed next whether or not it worked.
    const bool added = SSL_CTX_add1_chain_cert(tls->native_handle(), intermediate) == 1;
    X509_free(intermediate);
    if (!added) return fail("TLS voor lokale brug kan niet starten");
    tls->use_private_key(asio::buffer(key_der), ssl::context::asn1);
    // Catches a key that does not belong to the leaf here, rather than at the first handshake.
    if (SSL_CTX_check_private_key(tls->native_handle()) != 1) return fail("TLS voor lokale brug kan niet starten");
    return tls;
  } catch (const std::exception&) {
    return fail("TLS voor lokale brug kan niet starten");
  }
}

}  // namespace veltra_browser_bridge::server
