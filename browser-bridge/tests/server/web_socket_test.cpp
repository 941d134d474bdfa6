/*
 * Tests the server's web socket over real loopback connections. Most tests share a fixture that
 * issues a certificate for a bridge, runs an echo server with it and connects a client that checks
 * that certificate; they send whole messages or hand-built frames and look at what comes back. The
 * last test leaves the echo server out: it accepts a plain TCP connection, upgrades it through
 * accept_web_socket and drives the socket from its own executor, so that it can reset the
 * connection at a chosen moment.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <veltra_browser_bridge/grants.hpp>
#include <veltra_browser_bridge/server/frames.hpp>
#include <veltra_browser_bridge/testing/echo_server.hpp>
#include <veltra_browser_bridge/testing/test_pki.hpp>
#include <veltra_browser_bridge/testing/web_client.hpp>
#include <veltra_support/testing/matchers.hpp>

#include "server/async_runtime.hpp"
#include "server/web_socket.hpp"

namespace veltra_browser_bridge::server {
namespace {

using testing::WebClient;

// The order of the members matters, because they are initialised from top to bottom: pki needs
// now_s, bridge needs both, and echo needs a bridge that already has its certificate.
struct WebSocketTest : ::testing::Test {
  std::int64_t now_s = static_cast<std::int64_t>(grants::now());
  testing::TestPki pki = testing::TestPki::make(now_s - 86'400, now_s + 400 * 86'400);
  // The bundle runs from an hour ago to 90 days ahead, inside the root's span of one day ago to
  // 400 days ahead. Keep it inside when changing either one.
  identity::Identity bridge = [this] {
    auto out = *identity::Identity::create("mix");
    EXPECT_OK(out.install_at(pki.bundle(out, "admin", "band-1", now_s - 3600, now_s + 90 * 86'400), now_s));
    return out;
  }();
  testing::EchoServer echo{bridge};

  // Returns a fresh, valid target each time, so a test can spoil one field and know that this
  // field caused the refusal.
  testing::WebTarget target() const {
    return {echo.port(), pki.root_pem(), identity::host_name(bridge.id, "mix"), "https://example.test"};
  }
  // Returns null after a failed connection, so callers check for that before they use the client.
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
  // A TLS record carries at most 16 KiB, so this message is spread over at least 13 records and
  // must be put together again.
  const std::string big(200'000, 'x');
  ASSERT_OK(client->send({{"pad", big}}));
  EXPECT_EQ(client->read()->at("pad"), big);
  // Fragments of one message arrive as one message.
  ASSERT_OK(client->send_raw(WebClient::client_frame(0x1, "{\"a\":", false) + WebClient::client_frame(0x0, "1}")));
  EXPECT_EQ(*client->read(), (nlohmann::json{{"a", 1}}));

  auto wrong_name = target();
  // Same bridge id and trusted root, only the service part of the name differs, so the refusal
  // comes from the name check alone.
  wrong_name.host_name = identity::host_name(bridge.id, "tavendro");
  EXPECT_FALSE(WebClient::connect(wrong_name).ok());
  auto other_root = target();
  // A root made separately has another key, so the bridge's chain does not lead to it although the
  // name is right.
  other_root.root_pem = testing::TestPki::make(now_s - 86'400, now_s + 86'400).root_pem();
  EXPECT_FALSE(WebClient::connect(other_root).ok());
}

// Beast would answer pings and closes itself; the session must see them instead, and no
// answer of Beast's own reaches the browser.
TEST_F(WebSocketTest, ControlAndBinaryFramesReachTheSessionUnanswered) {
  // The first argument of client_frame is the opcode. The close payload is a status code in
  // network order: 0x03e8 is 1000, a normal closure.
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
    // Each case needs its own connection, since the server ends it after its answer.
    auto client = connect();
    ASSERT_NE(client, nullptr);
    ASSERT_OK(client->send_raw(item.wire));
    const auto answer = client->read();
    ASSERT_OK(answer);
    // The echo server reports the kind of frame it was handed, which proves that the frame got
    // through to the session and was not swallowed on the way.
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
  // Keeps the mask bit and sets the length field to 127, which announces a 64-bit length in the
  // next eight bytes. These go in at offset 2, ahead of the masking key.
  header[1] = static_cast<char>(0x80 | 127);
  std::string length(8, '\0');
  const std::uint64_t size = kMaxFrameBytes + 1;
  // Network order, highest byte first: 7 MiB + 1 is 7340033 or 0x700001, so the bytes are 00 00 00
  // 00 00 70 00 01.
  for (int i = 0; i < 8; ++i) length[i] = static_cast<char>((size >> (56 - 8 * i)) & 0xff);
  header.insert(2, length);
  ASSERT_OK(client->send_raw(header));
  // No payload was sent, so the announced length alone must have ended the connection.
  EXPECT_TRUE(client->closed());
  // Exactly 7 MiB of message passes.
  auto fits = connect();
  ASSERT_NE(fits, nullptr);
  // The two quotes count towards the limit, hence the 2 subtracted: 7340030 letters plus the
  // quotes make exactly 7340032 bytes. They also make the text valid JSON for the client's read.
  const std::string text = "\"" + std::string(kMaxFrameBytes - 2, 'a') + "\"";
  ASSERT_OK(fits->send_text(text));
  EXPECT_EQ(fits->read()->get<std::string>().size(), kMaxFrameBytes - 2);
  // Two fragments that together exceed the limit.
  auto split = connect();
  ASSERT_NE(split, nullptr);
  // Each fragment is 3670017 bytes and passes on its own; together they are 7340034, two over.
  // This only breaks if the limit is applied to the sum.
  ASSERT_OK(split->send_raw(WebClient::client_frame(0x1, std::string(kMaxFrameBytes / 2 + 1, 'a'), false)));
  ASSERT_OK(split->send_raw(WebClient::client_frame(0x0, std::string(kMaxFrameBytes / 2 + 1, 'a'))));
  EXPECT_TRUE(split->closed());
}

// A browser that resets its connection while the session is busy: the session's next write
// breaks and the socket starts draining; the session's read after that must end it, not run
// beside the drain (two reads on one stream abort the program).
TEST(PlainWebSocket, AReadAfterAWriteBrokeEndsTheSocket) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  AsyncRuntime runtime{1, 1};
  // Port 0 lets the system pick a free port, which is read back from the acceptor below.
  asio::ip::tcp::acceptor acceptor(runtime.context(), {asio::ip::make_address("127.0.0.1"), 0});
  std::promise<std::shared_ptr<WebSocket>> upgraded;
  // The request is captured by the handlers, so it lives until the read has finished; the buffer
  // is kept alive by this function's own pointer.
  auto buffer = std::make_shared<beast::flat_buffer>();
  auto request = std::make_shared<HttpRequest>();
  acceptor.async_accept(asio::make_strand(runtime.context()), [&, buffer, request](beast::error_code, asio::ip::tcp::socket socket) {
    auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
    beast::http::async_read(*stream, *buffer, *request, [&, stream, request](beast::error_code, std::size_t) {
      accept_web_socket(std::move(*stream), std::move(*request), [&](std::shared_ptr<WebSocket> socket) { upgraded.set_value(socket); });
    });
  });

  // A bare system socket instead of WebClient, because the test needs control over how the
  // connection is closed.
  const int browser = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(acceptor.local_endpoint().port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(browser, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  const std::string upgrade =
      "GET /local/ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  ASSERT_EQ(::send(browser, upgrade.data(), upgrade.size(), 0), static_cast<ssize_t>(upgrade.size()));
  // Blocks until the server side has upgraded the connection; from here on the test holds the
  // session's end of it.
  const auto socket = upgraded.get_future().get();
  ASSERT_NE(socket, nullptr);
  std::string answer;
  char part[512];
  // The answer may arrive in pieces. Searching the collected text also finds a blank line that was
  // split over two reads.
  while (answer.find("\r\n\r\n") == std::string::npos) {
    const ssize_t got = ::recv(browser, part, sizeof part, 0);
    ASSERT_GT(got, 0);
    answer.append(part, static_cast<std::size_t>(got));
  }
  ASSERT_TRUE(answer.starts_with("HTTP/1.1 101")) << answer;
  // Linger switched on with a time of zero makes close send a reset instead of an orderly end of
  // stream.
  const linger reset{1, 0};
  ::setsockopt(browser, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(browser);

  // Frames go out until one fails on the reset connection; right after that, the session reads.
  std::promise<std::string> read_end;
  // Sends one after the other, each started from the callback of the one before. Early sends can
  // still succeed before the reset is noticed, so up to 201 are tried, with left going from 200 to
  // 0; the first failure stops the chain.
  std::function<void(int)> write = [&](int left) {
    socket->send("\"antwoord\"", [&, left](veltra_support::Status sent) {
      if (sent.ok() && left > 0) return write(left - 1);
      // Posted, so the read begins in its own turn on the executor, after the callback of the
      // failed send has returned.
      asio::post(socket->executor(), [&] {
        socket->read([&](veltra_support::Result<Frame> frame) { read_end.set_value(frame.ok() ? "frame" : frame.error()); });
      });
    });
  };
  // The first send is posted too, so the socket is used from its own executor and not from the
  // test's thread.
  asio::post(socket->executor(), [&] { write(200); });
  // Waiting here also keeps write and read_end alive for the callbacks that hold them by
  // reference. A read that still delivered a frame would give the text frame and fail.
  EXPECT_EQ(read_end.get_future().get(), kSocketClosedText);
}

}  // namespace
}  // namespace veltra_browser_bridge::server
