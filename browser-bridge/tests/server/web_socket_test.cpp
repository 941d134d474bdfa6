#include <gtest/gtest.h>

#include <string>

#include <veltra_browser_bridge/grants.hpp>
#include <veltra_browser_bridge/server/frames.hpp>
#include <veltra_browser_bridge/testing/echo_server.hpp>
#include <veltra_browser_bridge/testing/test_pki.hpp>
#include <veltra_browser_bridge/testing/web_client.hpp>
#include <veltra_support/testing/matchers.hpp>

namespace veltra_browser_bridge::server {
namespace {

using testing::WebClient;

struct WebSocketTest : ::testing::Test {
  std::int64_t now_s = static_cast<std::int64_t>(grants::now());
  testing::TestPki pki = testing::TestPki::make(now_s - 86'400, now_s + 400 * 86'400);
  identity::Identity bridge = [this] {
    auto out = *identity::Identity::create("mix");
    EXPECT_OK(out.install_at(pki.bundle(out, "admin", "band-1", now_s - 3600, now_s + 90 * 86'400), now_s));
    return out;
  }();
  testing::EchoServer echo{bridge};

  testing::WebTarget target() const {
    return {echo.port(), pki.root_pem(), identity::host_name(bridge.id, "mix"), "https://example.test"};
  }
  std::unique_ptr<WebClient> connect() const {
    auto client = WebClient::connect(target());
    EXPECT_OK(client);
    return client.ok() ? std::move(*client) : nullptr;
  }
};

TEST_F(WebSocketTest, TextMessagesPassAndTheBridgeCertificateIsChecked) {
  auto client = connect();
  ASSERT_NE(client, nullptr);
  ASSERT_OK(client->send({{"type", "auth"}}));
  EXPECT_EQ(*client->read(), (nlohmann::json{{"type", "auth"}}));
  const std::string big(200'000, 'x');
  ASSERT_OK(client->send({{"pad", big}}));
  EXPECT_EQ(client->read()->at("pad"), big);
  // Fragments of one message arrive as one message.
  ASSERT_OK(client->send_raw(WebClient::client_frame(0x1, "{\"a\":", false) + WebClient::client_frame(0x0, "1}")));
  EXPECT_EQ(*client->read(), (nlohmann::json{{"a", 1}}));

  auto wrong_name = target();
  wrong_name.host_name = identity::host_name(bridge.id, "tavendro");
  EXPECT_FALSE(WebClient::connect(wrong_name).ok());
  auto other_root = target();
  other_root.root_pem = testing::TestPki::make(now_s - 86'400, now_s + 86'400).root_pem();
  EXPECT_FALSE(WebClient::connect(other_root).ok());
}

// Beast would answer pings and closes itself; the session must see them instead, and no
// answer of Beast's own reaches the browser.
TEST_F(WebSocketTest, ControlAndBinaryFramesReachTheSessionUnanswered) {
  const struct {
    const char* name;
    std::string wire;
    FrameKind kind;
  } cases[] = {
      {"binary", WebClient::client_frame(0x2, "{}"), FrameKind::kBinary},
      {"ping", WebClient::client_frame(0x9, "p"), FrameKind::kPing},
      {"pong", WebClient::client_frame(0xa, "p"), FrameKind::kPong},
      {"close", WebClient::client_frame(0x8, std::string("\x03\xe8", 2)), FrameKind::kClose},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    auto client = connect();
    ASSERT_NE(client, nullptr);
    ASSERT_OK(client->send_raw(item.wire));
    const auto answer = client->read();
    ASSERT_OK(answer);
    EXPECT_EQ(*answer, "kind:" + std::to_string(static_cast<int>(item.kind)));
    EXPECT_TRUE(client->closed());
    EXPECT_EQ(client->pongs(), 0);
  }
}

TEST_F(WebSocketTest, MessagesOverTheLimitBreakTheSocket) {
  // One byte over 7 MiB in one frame: refused from its header, before any payload.
  auto client = connect();
  ASSERT_NE(client, nullptr);
  std::string header = WebClient::client_frame(0x1, "");
  header[1] = static_cast<char>(0x80 | 127);
  std::string length(8, '\0');
  const std::uint64_t size = kMaxFrameBytes + 1;
  for (int i = 0; i < 8; ++i) length[i] = static_cast<char>((size >> (56 - 8 * i)) & 0xff);
  header.insert(2, length);
  ASSERT_OK(client->send_raw(header));
  EXPECT_TRUE(client->closed());
  // Exactly 7 MiB of message passes.
  auto fits = connect();
  ASSERT_NE(fits, nullptr);
  const std::string text = "\"" + std::string(kMaxFrameBytes - 2, 'a') + "\"";
  ASSERT_OK(fits->send_text(text));
  EXPECT_EQ(fits->read()->get<std::string>().size(), kMaxFrameBytes - 2);
  // Two fragments that together exceed the limit.
  auto split = connect();
  ASSERT_NE(split, nullptr);
  ASSERT_OK(split->send_raw(WebClient::client_frame(0x1, std::string(kMaxFrameBytes / 2 + 1, 'a'), false)));
  ASSERT_OK(split->send_raw(WebClient::client_frame(0x0, std::string(kMaxFrameBytes / 2 + 1, 'a'))));
  EXPECT_TRUE(split->closed());
}

}  // namespace
}  // namespace veltra_browser_bridge::server
