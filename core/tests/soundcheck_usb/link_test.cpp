// The reference-tone link against a fake Quenmar on a loopback port of its own. The link's clock
// is a manual one: status polls go out only when the test moves it 750 ms, and replies go stale
// only when it moves 3 s, while the 700 ms reply window is the socket's own.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <chrono>

#include <korvala_core/soundcheck_usb/link.hpp>
#include <veltra_support/files.hpp>
#include <veltra_support/random.hpp>
#include <veltra_support/testing/matchers.hpp>

#include "soundcheck_usb/fake_quenmar.hpp"

namespace korvala_core::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Refusal that command() returns at once, without sending, when the shown state does not allow the
// command. The tests get it before any status reply, while another command is pending, and for a
// stop when nothing plays.
constexpr const char* kUnsure = "Lees eerst de actuele USB-referentiestatus in Quenmar; een andere USB-sessie blijft staan";
// Shown in state()["error"] once the reply window closes on a poll or a command, and returned
// directly by call() when its socket times out.
constexpr const char* kSilent = "Geen antwoord van Quenmar; opdracht niet herhaald";

// Gives each test a fresh fake, clock and link, so request counts start at zero and one test's
// commands cannot show up in another's.
class UsbLink : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no test waits on a port that was not
  // bound.
  void SetUp() override { ASSERT_TRUE(quenmar.bound()); }
  // Moves the clock until a further status poll has been answered and its answer is shown.
  void poll_answered() {
    // The predicate reads the link's own state, because the fake having sent a reply does not yet
    // mean that the link has taken it in. The assertion is fatal only for this helper: after a
    // failure the calling test goes on to its next line.
    ASSERT_TRUE(korvala_core::testing::poll_answered(quenmar, *clock,
                                                     [&] { return link.state()["connected"] == true; }))
        << link.state().dump();
  }
  json state() { return link.state(); }

  // Member order matters. The link is built from the clock and from the port of the bound fake, so
  // both come first, and in destruction the link goes before the fake it talks to.
  FakeQuenmar quenmar;
  std::shared_ptr<veltra_support::ManualClock> clock = std::make_shared<veltra_support::ManualClock>();
  soundcheck_usb::Link link{clock, quenmar.port()};
};

TEST_F(UsbLink, ShowsNothingBeforeAReplyAndGoesStaleThreeSecondsAfterTheLast) {
  // While held, the fake still records requests but sends no reply. That lets the test count what
  // went out and see the unanswered state at the same time.
  quenmar.hold(true);
  const json first = state();
  EXPECT_EQ(first["connected"], false);
  EXPECT_EQ(first["can_play"], false);
  EXPECT_EQ(first["playing"], false);
  EXPECT_EQ(first["pending"], false);
  EXPECT_EQ(first["file"], "QZV_REFERENTIE_-20dBFS.wav");
  EXPECT_EQ(first["folder"], "VELTRA-Samples");
  EXPECT_EQ(first["notice"],
            "24 s stereotoon op -20 dBFS gemiddeld. Bestaande USB-luisterniveaus blijven staan; zet je ontvanger zelf "
            "zachter.");
  ASSERT_TRUE(quenmar.wait_received(1)) << "the first poll goes out at once";
  EXPECT_EQ(quenmar.requests("status").size(), 1u);
  // A complete mixer does not help: without a status reply the link has nothing that permits
  // playing. The last line of this test checks that this refused command was not sent.
  EXPECT_FAILS_WITH(link.command(true, json{{"host", "192.168.50.2:10023"}}), kUnsure);
  // The clock is not moved here. The 700 ms window runs in real time, so waiting is enough for the
  // first poll to end in the silence error.
  ASSERT_TRUE(eventually([&] { return state()["error"] == kSilent; }));

  quenmar.hold(false);
  // The first poll is already used up, so a reply can only come for a further poll, which needs
  // the manual clock to move.
  poll_answered();
  json shown = state();
  EXPECT_EQ(shown["can_play"], true);
  EXPECT_EQ(shown["error"], nullptr) << "a good poll clears a poll's error";
  EXPECT_EQ(shown["host"], "Opname-Mac");

  quenmar.hold(true);
  // 3500 ms passes both limits, the 750 ms poll interval and the 3 s freshness. A new poll may go
  // out, but the held fake leaves it unanswered, so the last good reply is now too old.
  clock->advance(3500ms);
  shown = state();
  EXPECT_EQ(shown["connected"], false);
  EXPECT_EQ(shown["can_play"], false);
  // Going stale takes away the permission to play but not the last known host and mixer, which
  // stay on display.
  EXPECT_EQ(shown["host"], "Opname-Mac");
  EXPECT_EQ(shown["mixer"]["model"], "X32");
  EXPECT_TRUE(quenmar.requests("reference").empty());
}

