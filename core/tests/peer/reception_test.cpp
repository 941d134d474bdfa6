// The leading app's reception of band connections: silent and dripping peers are read side by
// side with the member apps, closed when their request is overdue, and the oldest of the address
// that holds the most makes room when too many wait. Deadlines run on a manual clock; the peers
// are real sockets on 127.0.0.1 (a crowding host on 127.0.0.2).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include <korvala_core/peer/exchange.hpp>
#include <korvala_core/peer/reception.hpp>
#include <veltra_network/tcp.hpp>
#include <veltra_support/clock.hpp>
#include <veltra_support/testing/matchers.hpp>

namespace {

using nlohmann::json;
using std::chrono::milliseconds;
namespace peer = korvala_core::peer;

const std::string kCode = "0123456789abcdef0123456789abcdef";
constexpr std::uint32_t kLoopback = 0x7F000001u;
constexpr milliseconds kNoWait{0};

class ReceptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bound = veltra_network::TcpListener::bind_loopback(0);
    ASSERT_OK(bound);
    listener = std::move(*bound);
  }

  // A peer connection and its accepted side, admitted into the reception now; `watch` keeps a
  // second descriptor of the accepted socket so the test can see what arrived there.
  peer::Stream admit(veltra_support::UniqueFd* watch = nullptr) {
    auto connected = peer::connect(kLoopback, *listener.local_port());
    EXPECT_OK(connected);
    return admitted(std::move(*connected), kLoopback, watch);
  }

  // The same for a peer on another address of 127.0.0.0/8 (`from`, host byte order).
  peer::Stream admit_from(std::uint32_t from) {
    veltra_support::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = htonl(from);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&source), sizeof source), 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(*listener.local_port());
    target.sin_addr.s_addr = htonl(kLoopback);
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target), 0);
    return admitted(peer::Stream(std::move(fd)), from);
  }

  // `connected`'s accepted side, admitted as from `address`, the address it was dialled from.
  peer::Stream admitted(peer::Stream connected, std::uint32_t address, veltra_support::UniqueFd* watch = nullptr) {
    auto accepted = listener.accept(milliseconds(10000));
    EXPECT_TRUE(accepted.ok() && accepted->has_value());
    if (watch != nullptr) watch->reset(::dup((*accepted)->fd()));
    EXPECT_OK(reception.admit(std::move(**accepted), address, std::string("leader"), clock.steady_now()));
    EXPECT_OK(peer::timeouts(connected));
    return connected;
  }

  void write(peer::Stream& stream, const std::string& bytes) {
    ASSERT_EQ(stream.write_all(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                               stream.write_deadline()),
              veltra_network::IoStatus::kOk);
  }

  // Writes `bytes` and has the reception read them.
  void deliver(peer::Stream& stream, const veltra_support::UniqueFd& watch, const std::string& bytes) {
    write(stream, bytes);
    pollfd entry{watch.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&entry, 1, 10000), 1);
    reception.step(clock, kNoWait);
  }

  // True when the leading side closed the connection (after its hello, if it sent one).
  static bool closed(peer::Stream& stream) {
    std::string seen;
    return stream.read_until_closed(seen, 4096, stream.read_deadline()) == veltra_network::IoStatus::kClosed;
  }

  veltra_support::ManualClock clock;
  veltra_network::TcpListener listener;
  peer::Reception reception;
};

