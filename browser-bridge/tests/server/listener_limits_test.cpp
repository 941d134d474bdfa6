// The share of the bridge's two listeners one peer address may hold, and who makes room when a
// listener's table is full: seen from sockets on loopback that come from source addresses of the
// test's choosing (127.0.0.0/8 is all loopback). Each listener's own rules also run on a
// listener whose connections never read, so that what a client sent stays in the socket.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <veltra_browser_bridge/grants.hpp>
#include <veltra_browser_bridge/identity.hpp>
#include <veltra_browser_bridge/testing/test_pki.hpp>
#include <veltra_support/clock.hpp>
#include <veltra_support/testing/matchers.hpp>

#include "server/async_runtime.hpp"
#include "server/https_listener.hpp"
#include "server/listener.hpp"
#include "server/local_http.hpp"

namespace veltra_browser_bridge::server {
namespace {

// Long enough that no deadline of the listener ends a connection while a test looks at it.
constexpr std::chrono::seconds kNoDeadline{120};

// A TCP connection to 127.0.0.1:`port` from the loopback address `from`.
class Peer {
 public:
  Peer(const std::string& from, std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    const timeval limit{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    connected_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0 &&
                 ::connect(fd_, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) == 0;
  }
  ~Peer() {
    if (fd_ >= 0) ::close(fd_);
  }
  Peer(Peer&& other) noexcept : fd_(std::exchange(other.fd_, -1)), connected_(other.connected_) {}
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  void send(std::string_view bytes) const { (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // Everything until the server closes (a read error counts as the end).
  std::string rest() const {
    std::string out;
    char buffer[4096];
    for (;;) {
      const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
      if (got <= 0) return out;
      out.append(buffer, static_cast<std::size_t>(got));
    }
  }
  // Whether the server has closed the connection (a read would end at once).
  bool closed() const {
    pollfd one{fd_, POLLIN, 0};
    if (::poll(&one, 1, 0) != 1) return false;
    char byte;
    return ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
  }

 private:
  int fd_;
  bool connected_ = false;
};

std::vector<Peer> open_from(const std::string& from, std::uint16_t port, std::size_t count, std::string_view first) {
  std::vector<Peer> out;
  for (std::size_t i = 0; i < count; ++i) {
    out.emplace_back(from, port);
    EXPECT_TRUE(out.back().connected()) << from << " " << i;
    out.back().send(first);
  }
  return out;
}

std::size_t closed_count(const std::vector<Peer>& peers) {
  std::size_t count = 0;
  for (const Peer& peer : peers) count += peer.closed() ? 1 : 0;
  return count;
}

// Waits (at most some 20 s, against a hanging test) until `expected` of `peers` are closed and
// answers how many are.
std::size_t closed_after(const std::vector<Peer>& peers, std::size_t expected) {
  for (int round = 0; round < 200 && closed_count(peers) < expected; ++round) ::poll(nullptr, 0, 100);
  return closed_count(peers);
}

// A request head that is never finished.
constexpr std::string_view kSlowHead = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";

struct PlainListenerLimits : ::testing::Test {
  AsyncRuntime runtime{1, 1};
  std::shared_ptr<local::PlainListener> listener;
  std::uint16_t port = 0;

  void start(local::PlainLimits limits) {
    limits.head_timeout = kNoDeadline;
    const auto bound = bind_listener({boost::asio::ip::make_address("127.0.0.1"), 0});
    ASSERT_OK(bound);
    port = bound->port;
    local::RouteTable table;
    table.routes = {{"", {}, 32'768}};
    table.check = [](std::size_t, const local::PlainHead&) { return std::optional<local::Response>(); };
    table.serve = [](std::size_t, HttpRequest) -> local::Routed { return local::Response{200, {}, "ok"}; };
    auto made = local::PlainListener::create(runtime.context(), bound->fd, std::move(table), limits);
    ASSERT_OK(made);
    listener = *made;
    (void)listener->start();
  }
  ~PlainListenerLimits() override {
    if (listener != nullptr) listener->stop();
  }

  // A phone's request from `from`: the whole answer.
  std::string page(const std::string& from) const {
    Peer phone(from, port);
    phone.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    return phone.rest();
  }
};

TEST_F(PlainListenerLimits, OneAddressHoldsItsShareOfUnfinishedRequestsAndTheOthersAreStillServed) {
  start({});
  const auto attacker = open_from("127.0.0.2", port, 20, kSlowHead);
  EXPECT_EQ(closed_after(attacker, 12), 12u);
  // The eight held are the first ones; nothing else of the attacker's was closed.
  for (std::size_t i = 0; i < 8; ++i) EXPECT_FALSE(attacker[i].closed()) << i;
  EXPECT_TRUE(page("127.0.0.3").ends_with("\r\n\r\nok"));
  EXPECT_EQ(closed_count(attacker), 12u);
}

TEST_F(PlainListenerLimits, AFullTableClosesItsOldestUnfinishedRequestForANewPhone) {
  // Two addresses at their share of eight fill a table of sixteen.
  start({.open_connections = 16});
  const auto first = open_from("127.0.0.2", port, 8, kSlowHead);
  const auto second = open_from("127.0.0.4", port, 8, kSlowHead);
  EXPECT_TRUE(page("127.0.0.3").ends_with("\r\n\r\nok"));
  EXPECT_EQ(closed_after(first, 1), 1u);
  EXPECT_TRUE(first[0].closed());
  EXPECT_EQ(closed_count(second), 0u);
}

TEST_F(PlainListenerLimits, APeerAtItsShareMakesRoomAmongItsOwnIdleConnections) {
  start({});
  // Seven unfinished requests and one answered connection kept alive, all from one address.
  const auto slow = open_from("127.0.0.2", port, 7, kSlowHead);
  std::vector<Peer> kept;
  kept.emplace_back("127.0.0.2", port);
  const Peer& idle = kept.front();
  idle.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  std::string answer;
  char buffer[512];
  for (ssize_t got = 1; got > 0 && !answer.ends_with("\r\n\r\nok");) {
    got = ::recv(idle.fd(), buffer, sizeof buffer, 0);
    if (got > 0) answer.append(buffer, static_cast<std::size_t>(got));
  }
  ASSERT_TRUE(answer.ends_with("\r\n\r\nok")) << answer;
  // The listener's one thread finishes its work in order: once another address's page is
  // answered, it has taken the kept connection as idle too (the client had the answer first).
  EXPECT_TRUE(page("127.0.0.9").ends_with("\r\n\r\nok"));
  // The same address's next page takes the idle one's place.
  EXPECT_TRUE(page("127.0.0.2").ends_with("\r\n\r\nok"));
  EXPECT_EQ(closed_after(kept, 1), 1u);
  EXPECT_EQ(closed_count(slow), 0u);
}

// A TLS client that never finishes its handshake: the first bytes of a ClientHello.
constexpr std::string_view kSlowHello{"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11};

struct HttpsListenerLimits : ::testing::Test {
  std::int64_t now_s = static_cast<std::int64_t>(grants::now());
  testing::TestPki pki = testing::TestPki::make(now_s - 86'400, now_s + 400 * 86'400);
  identity::Identity bridge = pki.bridge("mix", "admin", now_s, 30);
  AsyncRuntime runtime{2, 1};
  std::shared_ptr<HttpsListener> listener;
  std::uint16_t port = 0;

  void SetUp() override {
    const auto bound = bind_listener({boost::asio::ip::make_address("127.0.0.1"), 0});
    ASSERT_OK(bound);
    port = bound->port;
    const auto tls = server_tls(*identity::der(bridge.bundle->certificate), *identity::der(bridge.bundle->intermediate),
                                *bridge.private_der());
    ASSERT_OK(tls);
    auto made = HttpsListener::create(
        runtime.context(), bound->fd, *tls,
        [](const HttpRequest&) -> std::variant<HttpAnswer, TakeOver> { return HttpAnswer{200, "application/json", "{}"}; },
        {.handshake_timeout = kNoDeadline});
    ASSERT_OK(made);
    listener = *made;
    (void)listener->start();
  }
  ~HttpsListenerLimits() override {
    if (listener != nullptr) listener->stop();
  }

  // A health probe over TLS from `from` (the listener's own certificate is not checked here):
  // the whole answer, empty when the handshake failed.
  std::string probe(const std::string& from) const {
    Peer peer(from, port);
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL* tls = SSL_new(context);
    SSL_set_fd(tls, peer.fd());
    std::string out;
    if (SSL_connect(tls) == 1) {
      const std::string request = "GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
      SSL_write(tls, request.data(), static_cast<int>(request.size()));
      char buffer[4096];
      for (int got; (got = SSL_read(tls, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(got));
    }
    SSL_free(tls);
    SSL_CTX_free(context);
    return out;
  }
};

TEST_F(HttpsListenerLimits, OneAddressHoldsItsShareOfPendingHandshakesAndProbesStillPass) {
  const auto attacker = open_from("127.0.0.2", port, 20, kSlowHello);
  EXPECT_EQ(closed_after(attacker, 12), 12u);
  for (std::size_t i = 0; i < 8; ++i) EXPECT_FALSE(attacker[i].closed()) << i;
  EXPECT_TRUE(probe("127.0.0.3").ends_with("\r\n\r\n{}"));
  EXPECT_EQ(closed_count(attacker), 12u);
}

TEST_F(HttpsListenerLimits, AFullTableClosesItsOldestPendingHandshakeForANewProbe) {
  std::vector<std::vector<Peer>> attackers;
  for (const char* from : {"127.0.0.2", "127.0.0.4", "127.0.0.5", "127.0.0.6"}) {
    attackers.push_back(open_from(from, port, 8, kSlowHello));
  }
  EXPECT_TRUE(probe("127.0.0.3").ends_with("\r\n\r\n{}"));
  EXPECT_EQ(closed_after(attackers[0], 1), 1u);
  EXPECT_TRUE(attackers[0][0].closed());
  for (std::size_t i = 1; i < attackers.size(); ++i) EXPECT_EQ(closed_count(attackers[i]), 0u) << i;
}

// A listener on the shared table whose connections never read and wait in `phase`: idle ones
// as kept-alive connections wait, or ones in their request as a handshake or head that never ends.
class QuietListener : public Listener {
 public:
  static std::shared_ptr<QuietListener> make(boost::asio::io_context& context, int fd, RoomRules rules,
                                             Phase phase = Phase::kIdle) {
    auto listener = std::shared_ptr<QuietListener>(new QuietListener(context, rules, phase));
    EXPECT_TRUE(listener->adopt(fd));
    return listener;
  }

  std::atomic<std::size_t> opened{0};

  // The oldest connection from `from` still held; none when there is none.
  std::shared_ptr<TableEntry> oldest_from(const std::string& from) {
    const auto peer = boost::asio::ip::make_address(from);
    const std::lock_guard lock(mutex_);
    const auto found = std::find_if(held_.begin(), held_.end(), [&](const auto& quiet) { return quiet->peer == peer; });
    return found == held_.end() ? nullptr : *found;
  }

  // Ends the connections from `from` as the listeners do once their clients have hung up: each
  // is closed on its own strand and let go, so that the table holds it no more. Returns when
  // they are.
  void hang_up(const std::string& from) {
    const auto peer = boost::asio::ip::make_address(from);
    std::vector<std::shared_ptr<Quiet>> leaving;
    {
      const std::lock_guard lock(mutex_);
      std::erase_if(held_, [&](const auto& quiet) {
        if (quiet->peer != peer) return false;
        leaving.push_back(quiet);
        return true;
      });
    }
    std::vector<std::future<void>> gone;
    for (auto& quiet : leaving) {
      std::promise<void> done;
      gone.push_back(done.get_future());
      const auto strand = quiet->executor;
      boost::asio::post(strand, [quiet = std::move(quiet), done = std::move(done)]() mutable {
        quiet->stream.reset();
        quiet.reset();
        done.set_value();
      });
    }
    for (auto& each : gone) each.wait();
  }

 private:
  struct Quiet : TableEntry {
    using TableEntry::TableEntry;
    boost::beast::tcp_stream* tcp() override { return stream ? &*stream : nullptr; }
    std::optional<boost::beast::tcp_stream> stream;
  };

  QuietListener(boost::asio::io_context& context, RoomRules rules, Phase phase)
      : Listener(context, rules, "onderbroken"), phase_(phase) {}

  std::shared_ptr<TableEntry> open(boost::asio::ip::tcp::socket socket, const boost::asio::ip::address& peer) override {
    auto quiet = std::make_shared<Quiet>(socket.get_executor(), peer);
    quiet->phase.store(phase_);
    quiet->stream.emplace(std::move(socket));
    {
      const std::lock_guard lock(mutex_);
      held_.push_back(quiet);  // the table itself holds weak pointers only
    }
    ++opened;
    return quiet;
  }

  const Phase phase_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<Quiet>> held_;  // with `mutex_`
};

// Waits (at most some 20 s, against a hanging test) until the server has acknowledged all that
// `peer` sent, so that it is in the server's socket.
bool delivered(const Peer& peer) {
  for (int round = 0; round < 200; ++round) {
    int unacknowledged = -1;
    if (::ioctl(peer.fd(), SIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0) return true;
    ::poll(nullptr, 0, 100);
  }
  return false;
}

// Both listeners' rules for a table of `capacity` connections (when none, each table's own
// size), by the listener's name.
struct RoomCase {
  const char* listener;
  RoomRules rules;
};
std::vector<RoomCase> both_listeners(std::optional<std::size_t> capacity = std::nullopt) {
  local::PlainLimits local;
  ListenerLimits online;
  if (capacity) {
    local.open_connections = *capacity;
    online.pending_connections = *capacity;
  }
  return {{"local", local::PlainListener::room(local)}, {"online", HttpsListener::room(online)}};
}

// `room`'s rules on a fake clock, `clock` when given: strikes keep their weight, however slow the
// machine, until the test moves it.
RoomRules on_fake_clock(RoomRules room, std::shared_ptr<veltra_support::ManualClock> clock = nullptr) {
  room.clock = clock != nullptr ? std::move(clock) : std::make_shared<veltra_support::ManualClock>();
  return room;
}

// A quiet listener with `rules` and its connections in `phase`, started on `runtime` on a
// loopback port of its own.
std::pair<std::shared_ptr<QuietListener>, std::uint16_t> quiet_on(AsyncRuntime& runtime, RoomRules rules,
                                                                  Phase phase = Phase::kIdle) {
  const auto bound = bind_listener({boost::asio::ip::make_address("127.0.0.1"), 0});
  EXPECT_OK(bound);
  if (!bound.ok()) return {nullptr, 0};
  auto listener = QuietListener::make(runtime.context(), bound->fd, rules, phase);
  (void)listener->start();
  return {listener, bound->port};
}

TEST(ListenerRoom, AnIdleConnectionWhoseNextRequestIsInTheSocketIsKeptAndTheNextOldestMakesRoom) {
  for (const auto& [name, rules] : both_listeners(2)) {
    SCOPED_TRACE(name);
    // One thread: the listener's steps run in the order they were posted.
    AsyncRuntime runtime{1, 1};
    const auto [listener, port] = quiet_on(runtime, rules);
    ASSERT_NE(listener, nullptr);
    std::vector<Peer> asking, silent, later;
    asking.emplace_back("127.0.0.2", port);
    asking[0].send("GET /style.css HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_TRUE(delivered(asking[0]));
    silent.emplace_back("127.0.0.3", port);
    ASSERT_TRUE(veltra_testing::eventually([&] { return listener->opened.load() == 2; }));
    // The table is full: its oldest idle connection has its next request in the socket and is
    // kept; the next new one closes the silent one instead.
    later.emplace_back("127.0.0.4", port);
    ASSERT_TRUE(veltra_testing::eventually([&] { return listener->opened.load() == 3; }));
    later.emplace_back("127.0.0.5", port);
    EXPECT_EQ(closed_after(silent, 1), 1u);
    EXPECT_EQ(listener->opened.load(), 4u);
    EXPECT_EQ(closed_count(asking), 0u);
    EXPECT_EQ(closed_count(later), 0u);
    listener->stop();
  }
}

TEST(ListenerRoom, AnIdleConnectionWithOnlyPartOfItsNextHeadIsClosedForRoom) {
  for (const auto& [name, rules] : both_listeners(1)) {
    SCOPED_TRACE(name);
    AsyncRuntime runtime{1, 1};
    const auto [listener, port] = quiet_on(runtime, rules);
    ASSERT_NE(listener, nullptr);
    std::vector<Peer> dripping, next;
    dripping.emplace_back("127.0.0.2", port);
    dripping[0].send(kSlowHead);
    ASSERT_TRUE(delivered(dripping[0]));
    ASSERT_TRUE(veltra_testing::eventually([&] { return listener->opened.load() == 1; }));
    next.emplace_back("127.0.0.3", port);
    EXPECT_EQ(closed_after(dripping, 1), 1u);
    EXPECT_EQ(listener->opened.load(), 2u);
    EXPECT_EQ(closed_count(next), 0u);
    listener->stop();
  }
}

// Dials `rounds` connections from each of `addresses`, one address after the other in each round.
void dial_rounds(std::vector<Peer>& into, const std::vector<std::string>& addresses, std::size_t rounds,
                 std::uint16_t port) {
  for (std::size_t round = 0; round < rounds; ++round) {
    for (const auto& from : addresses) {
      into.emplace_back(from, port);
      EXPECT_TRUE(into.back().connected()) << from;
    }
  }
}

TEST(ListenerRoom, ACrowdOfManyAddressesMakesRoomFromItsOwnConnectionsAndNotFromANewPhone) {
  std::vector<std::string> crowd;
  for (int i = 1; i <= 16; ++i) crowd.push_back("127.0.3." + std::to_string(i));
  for (const auto& [name, room] : both_listeners(32)) {
    SCOPED_TRACE(name);
    AsyncRuntime runtime{1, 1};
    // Every connection stays in its handshake or its head: none is ever served.
    const auto [listener, port] = quiet_on(runtime, on_fake_clock(room), Phase::kRequest);
    ASSERT_NE(listener, nullptr);
    // Sixteen addresses at their share of eight fill the table four times over, so room is made
    // among them; then a phone comes, still in its handshake when the crowd comes back as often.
    std::vector<Peer> attackers, phone;
    dial_rounds(attackers, crowd, 8, port);
    EXPECT_EQ(closed_after(attackers, 128 - 32), 128u - 32u);
    phone.emplace_back("127.0.4.1", port);
    ASSERT_TRUE(phone[0].connected());
    dial_rounds(attackers, crowd, 8, port);
    // The table holds the phone and 31 of the crowd's connections; every other one was closed.
    EXPECT_EQ(closed_after(attackers, 256 - 31), 256u - 31u);
    EXPECT_EQ(closed_count(phone), 0u);
    listener->stop();
  }
}

// A phone whose address has `strikes` (connections beyond its share refused), `age` old when it
// tries again; it tries once a (fake) second, at most `most_tries` times.
struct StruckPhone {
  const char* what;
  std::size_t strikes;
  std::chrono::seconds age;
  std::size_t most_tries;
  bool refused_at_first = false;
};

// The phone of `row` on a quiet listener with `room`'s rules whose table is full of connections
// that say nothing, from addresses never struck: it gets in within the row's tries, in place of
// the oldest of them.
void struck_phone_gets_in(const RoomRules& room, const StruckPhone& row) {
  const std::string phone = "127.0.5.1";
  auto clock = std::make_shared<veltra_support::ManualClock>();
  const RoomRules rules = on_fake_clock(room, clock);
  AsyncRuntime runtime{1, 1};
  const auto [listener, port] = quiet_on(runtime, rules, Phase::kRequest);
  ASSERT_NE(listener, nullptr);
  // The phone opens its share and as many more as it gets strikes, at once, and hangs up.
  {
    const auto burst = open_from(phone, port, rules.per_peer + row.strikes, "");
    ASSERT_EQ(closed_after(burst, row.strikes), row.strikes);
  }
  listener->hang_up(phone);
  std::vector<std::string> crowd;
  for (std::size_t i = 1; i <= rules.capacity / rules.per_peer; ++i) crowd.push_back("127.0.6." + std::to_string(i));
  std::vector<Peer> silent;
  dial_rounds(silent, crowd, rules.per_peer, port);
  ASSERT_TRUE(veltra_testing::eventually([&] { return listener->opened.load() == rules.per_peer + rules.capacity; }));
  clock->advance(row.age);
  std::vector<Peer> in;
  std::size_t tries = 0;
  while (in.empty() && tries < row.most_tries) {
    ++tries;
    const std::size_t before = listener->opened.load();
    std::vector<Peer> attempt;
    attempt.emplace_back(phone, port);
    ASSERT_TRUE(veltra_testing::eventually([&] { return listener->opened.load() > before || attempt[0].closed(); }));
    if (listener->opened.load() > before) {
      in = std::move(attempt);
    } else {
      clock->advance(std::chrono::seconds(1));
    }
  }
  ASSERT_EQ(in.size(), 1u) << "not in after " << tries << " tries";
  EXPECT_EQ(tries > 1, row.refused_at_first) << tries << " tries";
  EXPECT_EQ(closed_after(silent, 1), 1u);
  EXPECT_TRUE(silent[0].closed());
  EXPECT_FALSE(in[0].closed());
  listener->stop();
}

TEST(ListenerRoom, APhoneOnceStruckGetsInPastSilentConnectionsOfAddressesNeverStruck) {
  using namespace std::chrono_literals;
  const StruckPhone rows[] = {
      {"a strike 1 s old", 1, 1s, 1},
      {"a strike 1 min old", 1, 60s, 1},
      {"a strike 1 h old", 1, 3600s, 1},
      {"three strikes 1 min old", 3, 60s, 1},
      // Three strikes have faded below one after some 16 s; the refusals meanwhile add none.
      {"three fresh strikes, trying once a second while refused", 3, 0s, 20, true},
  };
  for (const auto& row : rows) {
    // Each table at its own size: 32 online, 64 local.
    for (const auto& [name, room] : both_listeners()) {
      SCOPED_TRACE(std::string(name) + ": " + row.what);
      struck_phone_gets_in(room, row);
    }
  }
}

TEST(ListenerRoom, AConnectionKeptBecauseItsRequestCameGivesItsAddressNoStrike) {
  for (const auto& [name, room] : both_listeners(2)) {
    SCOPED_TRACE(name);
    // Two threads: the table makes room while the oldest connection's strand is held up.
    AsyncRuntime runtime{2, 1};
    const auto [listener, port] = quiet_on(runtime, on_fake_clock(room), Phase::kRequest);
    ASSERT_NE(listener, nullptr);
    std::vector<Peer> asking, silent, later, again;
    asking.emplace_back("127.0.0.2", port);
    ASSERT_TRUE(veltra_testing::eventually([&] { return listener->opened.load() == 1; }));
    silent.emplace_back("127.0.0.3", port);
    ASSERT_TRUE(veltra_testing::eventually([&] { return listener->opened.load() == 2; }));
    const auto oldest = listener->oldest_from("127.0.0.2");
    ASSERT_NE(oldest, nullptr);
    std::promise<void> holding;
    std::promise<void> release;
    boost::asio::post(oldest->executor, [&holding, released = release.get_future()] {
      holding.set_value();
      released.wait();
    });
    holding.get_future().wait();
    // The full table closes the oldest connection for a newcomer; its request comes before its
    // own strand looks at it, and it is kept.
    later.emplace_back("127.0.0.4", port);
    ASSERT_TRUE(veltra_testing::eventually([&] { return listener->opened.load() == 3; }));
    oldest->phase.store(Phase::kBusy);
    release.set_value();
    std::promise<void> looked;
    boost::asio::post(oldest->executor, [&looked] { looked.set_value(); });
    looked.get_future().wait();
    // Its address stands as one never struck: its next connection takes the place of the oldest
    // silent one instead of being refused.
    again.emplace_back("127.0.0.2", port);
    EXPECT_EQ(closed_after(silent, 1), 1u);
    EXPECT_EQ(listener->opened.load(), 4u);
    EXPECT_EQ(closed_count(asking), 0u);
    EXPECT_EQ(closed_count(later), 0u);
    EXPECT_EQ(closed_count(again), 0u);
    listener->stop();
  }
}

}  // namespace
}  // namespace veltra_browser_bridge::server
