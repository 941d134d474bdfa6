// The band link's canonical text, seal and wire, exercised against `serve_as` on 127.0.0.1 with
// hand-made frames where a well-behaved member app would never send them.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <korvala_core/peer/digest.hpp>
#include <korvala_core/peer/exchange.hpp>
#include <korvala_core/peer/wire.hpp>
#include <veltra_network/tcp.hpp>
#include <veltra_support/clock.hpp>
#include <veltra_support/random.hpp>
#include <veltra_support/testing/matchers.hpp>

namespace {

using nlohmann::json;
namespace peer = korvala_core::peer;

// The expected tag in CanonicalTextDigestAndTag and the forged tag in OpenRefusesDamagedSeals
// belong to this exact text; changing a character means computing both anew.
const std::string kCode = "0123456789abcdef0123456789abcdef";
const std::string kOther = "fedcba9876543210fedcba9876543210";
constexpr std::uint32_t kLoopback = 0x7F000001u;

// Both sides must derive the same bytes from equal JSON, or their tags differ. The test pins the
// digest, the payload text and the tag to fixed values, so a change in the canonical form shows up
// here.
TEST(PeerSeal, CanonicalTextDigestAndTag) {
  EXPECT_EQ(peer::digest(json::object()), "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
  const std::vector<int> expected_mac = {40,  239, 248, 179, 91,  148, 206, 70,  183, 69,  95,
                                         48,  183, 212, 117, 101, 199, 122, 162, 232, 24,  88,
                                         88,  111, 207, 252, 167, 234, 119, 88,  203, 9};
  // The same object built in two ways: b inserted before a with é as raw UTF-8 bytes, and parsed
  // from text with escapes. Both must give one payload and one tag.
  json b_first = json::object();
  b_first["b"] = 1;
  b_first["a"] = "/\xc3\xa9\x01";
  const json a_first = json::parse(R"({"a": "/\u00e9\u0001", "b": 1})");
  for (const json& value : {b_first, a_first}) {
    auto sealed = peer::seal(kCode, value);
    ASSERT_OK(sealed);
    EXPECT_EQ((*sealed)["payload"], "{\"a\":\"/\xc3\xa9\\u0001\",\"b\":1}");
    EXPECT_EQ((*sealed)["mac"].get<std::vector<int>>(), expected_mac);
    auto opened = peer::open(kCode, *sealed);
    ASSERT_OK(opened);
    EXPECT_EQ(*opened, a_first);
  }
  auto text = peer::canonical_text(json{{"t", "\b\t\n\f\r\x1f\"\\"}, {"n", 0.1}, {"i", -3}});
  ASSERT_OK(text);
  EXPECT_EQ(*text, R"({"i":-3,"n":0.1,"t":"\b\t\n\f\r\u001f\"\\"})");
}

TEST(PeerSeal, OpenRefusesDamagedSeals) {
  auto sealed = *peer::seal(kCode, json{{"x", 1}});
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    const char* error;
  };
  // There are two kinds of refusal: an element that is no integer from 0 to 255 makes the message
  // invalid, while a well-formed tag that does not match, even one of 31 elements, counts as a
  // wrong code or sender. The % 256 keeps the changed byte in range (255 becomes 0), so that case
  // stays of the second kind.
  const std::vector<Case> cases = {
      {"31 elements", [](json& s) { s["mac"].erase(s["mac"].size() - 1); }, "Bandcode of afzender klopt niet"},
      {"one byte changed", [](json& s) { s["mac"][5] = (s["mac"][5].get<int>() + 1) % 256; },
       "Bandcode of afzender klopt niet"},
      {"element 256", [](json& s) { s["mac"][0] = 256; }, "Bandbericht ongeldig"},
      {"element -1", [](json& s) { s["mac"][0] = -1; }, "Bandbericht ongeldig"},
      {"element 1.0", [](json& s) { s["mac"][0] = 1.0; }, "Bandbericht ongeldig"},
      {"no payload, no mac", [](json& s) { s = json::object(); }, "Bandbericht ontbreekt"},
      {"changed payload", [](json& s) { s["payload"] = R"({"x":2})"; }, "Bandcode of afzender klopt niet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json copy = sealed;
    c.change(copy);
    EXPECT_FAILS_WITH(peer::open(kCode, copy), c.error);
  }
  EXPECT_FAILS_WITH(peer::open(kOther, sealed), "Bandcode of afzender klopt niet");
  // A tag that matches over a payload that is not JSON.
  const json forged{{"mac", json::parse("[235,197,138,6,179,135,159,110,5,52,59,161,245,241,192,20,63,55,117,235,28,149,161,104,92,101,142,80,83,135,55,227]")}, {"payload", "{nope"}};
  // The error speaks of the message instead of the code, which shows that the tag was accepted and
  // that parsing the payload failed.
  EXPECT_FAILS_WITH(peer::open(kCode, forged), "Bandbericht ongeldig");
}

TEST(PeerSeal, DisplayProtocolMustBeTheInteger5) {
  EXPECT_OK(peer::require_display_protocol(json{{"display_protocol", 5}}));
  // nlohmann::json treats 5.0 and 5 as equal, so a plain comparison would let 5.0 pass; the check
  // has to look at the number's type as well. A missing key and a value that is no object are
  // refused with the same error.
  for (const json& bad : {json{{"display_protocol", 5.0}}, json{{"display_protocol", "5"}},
                          json{{"display_protocol", 4}}, json{{"display_protocol", -5}}, json::object(), json(5)}) {
    EXPECT_FAILS_WITH(peer::require_display_protocol(bad), "Werk alle Korvala-apps bij voor de actuele nummerweergave");
  }
}

// A leading side on 127.0.0.1 serving one connection with `serve_as` on its own thread.
class Serving {
 public:
  // The listener is bound before the thread starts and port() is valid as soon as the constructor
  // returns, so a test can connect without waiting. Without a handler of its own the server
  // returns the request under the key echo.
  explicit Serving(std::map<std::string, std::string> codes, std::optional<std::string> coordinator = std::nullopt,
                   peer::Handler handler = [](json request) -> veltra_support::Result<json> {
                     return json{{"echo", std::move(request)}};
                   }) {
    auto listener = veltra_network::TcpListener::bind_loopback(0);
    EXPECT_TRUE(listener.ok());
    listener_ = std::move(*listener);
    port_ = *listener_.local_port();
    result_ = std::async(std::launch::async, [this, codes = std::move(codes), coordinator, handler]() -> std::string {
      auto accepted = listener_.accept(std::chrono::milliseconds(10000));
      if (!accepted || !*accepted) return "no connection";
      auto served = peer::serve_as(**accepted, codes, coordinator, handler);
      return served ? "ok" : served.error();
    });
  }
  std::uint16_t port() const { return port_; }
  // Waits for the connection to be served, then gives ok or the error text of serve_as. Call it
  // once: the future is empty after get.
  std::string result() { return result_.get(); }