TEST_F(UsbLink, PlaysOnceWithTheExpectedMixerAndKeepsASecondCommandOut) {
  state();
  // A command needs a fresh status first. Sending it straight after the first state() call would
  // be refused with kUnsure.
  ASSERT_TRUE(eventually([&] { return state()["connected"] == true; }));
  const json mixer = {{"host", "192.168.50.2:10023"}, {"name", "FOH"}, {"model", "X32"}, {"firmware", "4.06"}};
  auto queued = link.command(true, mixer);
  ASSERT_OK(queued);
  // command() returns the queued state and does not wait for the reply, so pending is already true
  // and can_play false in its own answer.
  EXPECT_EQ((*queued)["pending"], true);
  EXPECT_EQ((*queued)["can_play"], false);
  // The same command again, while the first is pending, is refused and not queued. The count of
  // one request below depends on this.
  EXPECT_FAILS_WITH(link.command(true, mixer), kUnsure);
  // Both conditions are needed: playing comes from the status in the reply, and pending must have
  // ended before the stop further down can be accepted.
  ASSERT_TRUE(eventually([&] { return state()["playing"] == true && state()["pending"] == false; }));

  const auto plays = quenmar.requests("reference");
  ASSERT_EQ(plays.size(), 1u);
  const std::string id = plays[0]["id"];
  EXPECT_TRUE(veltra_support::is_lower_uuid(id));
  // In the 8-4-4-4-12 layout of a UUID, index 14 is the first digit of the third group, which
  // holds the version; 4 means a random one.
  EXPECT_EQ(id[14], '4');
  std::string sent;
  // The quotes are part of the search text, so "reference_stop" does not match: its name goes on
  // where the closing quote is expected. If several texts matched, the last would be kept.
  for (const auto& text : quenmar.received()) {
    if (text.find("\"reference\"") != std::string::npos) sent = text;
  }
  // Compared as raw text, which pins the wire form: compact, with keys in alphabetical order. The
  // mixer was written above as host, name, model, firmware and goes out as firmware, host, model,
  // name, because nlohmann::json sorts object keys.
  EXPECT_EQ(sent, R"({"action":"reference","confirm":true,"expected_mixer":{"firmware":"4.06","host":"192.168.50.2:10023",)"
                  R"("model":"X32","name":"FOH"},"id":")" + id + R"(","protocol":"veltra-usb-sample-1"})");

  ASSERT_OK(link.command(false, nullptr));
  ASSERT_TRUE(eventually([&] { return state()["playing"] == false && state()["pending"] == false; }));
  const auto stops = quenmar.requests("reference_stop");
  ASSERT_EQ(stops.size(), 1u);
  // Three fields are just enough for action, id and protocol, so a stop carries neither a
  // confirmation nor a mixer.
  EXPECT_EQ(stops[0].size(), 3u) << stops[0].dump();
  EXPECT_FAILS_WITH(link.command(false, nullptr), kUnsure);  // nothing plays
}

