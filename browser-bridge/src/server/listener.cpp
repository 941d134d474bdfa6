#include "server/listener.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/post.hpp>

namespace veltra_browser_bridge::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
using veltra_support::fail;
using veltra_support::Status;

namespace {

// Addresses whose strikes the table keeps; a band network has far fewer.
constexpr std::size_t kMostStandings = 1024;

void close_socket(TableEntry& entry) {
  if (auto* tcp = entry.tcp()) tcp->close();
}

}  // namespace

bool ends_head(std::string_view read, asio::ip::tcp::socket& socket, std::size_t limit) {
  std::string bytes(read);
  const std::size_t held = bytes.size();
  bytes.resize(held + limit);
  const ssize_t got = ::recv(socket.native_handle(), bytes.data() + held, limit, MSG_PEEK | MSG_DONTWAIT);
  bytes.resize(held + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
  return bytes.find("\r\n\r\n") != std::string::npos;
}

bool TableEntry::next_head_arrived() {
  auto* stream = tcp();
  return stream != nullptr && ends_head({}, stream->socket(), 16'384);
}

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
  const auto now = rules_.clock->steady_now();
  Tally tally;
  for (auto at = open_.begin(); at != open_.end();) {
    const auto entry = at->lock();
    if (entry == nullptr) {
      at = open_.erase(at);
      continue;
    }
    auto [count, added] = tally.counts.try_emplace(entry->peer);
    if (added) count->second.strikes = strikes(entry->peer, now);
    ++count->second.held;
    tally.open.emplace_back(at, &count->second);
    ++at;
  }
  const auto own = tally.counts.find(peer);
  const Count newcomer = own == tally.counts.end() ? Count{0, strikes(peer, now)} : own->second;
  if (newcomer.held >= rules_.per_peer) {
    if (rules_.at_share == RoomRules::AtShare::kOwnIdle) {
      if (const auto idle = worst(tally, {.idle = true}, peer)) {
        close(idle->first, {.idle = true});
        return true;
      }
    }
    strike(peer, now);
    return false;
  }
  if (open_.size() < rules_.capacity) return true;
  // The refusals below give no strike: the newcomer is refused for want of room, or for strikes
  // it has already, and a phone that tries again and again is not kept out the longer for it.
  const Closable waiting{.request = true, .idle = true};
  const auto victim = worst(tally, waiting, std::nullopt);
  if (!victim) return false;
  // A newcomer that stands worse than every connection it could push out makes room from its own
  // connections, or gets none: an address whose connections keep being closed unserved never
  // takes the place of one that is served.
  if (newcomer.strikes > victim->second->strikes) {
    const auto mine = worst(tally, waiting, peer);
    if (!mine) return false;
    close(mine->first, waiting);
    return true;
  }
  close(victim->first, waiting);
  return true;
}

std::optional<Listener::Counted> Listener::worst(const Tally& tally, Closable closable,
                                                 const std::optional<asio::ip::address>& peer) const {
  const bool idle_first = rules_.when_full == RoomRules::WhenFull::kIdleFirst;
  std::optional<Counted> found;
  std::tuple<double, bool, std::size_t> found_key{};
  for (const auto& counted : tally.open) {
    const auto& [at, count] = counted;
    const auto entry = at->lock();
    if (entry == nullptr) continue;
    const Phase phase = entry->phase.load();
    if (!closable.has(phase) || (peer && entry->peer != *peer)) continue;
    // Strictly greater: among equals the oldest, which comes first, stays the one found.
    const std::tuple<double, bool, std::size_t> key{count->strikes, idle_first && phase == Phase::kIdle, count->held};
    if (!found || key > found_key) {
      found = counted;
      found_key = key;
    }
  }
  return found;
}

void Listener::close(Entries::iterator at, Closable closable) {
  const auto entry = at->lock();
  open_.erase(at);
  if (entry == nullptr) return;
  // The connection's own strand decides, as its phase stands there. One whose phase changed
  // meanwhile (its request came, or it was answered) is kept, and counted again; so is an idle
  // one whose next request head has arrived whole: closing it then would reset the connection
  // under the client's request. Only one closed in its request strikes its address, on the
  // table's strand.
  asio::post(entry->executor, [self = shared_from_this(), entry, closable] {
    auto* tcp = entry->tcp();
    const Phase phase = entry->phase.load();
    const bool request_came = phase == Phase::kIdle && tcp != nullptr && entry->next_head_arrived();
    if (tcp != nullptr && closable.has(phase) && !request_came) {
      tcp->close();
      if (phase != Phase::kRequest) return;
      return asio::post(self->strand_,
                        [self, peer = entry->peer] { self->strike(peer, self->rules_.clock->steady_now()); });
    }
    asio::post(self->strand_, [self, entry] {
      if (!self->ended_) return self->open_.push_back(entry);
      asio::post(entry->executor, [entry] { close_socket(*entry); });
    });
  });
}

double Listener::strikes(const asio::ip::address& peer, veltra_support::Clock::SteadyPoint now) const {
  const double left = faded(peer, now);
  return left < 1 ? 0 : left;
}

double Listener::faded(const asio::ip::address& peer, veltra_support::Clock::SteadyPoint now) const {
  const auto found = standings_.find(peer);
  if (found == standings_.end()) return 0;
  const std::chrono::duration<double> since = now - found->second.at;
  const std::chrono::duration<double> half_life = rules_.strike_half_life;
  return found->second.strikes * std::exp2(-since / half_life);
}

void Listener::strike(const asio::ip::address& peer, veltra_support::Clock::SteadyPoint now) {
  const double before = faded(peer, now);
  standings_[peer] = Standing{before + 1, now};
  if (standings_.size() <= kMostStandings) return;
  // Many addresses struck: those that did least lately are forgotten, half of them at a time.
  std::vector<double> all;
  all.reserve(standings_.size());
  for (const auto& [address, standing] : standings_) all.push_back(faded(address, now));
  auto middle = all.begin() + static_cast<std::ptrdiff_t>(all.size() / 2);
  std::nth_element(all.begin(), middle, all.end());
  const double least_kept = *middle;
  std::erase_if(standings_, [&](const auto& item) { return faded(item.first, now) < least_kept; });
}

}  // namespace veltra_browser_bridge::server