 private:
  veltra_network::TcpListener listener_;
  std::uint16_t port_ = 0;
  // Declared last and so destroyed first: the destructor of a std::async future waits for its
  // task, and listener_ must still exist then. Tests that do not call result() rely on this.
  std::future<std::string> result_;
};

// The server's hello is still unread on the returned stream; a test has to receive it before it
// can expect a reply.
peer::Stream raw_connection(std::uint16_t port) {
  auto stream = peer::connect(kLoopback, port);
  EXPECT_TRUE(stream.ok());
  EXPECT_TRUE(peer::timeouts(*stream).ok());
  return std::move(*stream);
}

// ASSERT_EQ needs a void function, and on failure it returns from this helper, not from the test
// that called it.
void write_raw(peer::Stream& stream, const std::string& bytes) {
  ASSERT_EQ(stream.write_all(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), stream.write_deadline()),
            veltra_network::IoStatus::kOk);
}

// Most significant byte first: 2097152 is 0x00200000 and gives the bytes 00 20 00 00.
std::string length_bytes(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

TEST(PeerWire, FrameLengthLimits) {
  for (const std::uint32_t length : {0u, 2097153u}) {
    Serving server({{"Velko", kCode}});
    auto stream = raw_connection(server.port());
    ASSERT_OK(peer::receive(stream));  // the hello
    write_raw(stream, length_bytes(length));
    EXPECT_EQ(server.result(), "Bandbericht te groot of leeg");
  }
  // A body of exactly 2,097,152 bytes is read (and, being no request, refused after reading).
  Serving server({{"Velko", kCode}});
  auto stream = raw_connection(server.port());
  ASSERT_OK(peer::receive(stream));
  // Two quotes plus 2097150 letters make 2097152 bytes. The body is a JSON string with no member
  // to look up, hence the error about a missing band member.
  const std::string body = "\"" + std::string(2097150, 'a') + "\"";
  write_raw(stream, length_bytes(2097152) + body);
  EXPECT_EQ(server.result(), "Bandlid ontbreekt");
  EXPECT_FAILS_WITH(peer::receive(stream), "Bandverbinding onderbroken");
}

// A request of exactly 2,097,152 bytes is read as a message: its seal and nonce pass and the
// handler answers with the sealed data it got. The frame is the canonical text a sender writes,
// brought to the exact size by an unsealed member that the reader ignores. The server waits at
// most 750 ms for the whole frame after its hello, so the frame is laid out before the hello and
// only its small sealed end is added once the nonce is known.
TEST(PeerWire, LargestRequestIsServed) {
  constexpr std::size_t kSealedPad = 1000;
  Serving server({{"Velko", kCode}}, std::nullopt, [](json request) -> veltra_support::Result<json> {
    // Answering with the pad's size shows which pad arrived: 1000 is the sealed one, and the much
    // longer outer pad would give another number.
    return json{{"pad", request["pad"].get_ref<const std::string&>().size()}};
  });
  auto stream = raw_connection(server.port());
  // This side waits as long as the server needs to check 2 MiB, however busy the machine.
  ASSERT_TRUE(stream.set_timeouts(std::chrono::seconds(60), std::chrono::seconds(60)));
  // The keys go in as member, pad and later signed, which is their sorted order; another order
  // would break the comparison with canonical_text at the end.
  std::string frame = length_bytes(2097152) + R"({"member":"Velko","pad":")";
  frame.reserve(4 + peer::kMaxFrameBytes);
  // The filler reaches the full 4 + 2097152 bytes now, so after the hello there is just a cut and
  // a short append left to do.
  frame.append(4 + peer::kMaxFrameBytes - frame.size(), 'b');
  auto hello = peer::receive(stream);
  ASSERT_OK(hello);
  auto sealed = peer::seal(
      kCode, json{{"data", {{"member", "Velko"}, {"pad", std::string(kSealedPad, 'a')}}}, {"nonce", (*hello)["nonce"]}});
  ASSERT_OK(sealed);
  auto signed_text = peer::canonical_text(*sealed);
  ASSERT_OK(signed_text);
  const std::string tail = R"(","signed":)" + *signed_text + "}";
  // Cuts off as many filler letters as the tail is long, so the frame ends at exactly the size its
  // length bytes already announced.
  frame.resize(4 + peer::kMaxFrameBytes - tail.size());
  frame += tail;
  ASSERT_EQ(frame.size(), 4u + 2097152u);
  write_raw(stream, frame);
  auto answer = peer::receive(stream);
  ASSERT_OK(answer);
  auto reply = peer::open(kCode, *answer);
  ASSERT_OK(reply);
  EXPECT_EQ((*reply)["nonce"], (*hello)["nonce"]);
  EXPECT_EQ((*reply)["data"], json({{"pad", kSealedPad}}));
  EXPECT_EQ(server.result(), "ok");
  // The frame was the sender's own canonical text of that message.
  const std::string_view body = std::string_view(frame).substr(4);
  const auto message = peer::parse_strict(body);
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(*peer::canonical_text(*message), body);
  EXPECT_EQ((*message)["signed"], *sealed);
}