TEST_F(UsbLink, ACommandsErrorOutlivesStatusPollsUntilTheNextGoodCommand) {
  // 318 + 3 + 79 makes 400 characters, with two-byte letters placed around position 320 to tell a
  // cut by characters from a cut by bytes.
  const std::string long_error = std::string(318, 'e') + "éöx" + std::string(79, 'e');
  // Only the play command gets the error. Status polls still go to the normal answer, so the link
  // stays connected and the polls have a chance to clear the error.
  quenmar.answer_with([&](const json& request, json& status) -> std::optional<json> {
    if (request["action"] == "reference") return json{{"protocol", request["protocol"]}, {"id", request["id"]}, {"error", long_error}};
    return FakeQuenmar::as_quenmar(request, status);
  });
  state();
  ASSERT_TRUE(eventually([&] { return state()["connected"] == true; }));
  // Accepting a command says nothing of its outcome: this call succeeds, and Quenmar's refusal
  // appears later in the state.
  ASSERT_OK(link.command(true, nullptr));
  // The first 320 characters: 318 plus é and ö, without the x. That is 322 bytes; a cut at 320
  // bytes would have ended after é and lost the ö.
  const std::string shown_error = std::string(318, 'e') + "éö";
  ASSERT_TRUE(eventually([&] { return state()["error"] == shown_error; })) << state().dump();
  EXPECT_EQ(state()["pending"], false);
  // Two good polls in a row leave the command's error in place. A poll's own silence error, in the
  // first test, is cleared by one.
  poll_answered();
  poll_answered();
  EXPECT_EQ(state()["error"], shown_error);

  // An error in the status shows only while no other error is shown.
  quenmar.change([](json& status) { status["error"] = "USB-apparaat ontbreekt"; });
  poll_answered();
  EXPECT_EQ(state()["error"], shown_error);

  quenmar.answer_with(FakeQuenmar::as_quenmar);
  // The accepted command removes the earlier command's error, and only then does the error that
  // the status has been carrying come into view.
  ASSERT_OK(link.command(true, nullptr));
  ASSERT_TRUE(eventually([&] { return state()["playing"] == true && state()["pending"] == false; }));
  EXPECT_EQ(state()["error"], "USB-apparaat ontbreekt");
  quenmar.change([](json& status) { status["error"] = nullptr; });
  poll_answered();
  EXPECT_EQ(state()["error"], nullptr);
  // Two play commands were given and two arrived, so the one that ended in an error was not sent
  // again by the link.
  EXPECT_EQ(quenmar.requests("reference").size(), 2u);
}

TEST_F(UsbLink, ForeignAndUnreadableRepliesAndAPauseWhileACommandIsPending) {
  // The reply is well formed and carries a valid status, but its id is a new UUID. Only the id can
  // therefore be the reason that the link does not accept it.
  quenmar.answer_with([](const json& request, json& status) -> std::optional<json> {
    if (request["action"] == "reference") return json{{"protocol", request["protocol"]}, {"id", veltra_support::uuid_v4()}, {"value", status}};
    return FakeQuenmar::as_quenmar(request, status);
  });
  state();
  ASSERT_TRUE(eventually([&] { return state()["connected"] == true; }));
  ASSERT_OK(link.command(true, nullptr));
  ASSERT_TRUE(eventually([&] { return state()["error"] == kSilent; })) << "a reply for another request is ignored";
  EXPECT_EQ(quenmar.requests("reference").size(), 1u);

  // Returning nullopt makes the fake send nothing for the command, which keeps it pending long
  // enough to be interrupted by pause().
  quenmar.answer_with([](const json& request, json& status) -> std::optional<json> {
    if (request["action"] == "reference") return std::nullopt;
    return FakeQuenmar::as_quenmar(request, status);
  });
  // The next command needs a current status that allows it, so a further poll has to be answered
  // first.
  poll_answered();
  ASSERT_OK(link.command(true, nullptr));
  EXPECT_EQ(state()["pending"], true);
  // pause() ends the wait itself. idle() holds directly afterwards, and the state shows neither a
  // pending command nor the silence error that an expired window would have left.
  link.pause();
  EXPECT_TRUE(link.idle());
  const json after = state();
  EXPECT_EQ(after["pending"], false);
  EXPECT_EQ(after["error"], nullptr);
}

