// Clients pinned to one peer: a host name mapped to a fixed loopback address, and a single trust
// anchor in place of the system's CAs.
#include <gtest/gtest.h>

#include <veltra_network/https.hpp>
#include <veltra_network/testing/online_doubles.hpp>

namespace veltra_network::https {
namespace {

using testing::FakeHttpsServer;
using testing::Reply;
using testing::SeenRequest;
using testing::TestCa;

constexpr std::uint32_t kLoopback = 0x7F000001;
// The .test domain is reserved and has no public DNS entry, so the connection depends on the fixed
// address.
constexpr const char* kPeer = "peer.band.test";

// The status of one GET, 0 without an answer, -1 when no client could be built.
long status_of(const ClientBuilder& builder, const std::string& url) {
  auto client = builder.build();
  if (!client) return -1;
  const auto answer = send_capped(*client, Request{"GET", url, {}, {}}, {64, "te groot"});
  // A refused body over 64 bytes, a failed handshake and a failed connection all become 0, so
  // tests back up a 0 with the server's request count or with a later 200.
  if (!answer || answer->outcome != Outcome::kComplete) return 0;
  return answer->status;
}

ClientBuilder pinned(const std::string& anchor, const std::string& host, std::uint16_t port) {
  ClientBuilder builder;
  // A mapping that cannot be used is not reported here; it shows when the client is built, as -1
  // from status_of.
  builder.https_only().timeout(std::chrono::milliseconds(5000)).trust_only(anchor).fixed_address(host, port, kLoopback);
  return builder;
}

std::string url(const std::string& host, std::uint16_t port) {
  return "https://" + host + ":" + std::to_string(port) + "/v1/revocations";
}

TEST(FixedAddress, ReachesTheNamedHostAtItsAddressAndVerifiesTheName) {
  const TestCa ca = TestCa::make(kPeer);
  FakeHttpsServer server(ca, [](const SeenRequest&) { return Reply{.body = "{}"}; });
  const std::uint16_t port = server.port();

  EXPECT_EQ(status_of(pinned(ca.ca_pem, kPeer, port), url(kPeer, port)), 200);
  ASSERT_EQ(server.request_count(), 1u);
  // The Host header keeps the name and port from the URL, not the address behind them.
  EXPECT_EQ(server.requests()[0].headers.at("host"), std::string(kPeer) + ":" + std::to_string(port));
  EXPECT_EQ(server.requests()[0].target, "/v1/revocations");
  // The host name's letter case does not matter, as in DNS.
  EXPECT_EQ(status_of(pinned(ca.ca_pem, "PEER.band.test", port), url(kPeer, port)), 200);

  // A certificate for another name is refused although the address is right.
  const TestCa other_name = TestCa::make("other.band.test");
  // This server's CA is the trusted one and its address is right, so the name is the only thing
  // left to refuse.
  FakeHttpsServer impostor(other_name, [](const SeenRequest&) { return Reply{.body = "{}"}; });
  EXPECT_EQ(status_of(pinned(other_name.ca_pem, kPeer, impostor.port()), url(kPeer, impostor.port())), 0);
  // The handshake fails first, so no request reaches the server.
  EXPECT_EQ(impostor.request_count(), 0u);
}

TEST(FixedAddress, SendsNothingToAnyOtherHostOrPort) {
  const TestCa ca = TestCa::make(kPeer);
  FakeHttpsServer server(ca, [](const SeenRequest&) { return Reply{.body = "{}"}; });
  const std::uint16_t port = server.port();
  // The server does listen on the first two targets' port, so only the client's own rule keeps
  // those requests away. The third case steps down from 65535, since adding one would wrap to port
  // 0; the fourth leaves the port out, which for https means 443.
  const struct {
    const char* name;
    std::string url;
  } cases[] = {
      {"the address itself", url("127.0.0.1", port)},
      {"another name", url("localhost", port)},
      {"another port", url(kPeer, static_cast<std::uint16_t>(port == 65535 ? 65534 : port + 1))},
      {"the default port", std::string("https://") + kPeer + "/v1/revocations"},
      {"not a URL", "peer band test"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(status_of(pinned(ca.ca_pem, kPeer, port), c.url), 0) << c.name;
  }
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(FixedAddress, ABuilderWithAnUnusableMappingBuildsNoClient) {
  const TestCa ca = TestCa::make(kPeer);
  // None of these is a plain host name: empty, with a colon, a bracketed address, with a space.
  // Expecting -1 and not 0 shows that the build itself fails, before any connection.
  for (const std::string host : {"", "a:b", "[::1]", "two words"}) {
    EXPECT_EQ(status_of(pinned(ca.ca_pem, host, 443), url(kPeer, 443)), -1) << host;
  }
  EXPECT_EQ(status_of(pinned(ca.ca_pem, kPeer, 0), url(kPeer, 443)), -1);
}

TEST(TrustOnly, TheGivenRootIsTheOnlyAnchor) {
  // Both CAs are made for the same name, so the root is the only difference between the two
  // attempts.
  const TestCa band = TestCa::make(kPeer);
  const TestCa stranger = TestCa::make(kPeer);
  FakeHttpsServer server(band, [](const SeenRequest&) { return Reply{.body = "{}"}; });
  const std::uint16_t port = server.port();
  EXPECT_EQ(status_of(pinned(stranger.ca_pem, kPeer, port), url(kPeer, port)), 0);
  EXPECT_EQ(status_of(pinned(band.ca_pem, kPeer, port), url(kPeer, port)), 200);
}

}  // namespace
}  // namespace veltra_network::https
