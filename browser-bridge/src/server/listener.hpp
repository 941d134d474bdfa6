// The accept loop and connection table both web listeners of the bridge are built on: it accepts
// on a bound TCP listener, gives each peer address at most its share of the table, and makes
// room for a new connection by closing one that only waits for its client. Room is taken first
// from the addresses whose connections keep being closed unserved (their strikes): a device that
// crowds the port with many addresses then pays with its own connections, and a phone that sends
// its request at once keeps its place. An idle connection whose whole next request head has
// arrived is kept, since closing it would reset the connection under the client's request. Each
// listener derives its own connections and their serving from it. `stop` may be called from any
// thread; the rest runs on the listener's strand, a connection's socket on that connection's
// own strand.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <veltra_support/clock.hpp>
#include <veltra_support/result.hpp>

namespace veltra_browser_bridge::server {

// What a connection does, as the table sees it when it must make room.
enum class Phase : std::uint8_t {
  kRequest,  // in its TLS handshake or its request, before anything came back
  kBusy,     // being answered, or handed over: never closed to make room
  kIdle,     // waiting for its client's next request, or closing after its answer
};

// Whether the bytes of a request head that `read` holds, followed by those waiting unread in
// `socket` (up to `limit` of them, looked at without taking them), end the head.
bool ends_head(std::string_view read, boost::asio::ip::tcp::socket& socket, std::size_t limit);

// One accepted connection as the table keeps it; each listener's connection derives from it.
struct TableEntry {
  TableEntry(boost::asio::any_io_executor strand, boost::asio::ip::address from)
      : executor(std::move(strand)), peer(std::move(from)) {}
  virtual ~TableEntry() = default;
  // The connection's socket, on `executor` only; none once the connection was handed over.
  virtual boost::beast::tcp_stream* tcp() = 0;
  // On `executor` only, for an idle connection: whether its client's next request head has
  // arrived whole, though it is not read yet. Bytes alone say nothing: they may be the start of a
  // head sent a byte at a time. By default, a plain head waiting in the socket.
  virtual bool next_head_arrived();

  const boost::asio::any_io_executor executor;  // the connection's strand
  const boost::asio::ip::address peer;
  std::atomic<Phase> phase{Phase::kRequest};
};

// Who makes room, and how much one peer address holds.
struct RoomRules {
  std::size_t capacity = 64;  // connections held, handed-over ones not counted
  std::size_t per_peer = 8;
  // A peer at its share gets no connection, or one for which its own oldest idle one is closed.
  enum class AtShare { kRefused, kOwnIdle } at_share = AtShare::kRefused;
  // Among the connections of the addresses with the most strikes, a full table closes its
  // oldest idle connection, else its oldest one in its request; or its oldest one of either.
  enum class WhenFull { kIdleFirst, kOldestWaiting } when_full = WhenFull::kOldestWaiting;
  // An address gets a strike for each connection of its own closed for room before its request
  // came, and for each one refused at its share; its strikes count half after this long, a
  // quarter after twice as long, and as none once fewer than one: a phone refused once stands as
  // well as an address never struck as soon as its strike starts fading, one refused a few times
  // once its strikes have faded, while an address whose connections keep being closed unserved
  // keeps its strikes.
  std::chrono::milliseconds strike_half_life{10'000};
  std::shared_ptr<veltra_support::Clock> clock = veltra_support::system_clock();
};

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  virtual ~Listener() = default;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Starts accepting; the future completes when the listener has stopped: with nothing after
  // `stop`, with the listener's own text when accepting failed.
  std::future<veltra_support::Status> start();
  // Stops at once: accepts nothing more and closes every connection not handed over.
  void stop();

 protected:
  // `broken` is the text the listener ends with when accepting fails.
  Listener(boost::asio::io_context& context, RoomRules rules, const char* broken);
  // A `Self` made of `args` that has taken over the bound, listening socket `fd`; `unavailable`
  // (with the socket closed) when it cannot.
  template <class Self, class... Args>
  static veltra_support::Result<std::shared_ptr<Self>> adopting(boost::asio::ip::tcp::acceptor::native_handle_type fd,
                                                                const char* unavailable, Args&&... args) {
    auto listener = std::make_shared<Self>(std::forward<Args>(args)...);
    if (!listener->adopt(fd)) return veltra_support::fail(unavailable);
    return listener;
  }
  // Takes over a bound, listening socket; false, with the socket closed, when it cannot.
  bool adopt(boost::asio::ip::tcp::acceptor::native_handle_type fd);
  // Makes the connection for a socket accepted from `peer` and starts serving it on the
  // socket's own strand (the socket's executor).
  virtual std::shared_ptr<TableEntry> open(boost::asio::ip::tcp::socket socket, const boost::asio::ip::address& peer) = 0;
  // This listener as the derived type `Self` it is.
  template <class Self>
  std::shared_ptr<Self> shared_as() {
    return std::static_pointer_cast<Self>(shared_from_this());
  }

 private:
  // Which phases a pass of room-making may close.
  struct Closable {
    bool request = false;
    bool idle = false;
    bool has(Phase phase) const { return phase == Phase::kRequest ? request : phase == Phase::kIdle && idle; }
  };
  // What an address has done lately: its strikes, as they stood at `at`.
  struct Standing {
    double strikes = 0;
    veltra_support::Clock::SteadyPoint at;
  };
  using Entries = std::list<std::weak_ptr<TableEntry>>;
  // The table as one pass of room-making sees it: each address's connections and strikes, and
  // the connections still open, oldest first, each with its address's count.
  struct Count {
    std::size_t held = 0;
    double strikes = 0;
  };
  using Counted = std::pair<Entries::iterator, const Count*>;
  struct Tally {
    std::map<boost::asio::ip::address, Count> counts;
    std::vector<Counted> open;
  };
  void accept();
  // Whether the table has room for a connection from `peer`, after closing, where the rules say
  // so, a connection that only waits. False: the new connection is refused.
  bool make_room(const boost::asio::ip::address& peer);
  // The connection to close for room: of those in a phase of `closable` (of `peer` when given),
  // the one whose address has the most strikes, then, where the rules say so, an idle one before
  // one in its request, then the one whose address holds the most, then the oldest. None when no
  // connection is in such a phase.
  std::optional<Counted> worst(const Tally& tally, Closable closable,
                               const std::optional<boost::asio::ip::address>& peer) const;
  // Takes `at` out of the table and closes it, unless its phase left `closable` meanwhile; the
  // connection's own strand decides, and strikes its address when it closes it in its request.
  void close(Entries::iterator at, Closable closable);
  // The strikes of `peer` at `now` as they count: none when fewer than one.
  double strikes(const boost::asio::ip::address& peer, veltra_support::Clock::SteadyPoint now) const;
  // The strikes of `peer` at `now`, as they have faded.
  double faded(const boost::asio::ip::address& peer, veltra_support::Clock::SteadyPoint now) const;
  void strike(const boost::asio::ip::address& peer, veltra_support::Clock::SteadyPoint now);
  void end(veltra_support::Status status);

  boost::asio::io_context& context_;
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  boost::asio::ip::tcp::acceptor acceptor_;
  const RoomRules rules_;
  const char* const broken_;
  Entries open_;
  std::map<boost::asio::ip::address, Standing> standings_;
  std::promise<veltra_support::Status> done_;
  bool ended_ = false;
};

}  // namespace veltra_browser_bridge::server