TEST(UsbCall, ANonJsonReplyIsRefusedAndNothingIsSentTwice) {
  // A raw peer socket that answers one datagram with text that is not JSON.
  veltra_support::UniqueFd peer(::socket(AF_INET, SOCK_DGRAM, 0));
  veltra_support::UniqueFd own(::socket(AF_INET, SOCK_DGRAM, 0));
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in the address is still zero, so the system picks a free one for each socket. Both
  // binds can therefore share the same structure.
  ASSERT_EQ(::bind(peer.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::bind(own.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  // getsockname then writes the peer's chosen port into the shared address, which from here on is
  // the destination for call(). This must follow both binds, or the second would ask for the
  // peer's port.
  socklen_t size = sizeof at;
  ::getsockname(peer.get(), reinterpret_cast<sockaddr*>(&at), &size);
  // 700,000 microseconds, the link's reply window. The second call below relies on this socket
  // timeout to end at all.
  timeval timeout{0, 700000};
  ::setsockopt(own.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

  // Receives once and then ends. The peer socket stays open after that, so a second request is
  // delivered but gets no answer.
  std::thread answer([&] {
    char buffer[512];
    sockaddr_in from{};
    socklen_t from_size = sizeof from;
    if (::recvfrom(peer.get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_size) > 0) {
      ::sendto(peer.get(), "{nee", 4, 0, reinterpret_cast<sockaddr*>(&from), from_size);
    }
  });
  veltra_support::ManualClock clock;
  const json request{{"action", "status"}, {"id", veltra_support::uuid_v4()}, {"protocol", "veltra-usb-sample-1"}};
  EXPECT_FAILS_WITH(soundcheck_usb::call(own.get(), at, request, clock), "Ongeldige Quenmar-samplestatus");
  // Joining before the second call makes sure that the only answering thread is gone, so that call
  // can end only in silence.
  answer.join();
  EXPECT_FAILS_WITH(soundcheck_usb::call(own.get(), at, request, clock), kSilent);
}

// The fake answers as the Part describes the recording app: one reply per request, its
// "protocol" and "id" those of the request, either a string "error" or a "value" that is a
// status object with boolean "connected", "can_play" and "reference_playing", within the
// link's 8,192-byte receive buffer.
TEST(FakeQuenmarContract, RepliesAsTheRecordingAppDoes) {
  FakeQuenmar quenmar;
  ASSERT_TRUE(quenmar.bound());
  veltra_support::UniqueFd own(::socket(AF_INET, SOCK_DGRAM, 0));
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(own.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  // A missing reply makes recv fail after five seconds, so the test fails instead of hanging.
  timeval timeout{5, 0};
  ::setsockopt(own.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  // Set only after the bind above, which needed port zero. The same structure now serves as the
  // address of the fake.
  at.sin_port = htons(quenmar.port());
  // The order counts, because one fake serves all three requests: the tone is off after the
  // status, on after the reference and off again after the stop, as the last check in the loop
  // expects.
  for (const json& body : {json{{"action", "status"}},
                           json{{"action", "reference"}, {"confirm", true}, {"expected_mixer", {{"host", "192.168.50.2:10023"}}}},
                           json{{"action", "reference_stop"}}}) {
    json request = body;
    request["id"] = veltra_support::uuid_v4();
    request["protocol"] = "veltra-usb-sample-1";
    const std::string text = request.dump();
    ASSERT_EQ(::sendto(own.get(), text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&at), sizeof at),
              static_cast<ssize_t>(text.size()));
    // Far larger than the limit checked below. A datagram that does not fit is cut to the buffer,
    // so with 8,192 bytes here a reply that is too long would pass unnoticed.
    char buffer[65536];
    const ssize_t got = ::recv(own.get(), buffer, sizeof buffer, 0);
    ASSERT_GT(got, 0);
    EXPECT_LE(got, 8192);
    const json reply = json::parse(std::string(buffer, static_cast<std::size_t>(got)));
    ASSERT_TRUE(reply.is_object());
    EXPECT_EQ(reply["protocol"], request["protocol"]);
    EXPECT_EQ(reply["id"], request["id"]);
    // Unequal booleans mean exactly one of the two: a string error without a value, or a value
    // without a string error. The checks after it then require the value.
    EXPECT_NE(reply.contains("error") && reply["error"].is_string(), reply.contains("value")) << reply.dump();
    const json& value = reply["value"];
    ASSERT_TRUE(value.is_object());
    for (const char* key : {"connected", "can_play", "reference_playing"}) EXPECT_TRUE(value[key].is_boolean()) << key;
    for (const char* key : {"producer_confirmation_required", "mixer", "host", "error"}) EXPECT_TRUE(value.contains(key)) << key;
    EXPECT_EQ(value["reference_playing"], body["action"] == "reference");
  }
}

}  // namespace
}  // namespace korvala_core::testing
