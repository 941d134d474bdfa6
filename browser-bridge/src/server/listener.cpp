#include "server/listener.hpp"

#include <unistd.h>

#include <algorithm>

#include <boost/asio/post.hpp>

namespace veltra_browser_bridge::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
using veltra_support::fail;
using veltra_support::Status;

namespace {

void close_socket(TableEntry& entry) {
  if (auto* tcp = entry.tcp()) tcp->close();
}

}  // namespace

Listener::Listener(asio::io_context& context, RoomRules rules, const char* broken)
    : context_(context), strand_(asio::make_strand(context)), acceptor_(strand_), rules_(rules), broken_(broken) {}

bool Listener::adopt(asio::ip::tcp::acceptor::native_handle_type fd) {
  beast::error_code error;
  acceptor_.assign(asio::ip::tcp::v4(), fd, error);
  if (!error) return true;
  ::close(fd);
  return false;
}

std::future<Status> Listener::start() {
  auto future = done_.get_future();
  asio::post(strand_, [self = shared_from_this()] { self->accept(); });
  return future;
}

void Listener::stop() {
  asio::post(strand_, [self = shared_from_this()] {
    self->end(veltra_support::ok_status());
    for (const auto& weak : self->open_) {
      const auto entry = weak.lock();
      if (entry == nullptr) continue;
      asio::post(entry->executor, [entry] { close_socket(*entry); });
    }
    self->open_.clear();
  });
}

void Listener::end(Status status) {
  if (ended_) return;
  ended_ = true;
  beast::error_code ignored;
  acceptor_.close(ignored);
  done_.set_value(std::move(status));
}

void Listener::accept() {
  if (ended_) return;
  acceptor_.async_accept(asio::make_strand(context_), [self = shared_from_this()](beast::error_code error,
                                                                                   asio::ip::tcp::socket socket) {
    if (self->ended_) return;
    if (error) {
      if (error == asio::error::connection_aborted || error == asio::error::no_buffer_space) return self->accept();
      return self->end(fail(self->broken_));
    }
    beast::error_code ignored;
    const auto remote = socket.remote_endpoint(ignored);
    if (ignored || !self->make_room(remote.address())) {
      // No room: this one is closed unanswered.
      socket.close(ignored);
      return self->accept();
    }
    self->open_.push_back(self->open(std::move(socket), remote.address()));
    self->accept();
  });
}

bool Listener::make_room(const asio::ip::address& peer) {
  std::erase_if(open_, [](const std::weak_ptr<TableEntry>& weak) { return weak.expired(); });
  const auto held = std::count_if(open_.begin(), open_.end(), [&](const std::weak_ptr<TableEntry>& weak) {
    const auto entry = weak.lock();
    return entry != nullptr && entry->peer == peer;
  });
  if (static_cast<std::size_t>(held) >= rules_.per_peer) {
    return rules_.at_share == RoomRules::AtShare::kOwnIdle && close_oldest({.idle = true}, peer);
  }
  if (open_.size() < rules_.capacity) return true;
  if (rules_.when_full == RoomRules::WhenFull::kOldestWaiting) {
    return close_oldest({.request = true, .idle = true}, std::nullopt);
  }
  return close_oldest({.idle = true}, std::nullopt) || close_oldest({.request = true}, std::nullopt);
}

bool Listener::close_oldest(Closable closable, const std::optional<asio::ip::address>& peer) {
  for (auto at = open_.begin(); at != open_.end(); ++at) {
    const auto entry = at->lock();
    if (entry == nullptr || !closable.has(entry->phase.load()) || (peer && entry->peer != *peer)) continue;
    open_.erase(at);
    // One whose phase changed meanwhile (its request came, or it was answered) is kept, and
    // counted again. An idle one whose next request is already in the socket has it too:
    // closing it then would reset the connection under the client's request.
    asio::post(entry->executor, [self = shared_from_this(), entry, closable] {
      auto* tcp = entry->tcp();
      const Phase phase = entry->phase.load();
      beast::error_code unread;
      const bool request_came = phase == Phase::kIdle && tcp != nullptr && tcp->socket().available(unread) > 0;
      if (tcp != nullptr && closable.has(phase) && !request_came) return tcp->close();
      asio::post(self->strand_, [self, entry] {
        if (!self->ended_) return self->open_.push_back(entry);
        asio::post(entry->executor, [entry] { close_socket(*entry); });
      });
    });
    return true;
  }
  return false;
}

}  // namespace veltra_browser_bridge::server
