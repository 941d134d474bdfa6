/*
 * Checks the loopback listener: its limit on connections, stopping, closing while a predicate says
 * no, and binding its port again. The fixture binds a free port, publishes an endpoint file and
 * starts a listener with a small handler; the tests then act as clients through send_byte and
 * answer_of. The listener runs on its own threads, so the tests wait with eventually for a count
 * or a file to change before they rely on it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include <veltra_network/loopback.hpp>
#include <veltra_network/tcp.hpp>
#include <veltra_support/testing/matchers.hpp>

namespace veltra_network::loopback {
namespace {

using veltra_testing::eventually;

// An endpoint record of the test's own: the key as 64 hex digits.
std::string hex_of(const noise::Key& key) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t byte : key) {
    // High half first, so the byte 0xA3 becomes "a3"; key_of reads the pairs back in the same
    // order.
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0xF]);
  }
  return out;
}

std::optional<noise::Key> key_of(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  noise::Key key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    // Byte i comes from characters 2i and 2i+1, so byte 3 is read from characters 6 and 7.
    key[i] = static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i * 2, 2)), nullptr, 16));
  }
  return key;
}

// The path depends on the folder alone, so publishing with another key in the same folder replaces
// the first record. The test on withdrawing files uses this.
EndpointFile file_in(const std::filesystem::path& folder, const noise::Key& key) {
  return EndpointFile{folder / "endpoint", hex_of(key), key, 128, key_of};
}

// A listener whose connections answer "ok" after the first byte arrives, or block until the
// listener stops when the byte is 'h' (hold).
struct Fixture {
  veltra_testing::TempDir dir;
  noise::Key key = fresh_key();
  std::atomic<bool> awake{true};
  std::atomic<int> ended{0};
  std::uint16_t port = 0;
  // Declared last and so destroyed first: the handler and the predicate use awake and ended
  // through this, and those must outlive the listener's threads.
  std::optional<Listener> listener;

  Fixture() {
    // Port 0 lets the system pick a free one, which is then read back for the clients.
    auto bound = TcpListener::bind_loopback(0);
    EXPECT_OK(bound);
    EXPECT_TRUE(bound->set_nonblocking());
    port = bound->local_port().value_or(0);
    EndpointFile file = file_in(dir.path(), key);
    EXPECT_TRUE(file.publish());
    // The waits of 10 ms keep the listener quick to notice a change of awake.
    listener = Listener::start(std::move(*bound), file,
                               {.accept_wait = std::chrono::milliseconds(10),
                                .open = std::make_shared<const Listener::OpenPredicate>([this] { return awake.load(); }),
                                .closed_pause = std::chrono::milliseconds(10)},
                               [this](TcpStream stream, const std::atomic<bool>& stopping) {
                                 std::uint8_t byte = 0;
                                 if (stream.read_exact(&byte, 1, stream.read_deadline()) == IoStatus::kOk) {
                                   // With 'h' the handler blocks on a second read, which ends when
                                   // the client sends another byte or when the listener stops.
                                   if (byte == 'h') {
                                     std::uint8_t more = 0;
                                     (void)stream.read_exact(&more, 1, stream.read_deadline());
                                   }
                                   // A read released by stopping must not lead to an answer,
                                   // otherwise a client would see "ok" from a listener that is
                                   // shutting down.
                                   if (!stopping.load()) {
                                     const std::string ok = "ok";
                                     (void)stream.write_all(reinterpret_cast<const std::uint8_t*>(ok.data()), ok.size(),
                                                            stream.write_deadline());
                                   }
                                 }
                                 // Counted on every path, also when no byte arrived or nothing was
                                 // answered.
                                 ++ended;
                               });
    EXPECT_TRUE(listener.has_value());
  }
  std::filesystem::path path() const { return dir.path() / "endpoint"; }
};

std::optional<TcpStream> send_byte(std::uint16_t port, char byte) {
  auto stream = TcpStream::connect_loopback(port, std::chrono::milliseconds(2000));
  // The limits of 30 seconds make a listener that never answers fail the test instead of hanging
  // it.
  if (!stream || !stream->set_timeouts(std::chrono::seconds(30), std::chrono::seconds(30))) return std::nullopt;
  const auto sent = static_cast<std::uint8_t>(byte);
  if (stream->write_all(&sent, 1, stream->write_deadline()) != IoStatus::kOk) return std::nullopt;
  return std::move(*stream);
}

// What the listener sent before closing: "ok", or "" when it closed the connection unanswered.
std::string answer_of(TcpStream& stream) {
  // The result of the read is dropped, so an error also leaves whatever had arrived, possibly
  // nothing.
  std::string out;
  (void)stream.read_until_closed(out, 16, stream.read_deadline());
  return out;
}

TEST(LoopbackListener, AConnectionPastTheLimitIsClosedAndAFreedPlaceIsTakenAgain) {
  Fixture fixture;
  std::vector<TcpStream> held;
  for (int i = 0; i < 4; ++i) {
    auto stream = send_byte(fixture.port, 'h');
    ASSERT_TRUE(stream.has_value());
    held.push_back(std::move(*stream));
  }
  // A sent byte does not mean that the connection has been counted yet. Without this wait the
  // fifth one could be taken as one of the four.
  ASSERT_TRUE(eventually([&] { return fixture.listener->connections() == 4; }));
  auto fifth = send_byte(fixture.port, 'a');
  ASSERT_TRUE(fifth.has_value());
  // An 'a' would be answered with "ok" if it were served, so the empty answer shows the connection
  // was turned away.
  EXPECT_EQ(answer_of(*fifth), "");

  // Any second byte releases the held handler, which then answers and frees its place.
  const auto go = static_cast<std::uint8_t>('g');
  ASSERT_EQ(held[0].write_all(&go, 1, held[0].write_deadline()), IoStatus::kOk);
  EXPECT_EQ(answer_of(held[0]), "ok");
  // The answer can arrive before the count drops, so a new connection sent right away might still
  // be turned away.
  ASSERT_TRUE(eventually([&] { return fixture.listener->connections() == 3; }));
  auto again = send_byte(fixture.port, 'a');
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(answer_of(*again), "ok");
}

TEST(LoopbackListener, StoppingEndsBlockedConnectionsAndWithdrawsOnlyItsOwnFile) {
  {
    Fixture fixture;
    auto held = send_byte(fixture.port, 'h');
    ASSERT_TRUE(held.has_value());
    ASSERT_TRUE(eventually([&] { return fixture.listener->connections() == 1; }));
    ASSERT_TRUE(std::filesystem::exists(fixture.path()));
    // Destroying the listener has to wait for its handler threads, which is why ended can be
    // checked directly afterwards without eventually.
    fixture.listener.reset();
    // The held connection's thread ended without answering, and the file is gone.
    EXPECT_EQ(fixture.ended.load(), 1);
    EXPECT_EQ(answer_of(*held), "");
    EXPECT_FALSE(std::filesystem::exists(fixture.path()));
  }
  // Stopping right as a connection is counted, before or after its thread is under way: the
  // held connection still ends, every time.
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    Fixture fixture;
    auto held = send_byte(fixture.port, 'h');
    ASSERT_TRUE(held.has_value());
    ASSERT_TRUE(eventually([&] { return fixture.listener->connections() == 1; }));
    fixture.listener.reset();
    EXPECT_EQ(answer_of(*held), "");
  }
  {
    Fixture fixture;
    const noise::Key other = fresh_key();
    // With equal keys the comparison below could not tell whose record was left.
    ASSERT_NE(other, fixture.key);
    // Overwrites the listener's record as a second listener would. Stopping must leave this one in
    // place, or the newcomer could no longer be found.
    ASSERT_TRUE(file_in(fixture.dir.path(), other).publish());
    fixture.listener.reset();
    EXPECT_EQ(veltra_testing::read_file(fixture.path()), hex_of(other));
  }
}

TEST(LoopbackListener, ClosedWhileThePredicateSaysNoThenOpenOnTheSamePortWithItsFile) {
  Fixture fixture;
  const std::string published = veltra_testing::read_file(fixture.path());
  fixture.awake = false;
  ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(fixture.path()); }));
  // Tried as soon as the file is gone, so the port has to be shut by then.
  EXPECT_FALSE(TcpStream::connect_loopback(fixture.port, std::chrono::milliseconds(2000)).ok());

  fixture.awake = true;
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(fixture.path()); }));
  // Reopening publishes the same text, so a client that kept the earlier port and key can go on
  // using them.
  EXPECT_EQ(veltra_testing::read_file(fixture.path()), published);
  // The file has only just appeared and the connection must succeed at once, so the port has to be
  // open before the file is published.
  auto stream = send_byte(fixture.port, 'a');
  ASSERT_TRUE(stream.has_value());
  EXPECT_EQ(answer_of(*stream), "ok");
}

TEST(LoopbackListener, ThePortBindsAgainWhileServedConnectionsLingerInTimeWait) {
  // The listener closes each connection first, so the closed connections wait out TIME_WAIT on
  // its port; binding that port again (as on waking) must not wait for them.
  Fixture fixture;
  for (int i = 0; i < 3; ++i) {
    auto stream = send_byte(fixture.port, 'a');
    ASSERT_TRUE(stream.has_value());
    EXPECT_EQ(answer_of(*stream), "ok");
  }
  // Makes sure all three handlers have finished, so that stopping the listener does not cut one
  // short.
  ASSERT_TRUE(eventually([&] { return fixture.ended.load() == 3; }));
  fixture.listener.reset();
  auto again = TcpListener::bind_loopback(fixture.port);
  ASSERT_OK(again);
  // Still one listener per port: a second live bind is refused.
  EXPECT_FALSE(TcpListener::bind_loopback(fixture.port).ok());
}

}  // namespace
}  // namespace veltra_network::loopback