TEST(PeerWire, SendLimitAndBodyForms) {
  auto listener = veltra_network::TcpListener::bind_loopback(0);
  ASSERT_OK(listener);
  auto client = raw_connection(*listener->local_port());
  auto accepted = listener->accept(std::chrono::milliseconds(5000));
  ASSERT_TRUE(accepted.ok() && accepted->has_value());
  auto& server = **accepted;
  ASSERT_OK(peer::timeouts(server));

  // The largest body goes out as one frame. The client takes it raw with a generous deadline:
  // only the sender is held to the frame's time limit here, not a sanitized parse under load.
  std::thread big([&] { EXPECT_OK(peer::send(server, json(std::string(2097150, 'b')))); });
  // The send runs on its own thread because 2 MiB can exceed what the socket buffers hold; it
  // could then not finish until this side reads.
  std::string frame(4 + 2097152, '\0');
  const auto status = client.read_exact(reinterpret_cast<std::uint8_t*>(frame.data()), frame.size(),
                                        veltra_support::system_clock()->steady_now() + std::chrono::seconds(60));
  // Joined before the ASSERT, which returns on failure: destroying a thread that is still joinable
  // ends the whole program.
  big.join();
  ASSERT_EQ(status, veltra_network::IoStatus::kOk);
  EXPECT_EQ(frame.substr(0, 4), length_bytes(2097152));
  EXPECT_EQ(frame.substr(4), "\"" + std::string(2097150, 'b') + "\"");
  // 2097151 letters and two quotes are 2097153 bytes, one over the limit.
  EXPECT_FAILS_WITH(peer::send(server, json(std::string(2097151, 'b'))), "Bandgegevens te groot");

  // Seven bytes of JSON, a space and a newline: whitespace after the value is accepted, but a
  // second value, as in the next frame, is not.
  write_raw(client, length_bytes(9) + "{\"a\":1} \n");
  EXPECT_EQ(*peer::receive(server), json({{"a", 1}}));
  write_raw(client, length_bytes(6) + "{} {} ");
  EXPECT_FAILS_WITH(peer::receive(server), "Bandbericht ongeldig");
  write_raw(client, length_bytes(4) + "\"\xff\xfe\"");
  EXPECT_FAILS_WITH(peer::receive(server), "Bandbericht ongeldig");
  write_raw(client, length_bytes(10));
  client.close();
  EXPECT_FAILS_WITH(peer::receive(server), "Bandverbinding onderbroken");
}