std::string length_bytes(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

TEST_F(ReceptionTest, SilentAndDrippingPeersDoNotHoldUpAMember) {
  auto silent = admit();
  veltra_support::UniqueFd dripper_watch;
  auto dripper = admit(&dripper_watch);
  reception.step(clock, kNoWait);
  ASSERT_OK(peer::receive(dripper));  // the hello
  deliver(dripper, dripper_watch, std::string(2, '\0'));

  // A member app's whole exchange on its own thread, against the reception on this one.
  auto exchanged = std::async(std::launch::async, [port = *listener.local_port()] {
    return peer::exchange(kLoopback, port, kCode, json{{"member", "Velko"}, {"n", 7}});
  });
  auto accepted = listener.accept(milliseconds(10000));
  ASSERT_TRUE(accepted.ok() && accepted->has_value());
  ASSERT_OK(reception.admit(std::move(**accepted), kLoopback, std::string("leader"), clock.steady_now()));
  std::optional<peer::Request> request;
  while (!request) {
    reception.step(clock, milliseconds(50));
    request = reception.take();
  }
  EXPECT_EQ(reception.waiting(), 2u);
  const peer::Handler echo = [](json data) -> veltra_support::Result<json> { return json{{"echo", data["n"]}}; };
  EXPECT_OK(peer::answer(request->stream, request->message, request->nonce, {{"Velko", kCode}},
                         std::string("leader"), echo));
  auto reply = exchanged.get();
  ASSERT_OK(reply);
  EXPECT_EQ(*reply, json({{"echo", 7}}));
}

// The request's length bytes are due 750 ms after the accept, its body 750 ms after them; a
// frame that cannot be a request ends the connection at once.
TEST_F(ReceptionTest, OverdueAndUnreadableRequestsAreClosed) {
  auto silent = admit();
  veltra_support::UniqueFd header_watch;
  auto header_only = admit(&header_watch);
  veltra_support::UniqueFd empty_watch;
  auto empty = admit(&empty_watch);
  veltra_support::UniqueFd garbage_watch;
  auto garbage = admit(&garbage_watch);
  reception.step(clock, kNoWait);
  for (auto* stream : {&silent, &header_only, &empty, &garbage}) ASSERT_OK(peer::receive(*stream));

  deliver(empty, empty_watch, length_bytes(0));
  deliver(garbage, garbage_watch, length_bytes(3) + "{no");
  empty_watch.reset();
  garbage_watch.reset();
  EXPECT_TRUE(closed(empty));
  EXPECT_TRUE(closed(garbage));
  EXPECT_EQ(reception.waiting(), 2u);

  clock.advance(milliseconds(500));
  deliver(header_only, header_watch, length_bytes(10) + "{\"a\"");
  header_watch.reset();
  clock.advance(milliseconds(249));
  reception.step(clock, kNoWait);
  EXPECT_EQ(reception.waiting(), 2u);
  clock.advance(milliseconds(1));
  reception.step(clock, kNoWait);
  EXPECT_EQ(reception.waiting(), 1u);  // the silent one is 750 ms past its accept
  EXPECT_TRUE(closed(silent));

  clock.advance(milliseconds(499));
  reception.step(clock, kNoWait);
  EXPECT_EQ(reception.waiting(), 1u);
  clock.advance(milliseconds(1));
  reception.step(clock, kNoWait);
  EXPECT_EQ(reception.waiting(), 0u);  // its body is 750 ms past its length bytes
  EXPECT_TRUE(closed(header_only));
  EXPECT_FALSE(reception.take());
}

TEST_F(ReceptionTest, TheOldestMakesRoom) {
  std::vector<peer::Stream> peers;
  for (std::size_t i = 0; i <= peer::kMaxWaiting; ++i) peers.push_back(admit());
  EXPECT_EQ(reception.waiting(), peer::kMaxWaiting);
  reception.step(clock, kNoWait);
  // The first one was closed before its hello; the second one has its hello and waits.
  std::string seen;
  EXPECT_EQ(peers[0].read_until_closed(seen, 4096, peers[0].read_deadline()), veltra_network::IoStatus::kClosed);
  EXPECT_EQ(seen, "");
  auto hello = peer::receive(peers[1]);
  ASSERT_OK(hello);
  EXPECT_EQ((*hello)["coordinator"], "leader");
  EXPECT_EQ((*hello)["nonce"].get<std::string>().size(), 36u);
}

TEST_F(ReceptionTest, AHostThatCrowdsThePortMakesRoomFromItsOwnConnections) {
  constexpr std::uint32_t kCrowd = 0x7F000002u;  // 127.0.0.2
  auto member = admit();
  std::vector<peer::Stream> crowd;
  for (std::size_t i = 0; i < peer::kMaxWaiting; ++i) crowd.push_back(admit_from(kCrowd));
  EXPECT_EQ(reception.waiting(), peer::kMaxWaiting);
  reception.step(clock, kNoWait);
  // The member came first but the crowd's first connection made room; the member has its hello.
  std::string seen;
  EXPECT_EQ(crowd[0].read_until_closed(seen, 4096, crowd[0].read_deadline()), veltra_network::IoStatus::kClosed);
  EXPECT_EQ(seen, "");
  auto hello = peer::receive(member);
  ASSERT_OK(hello);
  EXPECT_EQ((*hello)["coordinator"], "leader");
  EXPECT_OK(peer::receive(crowd[1]));
}

}  // namespace
