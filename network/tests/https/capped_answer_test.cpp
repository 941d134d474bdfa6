/*
 * Checks send_capped, which gathers an answer in memory up to a byte limit. The tests build a
 * client through client_for and send to a local server, or to a port where nothing listens. A body
 * over the limit comes back as an error with the caller's own text; other results are an answer
 * whose outcome tells complete, stopped after the head, and no answer apart.
 */
#include <gtest/gtest.h>

#include <veltra_network/https.hpp>
#include <veltra_network/tcp.hpp>
#include <veltra_network/testing/online_doubles.hpp>

namespace veltra_network::https {
namespace {

using testing::FakeHttpsServer;
using testing::Reply;
using testing::TestCa;

constexpr std::size_t kCap = 16;

Client client_for(const TestCa& ca) {
  ClientBuilder builder;
  builder.https_only().timeout(std::chrono::milliseconds(5000)).trust_test_ca(ca.ca_pem);
  auto client = builder.build();
  // EXPECT and not ASSERT, because GoogleTest's fatal assertions return without a value and so
  // need a void function.
  EXPECT_TRUE(client.ok());
  return std::move(client).value();
}

TEST(CappedAnswer, KeepsABodyUpToTheCapAndRefusesOneByteMoreHoweverItArrives) {
  const TestCa ca = TestCa::make();
  const std::string at_cap(kCap, 'a');
  const std::string past_cap(kCap + 1, 'b');
  // 16 bytes pass and 17 are refused under each framing. A length in the head allows refusal
  // before the body is read; a body ended by closing has none, so the limit must also hold while
  // bytes come in.
  const struct {
    const char* name;
    Reply reply;
    bool refused;
  } cases[] = {
      {"at the cap, with its length", Reply{.body = at_cap}, false},
      {"at the cap, ended by closing", Reply{.body = at_cap, .close_delimited = true}, false},
      {"at the cap, a byte at a time", Reply{.body = at_cap, .drip = true}, false},
      {"past the cap, announced in the head", Reply{.body = past_cap}, true},
      {"past the cap, ended by closing", Reply{.body = past_cap, .close_delimited = true}, true},
      {"past the cap, a byte at a time", Reply{.body = past_cap, .close_delimited = true, .drip = true}, true},
      {"an error status is capped too", Reply{.status = 500, .body = past_cap}, true},
  };
  for (const auto& c : cases) {
    FakeHttpsServer server(ca, [&](const testing::SeenRequest&) { return c.reply; });
    Client client = client_for(ca);
    const auto answer =
        send_capped(client, Request{"GET", server.origin() + "/doc", {}, {}}, {kCap, "Antwoord te groot voor de test"});
    if (c.refused) {
      ASSERT_FALSE(answer.ok()) << c.name;
      EXPECT_EQ(answer.error(), "Antwoord te groot voor de test") << c.name;
      // A refusal carries no answer, so the checks below do not apply to it.
      continue;
    }
    ASSERT_TRUE(answer.ok()) << c.name << ": " << answer.error();
    EXPECT_EQ(answer->outcome, Outcome::kComplete) << c.name;
    EXPECT_EQ(answer->status, 200) << c.name;
    EXPECT_EQ(answer->body, at_cap) << c.name;
  }
}

TEST(CappedAnswer, StatusesLeftUnreadStopAfterTheHeadWhateverTheirSize) {
  const TestCa ca = TestCa::make();
  FakeHttpsServer server(ca, [](const testing::SeenRequest& seen) {
    if (seen.target == "/missing") return Reply{.status = 404, .body = std::string(kCap * 4, 'x')};
    return Reply{.status = 201, .body = R"({"ok":true})"};
  });
  Client client = client_for(ca);
  // The predicate decides from the status whether the body is read at all. For a 404 it says no,
  // so that body of 64 bytes is not refused although it is four times the limit.
  const CappedRead read{kCap, "te groot", [](long status) { return status != 404; }};

  const auto missing = send_capped(client, Request{"GET", server.origin() + "/missing", {}, {}}, read);
  ASSERT_TRUE(missing.ok()) << missing.error();
  EXPECT_EQ(missing->outcome, Outcome::kStopped);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "");

  // The same client must still work after a stopped transfer. This body of 11 bytes fits the limit
  // and is read in full.
  const auto posted = send_capped(client, Request{"POST", server.origin() + "/doc", {}, "{}"}, read);
  ASSERT_TRUE(posted.ok()) << posted.error();
  EXPECT_EQ(posted->outcome, Outcome::kComplete);
  EXPECT_EQ(posted->status, 201);
  EXPECT_EQ(posted->body, R"({"ok":true})");
  EXPECT_EQ(server.requests().back().method, "POST");
  EXPECT_EQ(server.requests().back().body, "{}");
}

TEST(CappedAnswer, NoServerIsNoAnswerNotARefusal) {
  const TestCa ca = TestCa::make();
  // A port that was just bound and released: nothing listens there.
  std::uint16_t port = 0;
  {
    auto bound = TcpListener::bind_loopback(0);
    ASSERT_TRUE(bound.ok());
    port = bound->local_port().value_or(0);
  }
  Client client = client_for(ca);
  const auto answer =
      send_capped(client, Request{"GET", "https://127.0.0.1:" + std::to_string(port) + "/doc", {}, {}}, {kCap, "te groot"});
  // An unreachable server is a normal result with status 0; the error side would wrongly suggest a
  // body over the limit.
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer->outcome, Outcome::kNoAnswer);
  EXPECT_EQ(answer->status, 0);
}

}  // namespace
}  // namespace veltra_network::https