// A peer that stops in the middle of a frame, in its length bytes or in its body, ends the read
// at the stream's read deadline while the peer still holds the connection open. A read that
// waited for the peer instead is only ended by the test closing the peer after 10 s.
TEST(PeerWire, StalledFrameEndsAtTheReadDeadline) {
  auto listener = veltra_network::TcpListener::bind_loopback(0);
  ASSERT_OK(listener);
  for (const std::string& sent : {std::string("\0\0"), length_bytes(10) + "{\"a\""}) {
    SCOPED_TRACE(sent.size());
    auto client = raw_connection(*listener->local_port());
    auto accepted = listener->accept(std::chrono::milliseconds(5000));
    ASSERT_TRUE(accepted.ok() && accepted->has_value());
    auto& server = **accepted;
    ASSERT_OK(peer::timeouts(server));
    // Replaces the limits set above. 50 ms is far below the 10 s wait further down, so a read
    // ended by its own deadline is ready long before then.
    ASSERT_TRUE(server.set_timeouts(std::chrono::milliseconds(50), std::chrono::milliseconds(50)));
    write_raw(client, sent);
    auto received = std::async(std::launch::async, [&server] { return peer::receive(server); });
    if (received.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      client.close();
      ADD_FAILURE() << "the read waited for the peer past its deadline";
    }
    EXPECT_FAILS_WITH(received.get(), "Bandverbinding onderbroken");
  }
}

