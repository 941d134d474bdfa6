#include "server/https_listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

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
using veltra_support::Status;

struct HttpsListener::Connection {
  asio::any_io_executor executor;  // the connection's strand; every use of `stream` runs on it
  std::unique_ptr<TlsStream> stream;
  beast::flat_buffer buffer;
  std::optional<http::request_parser<http::string_body>> parser;
  std::optional<http::response<http::string_body>> answer;
  boost::asio::ip::address peer;
  // In its handshake or request, or closing after its answer: what may be closed to make room.
  std::atomic<bool> waiting{true};
};

Result<std::shared_ptr<HttpsListener>> HttpsListener::create(asio::io_context& context,
                                                             asio::ip::tcp::acceptor::native_handle_type fd,
                                                             std::shared_ptr<ssl::context> tls, Route route,
                                                             ListenerLimits limits) {
  auto listener = std::make_shared<HttpsListener>(context, std::move(tls), std::move(route), limits);
  beast::error_code error;
  listener->acceptor_.assign(asio::ip::tcp::v4(), fd, error);
  if (error) {
    ::close(fd);
    return fail("Webbruglistener niet beschikbaar");
  }
  return listener;
}

HttpsListener::HttpsListener(asio::io_context& context, std::shared_ptr<ssl::context> tls, Route route,
                             ListenerLimits limits)
    : context_(context),
      strand_(asio::make_strand(context)),
      acceptor_(strand_),
      tls_(std::move(tls)),
      route_(std::move(route)),
      limits_(limits) {}

std::future<Status> HttpsListener::start() {
  auto future = done_.get_future();
  asio::post(strand_, [self = shared_from_this()] { self->accept(); });
  return future;
}

void HttpsListener::stop() {
  asio::post(strand_, [self = shared_from_this()] {
    self->end(veltra_support::ok_status());
    for (const auto& weak : self->open_) {
      const auto connection = weak.lock();
      if (connection == nullptr) continue;
      asio::post(connection->executor, [connection] {
        if (connection->stream != nullptr) beast::get_lowest_layer(*connection->stream).close();
      });
    }
    self->open_.clear();
  });
}

void HttpsListener::end(Status status) {
  if (ended_) return;
  ended_ = true;
  beast::error_code ignored;
  acceptor_.close(ignored);
  done_.set_value(std::move(status));
}

void HttpsListener::accept() {
  if (ended_) return;
  acceptor_.async_accept(asio::make_strand(context_), [self = shared_from_this()](beast::error_code error,
                                                                                   asio::ip::tcp::socket socket) {
    if (self->ended_) return;
    if (error) {
      if (error == asio::error::connection_aborted || error == asio::error::no_buffer_space) {
        self->accept();
        return;
      }
      self->end(fail("Lokale webbrug onderbroken"));
      return;
    }
    beast::error_code ignored;
    const auto remote = socket.remote_endpoint(ignored);
    if (ignored || !self->make_room(remote.address())) {
      // Too many connections are still in their handshake: this one is closed unanswered.
      socket.close(ignored);
      self->accept();
      return;
    }
    auto connection = std::make_shared<Connection>();
    connection->executor = socket.get_executor();
    connection->peer = remote.address();
    connection->stream = std::make_unique<TlsStream>(beast::tcp_stream(std::move(socket)), *self->tls_);
    self->open_.push_back(connection);
    asio::post(connection->executor, [self, connection] { self->serve(connection); });
    self->accept();
  });
}

bool HttpsListener::make_room(const asio::ip::address& peer) {
  std::erase_if(open_, [](const std::weak_ptr<Connection>& weak) { return weak.expired(); });
  const auto held = std::count_if(open_.begin(), open_.end(), [&](const std::weak_ptr<Connection>& weak) {
    const auto connection = weak.lock();
    return connection != nullptr && connection->peer == peer;
  });
  if (static_cast<std::size_t>(held) >= limits_.per_peer) return false;
  if (open_.size() < limits_.pending_connections) return true;
  // A browser's handshake takes a few round trips on the band network: the oldest unfinished
  // one is the one most likely left hanging on purpose.
  for (auto at = open_.begin(); at != open_.end(); ++at) {
    const auto connection = at->lock();
    if (connection == nullptr || !connection->waiting.load()) continue;
    open_.erase(at);
    // One that was answered or taken over meanwhile is kept, and counted again.
    asio::post(connection->executor, [self = shared_from_this(), connection] {
      if (connection->waiting.load() && connection->stream != nullptr) {
        return beast::get_lowest_layer(*connection->stream).close();
      }
      asio::post(self->strand_, [self, connection] {
        if (!self->ended_) return self->open_.push_back(connection);
        asio::post(connection->executor, [connection] {
          if (connection->stream != nullptr) beast::get_lowest_layer(*connection->stream).close();
        });
      });
    });
    return true;
  }
  return false;
}

