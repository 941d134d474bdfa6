/*
 * Runs both ends of a Noise handshake in memory and checks the bytes they exchange, the failures
 * they report and the transport that follows. The initiator writes the first message, the
 * responder reads it and writes the second, and after the initiator has read that one both sides
 * can turn into transports. Each transport direction has its own message counter, so messages must
 * be opened in the order in which they were sealed. Later calls depend on the state left by
 * earlier ones, which is why the tests stop at the first failed step of an exchange.
 */
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>
#include <veltra_network/noise.hpp>
#include <veltra_support/random.hpp>

#include "wire_test_support.hpp"

namespace veltra_network::noise {
namespace {

// Takes two digits at a time, so "0a1f" gives 0x0a and 0x1f. A lone last digit is dropped, and
// text that does not start as hex makes stoi throw.
Bytes from_hex(const std::string& hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

Key key_from_hex(const std::string& hex) {
  Key key{};
  const auto bytes = from_hex(hex);
  // The copy is as long as the decoded text, so that text may not hold more bytes than Key. A
  // shorter one leaves zeros at the end.
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

std::string hex(std::span<const std::uint8_t> bytes) { return veltra_support::hex_lower(bytes); }

nlohmann::json load_vectors() {
  std::ifstream in(testing::test_data("noise-nnpsk0-25519-chachapoly-sha256.json"));
  return nlohmann::json::parse(in);
}

// The published vectors (fixed ephemeral keys, payloads in the handshake) pin every byte:
// the handshake messages, the handshake hash and the transport ciphertexts in both directions.
TEST(Noise, MatchesPublishedVectorsByteForByte) {
  const auto document = load_vectors();
  // Without this check an empty list would skip the loop and the test would pass having compared
  // nothing.
  ASSERT_FALSE(document["vectors"].empty());
  for (const auto& vector : document["vectors"]) {
    ASSERT_EQ(vector["protocol_name"], std::string(kProtocolName));
    // Passing the ephemeral key makes the output repeatable. The other tests leave that argument
    // out, so their messages cannot be compared with fixed bytes.
    auto initiator = Handshake::start(kProtocolName, Role::kInitiator, from_hex(vector["init_prologue"]),
                                      from_hex(vector["init_psks"][0]), key_from_hex(vector["init_ephemeral"]));
    auto responder = Handshake::start(kProtocolName, Role::kResponder, from_hex(vector["resp_prologue"]),
                                      from_hex(vector["resp_psks"][0]), key_from_hex(vector["resp_ephemeral"]));
    ASSERT_TRUE(initiator.ok());
    ASSERT_TRUE(responder.ok());
    const auto& messages = vector["messages"];
    ASSERT_GE(messages.size(), 2u);

    auto m1 = initiator->write_message(from_hex(messages[0]["payload"]));
    ASSERT_TRUE(m1.ok());
    EXPECT_EQ(hex(*m1), messages[0]["ciphertext"]);
    // The responder reads what the initiator really wrote, not the text from the vector, so both
    // the writing and the reading side are covered.
    auto p1 = responder->read_message(*m1);
    ASSERT_TRUE(p1.ok());
    EXPECT_EQ(hex(*p1), messages[0]["payload"]);

    auto m2 = responder->write_message(from_hex(messages[1]["payload"]));
    ASSERT_TRUE(m2.ok());
    EXPECT_EQ(hex(*m2), messages[1]["ciphertext"]);
    auto p2 = initiator->read_message(*m2);
    ASSERT_TRUE(p2.ok());
    EXPECT_EQ(hex(*p2), messages[1]["payload"]);

    ASSERT_TRUE(initiator->finished());
    // Both sides must end with the same hash, since it covers the whole exchange as each of them
    // saw it.
    EXPECT_EQ(hex(initiator->handshake_hash()), vector["handshake_hash"]);
    EXPECT_EQ(hex(responder->handshake_hash()), vector["handshake_hash"]);

    auto ti = initiator->into_transport();
    auto tr = responder->into_transport();
    ASSERT_TRUE(ti.ok());
    ASSERT_TRUE(tr.ok());
    for (std::size_t i = 2; i < messages.size(); ++i) {
      // Messages 0 and 1 were the handshake, so the transport starts at index 2 and the initiator
      // sends the even ones. Sending in this order keeps the counters of both directions in step
      // with the vectors.
      const bool from_initiator = i % 2 == 0;
      Transport& sender = from_initiator ? *ti : *tr;
      Transport& receiver = from_initiator ? *tr : *ti;
      auto sealed = sender.encrypt(from_hex(messages[i]["payload"]));
      ASSERT_TRUE(sealed.ok());
      EXPECT_EQ(hex(*sealed), messages[i]["ciphertext"]) << "message " << i;
      auto opened = receiver.decrypt(*sealed);
      ASSERT_TRUE(opened.ok());
      EXPECT_EQ(hex(*opened), messages[i]["payload"]);
    }
  }
}

TEST(Noise, RefusesWrongPskPrologueAndTamperedMessages) {
  const Bytes key(32, 7);
  const Bytes other_key(32, 8);
  const Bytes prologue = {'a'};
  const Bytes other_prologue = {'b'};
  struct Case {
    const char* name;
    Bytes responder_key;
    Bytes responder_prologue;
    bool flip;
  };
  // Each case differs from a working setup in one respect, so the refusal can be traced to that
  // respect.
  const Case cases[] = {{"wrong key", other_key, prologue, false},
                        {"wrong prologue", key, other_prologue, false},
                        {"flipped bit", key, prologue, true}};
  for (const auto& c : cases) {
    auto initiator = Handshake::start(kProtocolName, Role::kInitiator, prologue, key);
    auto responder = Handshake::start(kProtocolName, Role::kResponder, c.responder_prologue, c.responder_key);
    // Starting succeeds even with a key or prologue the other side does not share; the difference
    // shows when the first message is read.
    ASSERT_TRUE(initiator.ok() && responder.ok());
    auto m1 = initiator->write_message({});
    ASSERT_TRUE(m1.ok());
    // With an empty payload the first message is a 32-byte public key followed by a 16-byte tag.
    // Byte 40 lies in the tag, so the key exchange itself still works on intact input.
    if (c.flip) (*m1)[40] ^= 0x01;
    auto read = responder->read_message(*m1);
    ASSERT_FALSE(read.ok()) << c.name;
    EXPECT_EQ(read.error(), Error::kAuthentication) << c.name;
  }
}

TEST(Noise, RefusesOtherProtocolsAndKeyLengthsAndOutOfTurnCalls) {
  const Bytes key(32, 1);
  // The name without psk0 is a valid Noise name elsewhere, but this handshake accepts a single
  // protocol.
  auto other = Handshake::start("Noise_NN_25519_ChaChaPoly_SHA256", Role::kInitiator, {}, key);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error(), Error::kProtocolName);
  auto short_key = Handshake::start(kProtocolName, Role::kInitiator, {}, Bytes(31, 1));
  ASSERT_FALSE(short_key.ok());
  EXPECT_EQ(short_key.error(), Error::kKeyLength);

  auto responder = Handshake::start(kProtocolName, Role::kResponder, {}, key);
  ASSERT_TRUE(responder.ok());
  // The responder has to read before it may write, and no transport exists until both messages
  // have passed.
  EXPECT_FALSE(responder->write_message({}).ok());
  EXPECT_FALSE(responder->into_transport().ok());
}

TEST(Noise, TransportRefusesReplayAndReorder) {
  const Bytes key(32, 3);
  auto initiator = Handshake::start(kProtocolName, Role::kInitiator, {}, key);
  auto responder = Handshake::start(kProtocolName, Role::kResponder, {}, key);
  ASSERT_TRUE(responder->read_message(*initiator->write_message({})).ok());
  ASSERT_TRUE(initiator->read_message(*responder->write_message({})).ok());
  auto ti = initiator->into_transport();
  auto tr = responder->into_transport();
  const Bytes hello = {1, 'x'};
  auto first = ti->encrypt(hello);
  auto second = ti->encrypt(hello);
  ASSERT_TRUE(first.ok() && second.ok());
  // Equal plaintexts give different ciphertexts, because the counter has moved on between the two
  // calls.
  EXPECT_NE(*first, *second);
  // Out of order: the second message cannot be opened first.
  EXPECT_FALSE(tr->decrypt(*second).ok());
  // The refused message must not advance the receiving counter, or the first message could no
  // longer be opened here.
  ASSERT_TRUE(tr->decrypt(*first).ok());
  // Replayed: the first message again.
  EXPECT_FALSE(tr->decrypt(*first).ok());
  // The refused replay did not use up the counter either: it still stands at the second message.
  EXPECT_TRUE(tr->decrypt(*second).ok());
}

}  // namespace
}  // namespace veltra_network::noise