// Refusals travel in two ways. A wrong code or an unknown member closes the connection: the caller
// sees it interrupted and the reason stays in the server's result. A handler's own error is a
// normal reply: the caller gets its text and the server ends with ok.
TEST(PeerWire, ExchangeAndItsRefusals) {
  {
    Serving server({{"Velko", kCode}}, "67e55044-10b1-426f-9247-bb680e5fe0c8");
    auto data = peer::exchange(kLoopback, server.port(), kCode, json{{"member", "Velko"}, {"x", 1}});
    ASSERT_OK(data);
    EXPECT_EQ(*data, json({{"echo", {{"member", "Velko"}, {"x", 1}}}}));
    EXPECT_EQ(server.result(), "ok");
  }
  {
    // The same digits in upper case are another key.
    std::string upper = kCode;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    Serving server({{"Velko", kCode}});
    EXPECT_FAILS_WITH(peer::exchange(kLoopback, server.port(), upper, json{{"member", "Velko"}}),
                      "Bandverbinding onderbroken");
    EXPECT_EQ(server.result(), "Bandcode of afzender klopt niet");
  }
  {
    Serving server({{"Velko", kCode}});
    EXPECT_FAILS_WITH(peer::exchange(kLoopback, server.port(), kCode, json{{"member", "Zeft"}}),
                      "Bandverbinding onderbroken");
    EXPECT_EQ(server.result(), "Onbekend bandlid");
  }
  {
    Serving server({{"Velko", kCode}}, std::nullopt,
                   [](json) -> veltra_support::Result<json> { return veltra_support::fail("Onbekend bandlid"); });
    EXPECT_FAILS_WITH(peer::exchange(kLoopback, server.port(), kCode, json{{"member", "Velko"}}), "Onbekend bandlid");
    EXPECT_EQ(server.result(), "ok");
  }
}

TEST(PeerWire, SealedForAnotherMemberIsAnotherSession) {
  Serving server({{"Vrosk", kCode}, {"Zeft", kOther}});
  auto stream = raw_connection(server.port());
  auto hello = peer::receive(stream);
  ASSERT_OK(hello);
  // The seal is valid for Vrosk's code, but the data inside names Zeft while the outer message
  // says Vrosk. The two names must agree, because the code was looked up by the outer one.
  auto sealed = peer::seal(kCode, json{{"data", {{"member", "Zeft"}}}, {"nonce", (*hello)["nonce"]}});
  ASSERT_OK(sealed);
  ASSERT_OK(peer::send(stream, json{{"member", "Vrosk"}, {"signed", *sealed}}));
  EXPECT_FAILS_WITH(peer::receive(stream), "Bandverbinding onderbroken");
  EXPECT_EQ(server.result(), "Bandbericht hoort bij een andere sessie");

  // A request replayed with another connection's nonce is refused the same way.
  Serving again({{"Vrosk", kCode}});
  auto second = raw_connection(again.port());
  ASSERT_OK(peer::receive(second));
  // Here code and names agree; the nonce comes from the first connection, so it alone causes the
  // refusal.
  ASSERT_OK(peer::send(second, json{{"member", "Vrosk"},
                                    {"signed", *peer::seal(kCode, json{{"data", {{"member", "Vrosk"}}},
                                                                       {"nonce", (*hello)["nonce"]}})}}));
  EXPECT_EQ(again.result(), "Bandbericht hoort bij een andere sessie");
}

TEST(PeerWire, ProbeChecksTheCoordinator) {
  const std::string leader = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  const auto probe_handler = [](json) -> veltra_support::Result<json> { return json{{"display_protocol", 5}}; };
  {
    Serving server({{"Velko", kCode}}, leader, probe_handler);
    EXPECT_OK(peer::authenticate(kLoopback, server.port(), kCode, "Velko", "scene", leader));
  }
  {
    Serving server({{"Velko", kCode}}, leader,
                   [](json) -> veltra_support::Result<json> { return veltra_support::fail("Fout"); });
    // The expected identity ends in 9 instead of 8. The handler would fail with Fout, so this
    // error shows that a wrong identity takes precedence over the handler's answer.
    EXPECT_FAILS_WITH(peer::authenticate(kLoopback, server.port(), kCode, "Velko", "scene",
                                         "67e55044-10b1-426f-9247-bb680e5fe0c9"),
                      "Andere beheeridentiteit");
  }
  {
    Serving server({{"Velko", kCode}}, leader,
                   [](json) -> veltra_support::Result<json> { return json{{"display_protocol", 4}}; });
    EXPECT_FAILS_WITH(peer::authenticate(kLoopback, server.port(), kCode, "Velko", "scene", leader),
                      "Werk alle Korvala-apps bij voor de actuele nummerweergave");
  }
  {
    Serving server({{"Velko", kCode}}, leader);
    // manager_running takes no code and so cannot seal a request: it judges by the hello and
    // leaves, which the server records as an interrupted connection.
    EXPECT_TRUE(peer::manager_running(kLoopback, server.port(), leader));
    EXPECT_EQ(server.result(), "Bandverbinding onderbroken");
  }
  {
    Serving server({{"Velko", kCode}}, leader);
    EXPECT_FALSE(peer::manager_running(kLoopback, server.port(), "67e55044-10b1-426f-9247-bb680e5fe0c9"));
  }
}

