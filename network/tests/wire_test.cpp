/*
 * Drives the encrypted Wire over loopback TCP in two set-ups: two Wires facing each other, and one
 * Wire facing a RawPeer that can send what a Wire would not. The connect helpers run one side of
 * the handshake on a second thread, because each side blocks on the other's message, and hand back
 * connected ends. The tests then check message exchange, refusals by their exact Dutch text, chunk
 * and size limits, and the lifetime deadline on a hand-moved clock. The last tests work below
 * Wire, calling the frame functions directly on bare streams.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include <veltra_network/wire.hpp>
#include <veltra_support/testing/matchers.hpp>

#include "wire_test_support.hpp"

namespace veltra_network::wire {
namespace {

using testing::bytes_of;
using testing::kTestDomain;
using testing::kTestKey;
using testing::RawPeer;
using testing::stream_pair;
using veltra_support::Result;

// A JSON string value whose compact text is exactly `bytes` long.
nlohmann::json text_of_size(std::size_t bytes) { return nlohmann::json(std::string(bytes - 2, 'a')); }

// An end stays empty when its handshake failed, so a test must assert both before it dereferences
// either.
struct WirePair {
  std::optional<Wire> client;
  std::optional<Wire> server;
};

WirePair connect_wires(WireOptions client_options = {}, WireOptions server_options = {}) {
  auto [a, b] = stream_pair();
  // The responder needs its own thread: on one thread the first side would wait for a reply that
  // nobody is there to send. The options are captured by reference, which holds because
  // server.get() returns before this function does. The lambda is mutable so that the captured
  // stream can be moved on.
  auto server = std::async(std::launch::async, [&, s = std::move(b)]() mutable {
    return Wire::connect_domain(std::move(s), kTestKey, Side::kResponder, kTestDomain, server_options);
  });
  auto client = Wire::connect_domain(std::move(a), kTestKey, Side::kInitiator, kTestDomain, client_options);
  auto served = server.get();
  // Non-fatal checks, since gtest's ASSERT macros need a function that returns void. A failure is
  // recorded here and the caller's ASSERT on the pair then stops the test.
  EXPECT_OK(client);
  EXPECT_OK(served);
  WirePair pair;
  if (client.ok()) pair.client.emplace(std::move(client).value());
  if (served.ok()) pair.server.emplace(std::move(served).value());
  return pair;
}

// A Wire on one side of the connection and a hand-driven peer on the other.
struct RawPair {
  std::optional<Wire> wire;
  std::unique_ptr<RawPeer> peer;
};

RawPair connect_raw(Side wire_side, WireOptions options = {}) {
  auto [a, b] = stream_pair();
  // The first stream of the pair is the connecting side, so it goes to whichever end is the
  // initiator; the Wire and the peer always take opposite roles.
  TcpStream wire_stream = wire_side == Side::kInitiator ? std::move(a) : std::move(b);
  TcpStream peer_stream = wire_side == Side::kInitiator ? std::move(b) : std::move(a);
  RawPair pair;
  // The peer must be in place before the thread below starts, as that thread reaches it through a
  // reference to pair. Its result is collected before pair is returned.
  pair.peer = std::make_unique<RawPeer>(std::move(peer_stream));
  const auto peer_role = wire_side == Side::kInitiator ? noise::Role::kResponder : noise::Role::kInitiator;
  auto peer_done = std::async(std::launch::async, [&] { return pair.peer->handshake(peer_role, kTestKey, kTestDomain); });
  auto wire = Wire::connect_domain(std::move(wire_stream), kTestKey, wire_side, kTestDomain, options);
  EXPECT_OK(peer_done.get());
  EXPECT_OK(wire);
  if (wire.ok()) pair.wire.emplace(std::move(wire).value());
  return pair;
}

// Sized once and filled in place: growing a one-byte vector with insert() trips a false
// -Warray-bounds in GCC 12 at -O3.
std::vector<std::uint8_t> plaintext(std::uint8_t flag, std::string_view text) {
  std::vector<std::uint8_t> out(1 + text.size());
  // The flag byte leads the JSON text: 1 marks the last chunk of a message, 0 says more follow.
  // For example, flag 0 with "[1," gives four bytes: 0, '[', '1', ','.
  out[0] = flag;
  std::copy(text.begin(), text.end(), out.begin() + 1);
  return out;
}

TEST(Wire, CarriesOneRequestAndOneAnswer) {
  auto pair = connect_wires();
  ASSERT_TRUE(pair.client && pair.server);
  EXPECT_EQ(pair.client->handshake_hash(), pair.server->handshake_hash());
  ASSERT_OK(pair.client->send({{"wake", "korvala"}}));
  auto request = pair.server->read();
  ASSERT_OK(request);
  EXPECT_EQ(*request, (nlohmann::json{{"wake", "korvala"}}));
  ASSERT_OK(pair.server->send({{"ready", "korvala"}}));
  auto answer = pair.client->read();
  ASSERT_OK(answer);
  EXPECT_EQ(*answer, (nlohmann::json{{"ready", "korvala"}}));
}

TEST(Wire, HandshakeWithWrongKeyOrDomainFailsOnBothSidesAndCloses) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> server_key;
    std::string server_domain;
  };
  const Case cases[] = {{"key", std::vector<std::uint8_t>(32, 0x5b), std::string(kTestDomain)},
                        {"domain", kTestKey, "VELTRA onboarding local 1"}};
  for (const auto& c : cases) {
    auto [a, b] = stream_pair();
    auto server = std::async(std::launch::async, [&, s = std::move(b)]() mutable {
      return Wire::connect_domain(std::move(s), c.server_key, Side::kResponder, c.server_domain);
    });
    auto client = Wire::connect_domain(std::move(a), kTestKey, Side::kInitiator, kTestDomain);
    // The two sides fail with different texts. The responder reads first, finds that the opening
    // message does not match its key or domain, and gives up; the initiator, waiting for the
    // reply, merely sees the connection end.
    EXPECT_FAILS_WITH(server.get(), "Bandcode klopt niet of verbinding beschadigd");
    EXPECT_FAILS_WITH(client, "Netwerkverbinding onderbroken");
  }
}

TEST(Wire, RefusesKeysOfAnotherLength) {
  auto [a, b] = stream_pair();
  // One byte short of the 32-byte test key. Nobody answers on the other stream, so the text must
  // come from the key check and not from a handshake.
  EXPECT_FAILS_WITH(Wire::connect_domain(std::move(a), std::vector<std::uint8_t>(31, 1), Side::kInitiator, kTestDomain),
                    "Bandcode ongeldig");
}

TEST(Wire, TruncatedHandshakeEndsWithinTheHandshakeTimeout) {
  auto [a, b] = stream_pair();
  // The peer announces a 48-byte handshake message and sends only part of it.
  const std::vector<std::uint8_t> partial = {0, 48, 1, 2, 3};
  // The header 0, 48 is a big-endian length: 0 * 256 + 48. Three body bytes follow and 45 stay
  // missing, while the sending stream remains open, so it is the timeout that ends the read and
  // not an end of stream.
  ASSERT_EQ(a.write_all(partial.data(), partial.size(), a.write_deadline()), IoStatus::kOk);
  EXPECT_FAILS_WITH(Wire::connect_domain(std::move(b), kTestKey, Side::kResponder, kTestDomain),
                    "Netwerkframe onderbroken");
}

// Every way a peer can break the transport ends the read with its own text and closes the channel.
TEST(Wire, BrokenTransportFailsTheReadAndClosesTheChannel) {
  struct Case {
    const char* name;
    std::function<void(RawPeer&)> attack;
    const char* text;
  };
  // Each case has its own reason to fail. The deep nesting is balanced and the repeated key is
  // well-formed text, so those two are refused by stricter rules than plain JSON syntax. A cut
  // inside a frame and a silence between frames give different texts.
  const Case cases[] = {
      {"flipped bit",
       [](RawPeer& p) {
         auto body = p.seal(plaintext(1, "{}"));
         // Flipping one bit after sealing makes authenticated decryption fail, whatever the
         // plaintext was.
         body[3] ^= 0x10;
         ASSERT_OK(p.send_body(body));
       },
       "Netwerkbericht niet authentiek"},
      {"empty frame", [](RawPeer& p) { ASSERT_TRUE(p.send_raw({0, 0})); }, "Leeg netwerkframe"},
      {"replayed chunk",
       [](RawPeer& p) {
         // Flag 0 keeps the same read going on to the second copy. By then the receiver's message
         // counter has moved on, so identical bytes no longer decrypt.
         auto body = p.seal(plaintext(0, "[1,"));
         ASSERT_OK(p.send_body(body));
         ASSERT_OK(p.send_body(body));
       },
       "Netwerkbericht niet authentiek"},
      {"lone flag byte", [](RawPeer& p) { ASSERT_OK(p.send_plain({1})); }, "Netwerkbericht te groot of ongeldig"},
      {"flag 2", [](RawPeer& p) { ASSERT_OK(p.send_plain(plaintext(2, "{}"))); }, "Netwerkbericht te groot of ongeldig"},
      {"not json", [](RawPeer& p) { ASSERT_OK(p.send_plain(plaintext(1, "{\"a\":"))); }, "Netwerkgegevens niet herkend"},
      {"invalid utf-8", [](RawPeer& p) { ASSERT_OK(p.send_plain(plaintext(1, "\"\xff\""))); },
       "Netwerkgegevens niet herkend"},
      {"deep nesting", [](RawPeer& p) { ASSERT_OK(p.send_plain(plaintext(1, std::string(300, '[') + std::string(300, ']')))); },
       "Netwerkgegevens niet herkend"},
      {"repeated key", [](RawPeer& p) { ASSERT_OK(p.send_plain(plaintext(1, "{\"wake\":\"korvala\",\"wake\":\"quenmar\"}"))); },
       "Netwerkgegevens niet herkend"},
      {"body cut short", [](RawPeer& p) { ASSERT_TRUE(p.send_raw({0, 100, 1, 2, 3})); }, "Netwerkframe onderbroken"},
      {"stops mid-message", [](RawPeer& p) { ASSERT_OK(p.send_plain(plaintext(0, "[1,"))); },
       "Netwerkverbinding onderbroken"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh connection for each case, because a broken one is closed for good.
    auto pair = connect_raw(Side::kResponder);
    ASSERT_TRUE(pair.wire.has_value());
    // Two cases leave the peer connected but silent, so their reads last until this timeout runs
    // out; a short one keeps the test quick.
    ASSERT_OK(pair.wire->set_io_timeout(std::chrono::milliseconds(300)));
    c.attack(*pair.peer);
    EXPECT_FAILS_WITH(pair.wire->read(), c.text);
    EXPECT_TRUE(pair.wire->closed());
    // Looks from the peer's end: a real end of stream is required, as a mere read timeout would
    // not count.
    EXPECT_TRUE(pair.peer->sees_close());
    EXPECT_FAILS_WITH(pair.wire->send(nlohmann::json::object()), "Netwerkverbinding onderbroken");
  }
}

TEST(Wire, AReplayedCompleteMessageIsRefused) {
  auto pair = connect_raw(Side::kResponder);
  ASSERT_TRUE(pair.wire.has_value());
  auto body = pair.peer->seal(plaintext(1, "{\"wake\":\"korvala\"}"));
  ASSERT_OK(pair.peer->send_body(body));
  // Here the first copy completes a read, unlike the replayed chunk above, so the message counter
  // has to carry over from one read to the next.
  ASSERT_OK(pair.wire->read());
  ASSERT_OK(pair.peer->send_body(body));
  EXPECT_FAILS_WITH(pair.wire->read(), "Netwerkbericht niet authentiek");
  EXPECT_TRUE(pair.wire->closed());
}

TEST(Wire, ChunksAtSixtyThousandBytesWithTheLastChunkFlag) {
  struct Case {
    std::size_t json_bytes;
    std::vector<std::size_t> plaintext_sizes;
  };
  // Each plaintext is one flag byte plus at most 60,000 JSON bytes. So 60,001 bytes split into
  // 60,000 and 1, giving plaintexts of 60,001 and 2, while 120,000 fill two chunks exactly with no
  // empty third one. The smallest case, 2, is the empty string's two quotes.
  const Case cases[] = {{60'000, {60'001}}, {60'001, {60'001, 2}}, {120'000, {60'001, 60'001}}, {2, {3}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json_bytes);
    auto pair = connect_raw(Side::kInitiator);
    ASSERT_TRUE(pair.wire.has_value());
    // Sending runs beside the reading loop, since a blocking send may stall once the socket
    // buffers are full.
    auto sent = std::async(std::launch::async, [&] { return pair.wire->send(text_of_size(c.json_bytes)); });
    std::string received;
    for (std::size_t i = 0; i < c.plaintext_sizes.size(); ++i) {
      auto plain = pair.peer->receive_plain();
      ASSERT_OK(plain);
      EXPECT_EQ(plain->size(), c.plaintext_sizes[i]);
      EXPECT_EQ((*plain)[0], i + 1 == c.plaintext_sizes.size() ? 1 : 0);
      received.append(plain->begin() + 1, plain->end());
    }
    ASSERT_OK(sent.get());
    EXPECT_EQ(received, text_of_size(c.json_bytes).dump());
  }
}

TEST(Wire, SevenMebibytesTravelAndOneByteMoreIsRefusedOnBothSides) {
  // Sanitizer builds move 7 MiB slowly: the deadline runs on a still clock here.
  WireOptions still;
  still.clock = std::make_shared<veltra_support::ManualClock>();
  auto pair = connect_wires(still, still);
  ASSERT_TRUE(pair.client && pair.server);
  // Writing 7 MiB of JSON text can take the sender longer than the default 2 s under sanitizers.
  ASSERT_OK(pair.server->set_io_timeout(std::chrono::seconds(20)));
  ASSERT_OK(pair.client->set_io_timeout(std::chrono::seconds(20)));
  const auto largest = text_of_size(kMaxMessageBytes);
  auto sent = std::async(std::launch::async, [&] { return pair.client->send(largest); });
  auto received = pair.server->read();
  auto sent_status = sent.get();
  ASSERT_OK(received);
  ASSERT_OK(sent_status);
  // The limit counts the JSON text, quotes included, so the string itself is two bytes shorter.
  EXPECT_EQ(received->get_ref<const std::string&>().size(), kMaxMessageBytes - 2);

  // Refused by the sender before anything is written: the next message arrives intact.
  EXPECT_FAILS_WITH(pair.client->send(text_of_size(kMaxMessageBytes + 1)), "Netwerkbericht te groot");
  ASSERT_OK(pair.client->send({{"after", true}}));
  auto after = pair.server->read();
  ASSERT_OK(after);
  EXPECT_EQ(*after, (nlohmann::json{{"after", true}}));

  // A sender that ignores the limit is refused by the receiver.
  auto raw = connect_raw(Side::kResponder, still);
  ASSERT_TRUE(raw.wire.has_value());
  ASSERT_OK(raw.wire->set_io_timeout(std::chrono::seconds(20)));
  const std::string text = text_of_size(kMaxMessageBytes + 1).dump();
  auto flood = std::async(std::launch::async, [&] {
    for (std::size_t offset = 0; offset < text.size(); offset += kChunkBytes) {
      const auto piece = std::string_view(text).substr(offset, kChunkBytes);
      // Set on the piece that reaches the end of the text. With 60,000-byte chunks, the 7,340,033
      // bytes make 122 full pieces and a last one of 20,033.
      const bool last = offset + piece.size() == text.size();
      // A failed send is expected once the receiver has refused the message and closed, so the
      // loop stops without reporting it.
      if (!raw.peer->send_plain(plaintext(last ? 1 : 0, piece)).ok()) return;
    }
  });
  EXPECT_FAILS_WITH(raw.wire->read(), "Netwerkbericht te groot of ongeldig");
  flood.get();
}

TEST(Wire, RefusesUseAfterItsDeadline) {
  auto clock = std::make_shared<veltra_support::ManualClock>();
  WireOptions options;
  options.clock = clock;
  auto pair = connect_wires(options, options);
  ASSERT_TRUE(pair.client && pair.server);
  // Both wires share this clock, and the limit is inclusive: at exactly kLifetime everything still
  // works, one nanosecond later check, send and read are all refused.
  clock->advance(kLifetime);
  EXPECT_OK(pair.client->check());
  ASSERT_OK(pair.client->send({{"wake", "korvala"}}));
  ASSERT_OK(pair.server->read());
  clock->advance(std::chrono::nanoseconds(1));
  EXPECT_FAILS_WITH(pair.client->check(), "Synchronisatie duurde te lang");
  EXPECT_FAILS_WITH(pair.server->send({{"ready", "korvala"}}), "Synchronisatie duurde te lang");
  EXPECT_FAILS_WITH(pair.client->read(), "Synchronisatie duurde te lang");
  EXPECT_TRUE(pair.client->closed());
  EXPECT_TRUE(pair.server->closed());
}

TEST(Wire, FramesHoldOneToSixtyFiveThousandFiveHundredThirtyFiveBytes) {
  auto [a, b] = stream_pair();
  ASSERT_TRUE(a.set_timeouts(std::chrono::milliseconds(2000), std::chrono::milliseconds(2000)));
  ASSERT_TRUE(b.set_timeouts(std::chrono::milliseconds(2000), std::chrono::milliseconds(2000)));
  // One byte more than a two-byte length can express. The next frame arrives intact, which shows
  // that the refused write left nothing on the stream.
  EXPECT_FAILS_WITH(frame_write(a, std::vector<std::uint8_t>(65'536, 1)), "Netwerkframe te groot");
  const std::vector<std::uint8_t> largest(65'535, 2);
  auto writer = std::async(std::launch::async, [&] { return frame_write(a, largest); });
  auto frame = frame_read(b);
  ASSERT_OK(writer.get());
  ASSERT_OK(frame);
  EXPECT_EQ(*frame, largest);
  // Closing between frames reads as a lost connection, not as a broken frame.
  a.close();
  EXPECT_FAILS_WITH(frame_read(b), "Netwerkverbinding onderbroken");
}

TEST(Wire, ASlowDripFrameEndsWithinOneTimeout) {
  auto [a, b] = stream_pair();
  ASSERT_TRUE(b.set_timeouts(std::chrono::milliseconds(400), std::chrono::milliseconds(400)));
  // One byte every 100 ms would keep a per-call socket timeout from ever firing.
  auto drip = std::async(std::launch::async, [&] {
    // Announces 200 bytes, of which at most 20 are sent over about two seconds, so the frame can't
    // complete.
    const std::uint8_t header[2] = {0, 200};
    a.write_all(header, 2, a.write_deadline());
    for (int i = 0; i < 20; ++i) {
      const std::uint8_t one = 1;
      if (a.write_all(&one, 1, a.write_deadline()) != IoStatus::kOk) return;
      veltra_support::system_clock()->sleep_for(std::chrono::milliseconds(100));
    }
  });
  EXPECT_FAILS_WITH(frame_read(b), "Netwerkframe onderbroken");
  // Makes the remaining drip writes fail, so the thread can stop before its 20 rounds are over.
  b.close();
  drip.get();
}

}  // namespace
}  // namespace veltra_network::wire

namespace veltra_network::wire {
namespace {

// Writing to a peer that has gone must fail with the wire's text, not end the process by SIGPIPE.
TEST(Wire, WritingToAClosedPeerNeverRaisesSigpipe) {
  auto [a, b] = testing::stream_pair();
  ASSERT_TRUE(a.set_timeouts(std::chrono::milliseconds(1000), std::chrono::milliseconds(1000)));
  b.close();
  const std::vector<std::uint8_t> body(60'000, 7);
  veltra_support::Status written;
  // The first write after the peer's close may still succeed, because the kernel accepts the bytes
  // before the reset comes back. Repeating up to 20 times 60,000 bytes gives the failure time to
  // surface, and the loop stops at the first one.
  for (int i = 0; i < 20 && written.ok(); ++i) written = frame_write(a, body);
  EXPECT_FAILS_WITH(written, "Netwerkverbinding onderbroken");
}

}  // namespace
}  // namespace veltra_network::wire