void HttpsListener::serve(std::shared_ptr<Connection> connection) {
  auto& stream = *connection->stream;
  beast::get_lowest_layer(stream).expires_after(limits_.handshake_timeout);
  stream.async_handshake(ssl::stream_base::server, [self = shared_from_this(), connection](beast::error_code error) {
    if (error || connection->stream == nullptr) return self->finish(connection);
    connection->parser.emplace();
    connection->parser->header_limit(static_cast<std::uint32_t>(self->limits_.max_request_bytes));
    connection->parser->body_limit(self->limits_.max_request_bytes);
    // The request head has the rest of the same deadline.
    http::async_read(*connection->stream, connection->buffer, *connection->parser,
                     [self, connection](beast::error_code read_error, std::size_t) {
                       if (read_error || connection->stream == nullptr) return self->finish(connection);
                       connection->waiting.store(false);
                       HttpRequest request = connection->parser->release();
                       auto routed = self->route_(request);
                       if (auto* take_over = std::get_if<TakeOver>(&routed)) {
                         beast::get_lowest_layer(*connection->stream).expires_never();
                         (*take_over)(std::move(connection->stream), std::move(request));
                         return;
                       }
                       const auto& answer = std::get<HttpAnswer>(routed);
                       auto& response = connection->answer.emplace(static_cast<http::status>(answer.status),
                                                                   request.version());
                       response.set(http::field::content_type, answer.content_type);
                       response.set(http::field::cache_control, "no-store");
                       response.keep_alive(false);
                       response.body() = answer.body;
                       response.prepare_payload();
                       http::async_write(*connection->stream, response,
                                         [self, connection](beast::error_code, std::size_t) {
                                           self->finish(connection);
                                         });
                     });
  });
}

void HttpsListener::finish(const std::shared_ptr<Connection>& connection) {
  if (connection->stream == nullptr) return;
  connection->waiting.store(true);
  auto& stream = *connection->stream;
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(2));
  stream.async_shutdown([connection](beast::error_code) {
    if (connection->stream != nullptr) beast::get_lowest_layer(*connection->stream).close();
  });
}

Result<BoundListener> bind_listener(const asio::ip::tcp::endpoint& where, BindTexts texts) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(texts.taken);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(where.port());
  address.sin_addr.s_addr = htonl(where.address().to_v4().to_uint());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 128) != 0) {
    ::close(fd);
    return fail(texts.taken);
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    ::close(fd);
    return fail(texts.cannot_start);
  }
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    ::close(fd);
    return fail(texts.no_address);
  }
  return BoundListener{fd, ntohs(bound.sin_port)};
}

Result<std::shared_ptr<ssl::context>> server_tls(const std::string& leaf_der, const std::string& intermediate_der,
                                                 const std::string& key_der) {
  try {
    auto tls = std::make_shared<ssl::context>(ssl::context::tls_server);
    tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                     ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
    tls->use_certificate(asio::buffer(leaf_der), ssl::context::asn1);
    const auto* cursor = reinterpret_cast<const unsigned char*>(intermediate_der.data());
    X509* intermediate = d2i_X509(nullptr, &cursor, static_cast<long>(intermediate_der.size()));
    if (intermediate == nullptr) return fail("TLS voor lokale brug kan niet starten");
    const bool added = SSL_CTX_add1_chain_cert(tls->native_handle(), intermediate) == 1;
    X509_free(intermediate);
    if (!added) return fail("TLS voor lokale brug kan niet starten");
    tls->use_private_key(asio::buffer(key_der), ssl::context::asn1);
    if (SSL_CTX_check_private_key(tls->native_handle()) != 1) return fail("TLS voor lokale brug kan niet starten");
    return tls;
  } catch (const std::exception&) {
    return fail("TLS voor lokale brug kan niet starten");
  }
}

}  // namespace veltra_browser_bridge::server