// A hello whose nonce is one character short, and a reply whose coordinator differs from the hello's.
TEST(PeerWire, MemberSideChecksHelloAndReply) {
  auto listener = veltra_network::TcpListener::bind_loopback(0);
  ASSERT_OK(listener);
  const auto port = *listener->local_port();
  // Serves a single connection with a script. Each future is collected before the next call, since
  // two tasks accepting on the one listener could take each other's connection.
  const auto serve_once = [&](std::function<void(peer::Stream&)> script) {
    return std::async(std::launch::async, [&, script] {
      auto accepted = listener->accept(std::chrono::milliseconds(10000));
      if (!accepted.ok() || !accepted->has_value()) return;
      auto& stream = **accepted;
      (void)peer::timeouts(stream);
      script(stream);
    });
  };
  auto short_nonce = serve_once([](peer::Stream& s) {
    (void)peer::send(s, json{{"coordinator", nullptr}, {"nonce", std::string(35, 'a')}});
  });
  EXPECT_FAILS_WITH(peer::authenticated_reply(kLoopback, port, kCode, json{{"member", "Velko"}}),
                    "Bandantwoord ongeldig");
  short_nonce.get();

  const std::string nonce = veltra_support::uuid_v4();
  // The nonce matches, so the differing identity, a text in the hello and null in the sealed
  // reply, is what gets refused.
  auto other_coordinator = serve_once([&](peer::Stream& s) {
    (void)peer::send(s, json{{"coordinator", "67e55044-10b1-426f-9247-bb680e5fe0c8"}, {"nonce", nonce}});
    (void)peer::receive(s);
    (void)peer::send(s, *peer::seal(kCode, json{{"coordinator", nullptr}, {"nonce", nonce}, {"data", 1}}));
  });
  EXPECT_FAILS_WITH(peer::authenticated_reply(kLoopback, port, kCode, json{{"member", "Velko"}}),
                    "Beheeridentiteit in bandantwoord wijkt af");
  other_coordinator.get();

  // Here the identities agree and the reply is sealed with a fresh nonce instead of the hello's,
  // so it does not belong to this request.
  auto stale = serve_once([&](peer::Stream& s) {
    (void)peer::send(s, json{{"coordinator", nullptr}, {"nonce", nonce}});
    (void)peer::receive(s);
    (void)peer::send(s, *peer::seal(kCode, json{{"coordinator", nullptr}, {"nonce", veltra_support::uuid_v4()}}));
  });
  EXPECT_FAILS_WITH(peer::authenticated_reply(kLoopback, port, kCode, json{{"member", "Velko"}}),
                    "Verouderd bandantwoord");
  stale.get();
}

TEST(PeerWire, UnreachableLeader) {
  auto listener = veltra_network::TcpListener::bind_loopback(0);
  ASSERT_OK(listener);
  const auto port = *listener->local_port();
  listener = veltra_network::TcpListener{};  // closed: nothing listens there now
  EXPECT_FAILS_WITH(peer::exchange(kLoopback, port, kCode, json{{"member", "Velko"}}), "Leidende app niet bereikbaar");
  // An unreachable app gives false here instead of an error.
  EXPECT_FALSE(peer::manager_running(kLoopback, port, std::nullopt));
}

}  // namespace
