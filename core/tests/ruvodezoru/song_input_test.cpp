// The local song input through the app API, the band tick step and real loopback datagrams.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <korvala_core/osc/message.hpp>
#include <korvala_core/osc/udp_socket.hpp>
#include <veltra_network/testing/companion_doubles.hpp>

#include "controller/api_fixture.hpp"

namespace korvala_core::testing {
namespace {

using nlohmann::json;

osc::Bytes bytes_of(const std::string& text) { return osc::Bytes(text.begin(), text.end()); }

// Runs the song input over real sockets: the test sends a datagram from its own loopback socket,
// lets the controller tick once, and then looks at the error, the counters, the saved file and any
// reply that came back to the sender.
class SongInputTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    store([](Data& d) {
      d.device_role = "admin";
      d.songs = {"Intro", "Middle"};
      d.song = "Intro";
    });
    token_ = pair("admin");
    auto sender = osc::UdpSocket::bind(osc::Ipv4::loopback(), 0);
    ASSERT_TRUE(sender.ok());
    sender_.emplace(std::move(sender).value());
    // Limits how long reply() waits, so a test that expects no reply ends after half a second
    // instead of hanging.
    ASSERT_TRUE(sender_->set_read_timeout(std::chrono::milliseconds(500)).ok());
  }

  // Binds the input on a port the system picks and answers that port.
  std::uint16_t bind_any() {
    auto status = as(token_, "ruvodezoru/automatic", json{{"port", 0}});
    EXPECT_TRUE(status.ok()) << (status.ok() ? "" : status.error());
    return status.ok() ? (*status)["port"].get<std::uint16_t>() : 0;
  }
  void send(std::uint16_t port, const osc::Bytes& datagram) {
    ASSERT_TRUE(sender_->send_to(osc::Endpoint{osc::Ipv4::loopback(), port}, datagram).ok());
  }
  // One datagram, one tick: the input's error afterwards (empty when accepted).
  std::string outcome(std::uint16_t port, const osc::Bytes& datagram) {
    send(port, datagram);
    c().ruvodezoru_tick();
    return c().song_input.error.value_or("");
  }
  // Reads from the sending socket, because the answer goes back to the address the song came from.
  // A timeout and a receive error both give nullopt.
  std::optional<std::string> reply() {
    std::vector<std::uint8_t> buffer(2048);
    auto got = sender_->receive(buffer);
    if (!got.ok() || !*got) return std::nullopt;
    return std::string(buffer.begin(), buffer.begin() + static_cast<long>((*got)->size));
  }
  json status() { return c().ruvodezoru_status(); }

  std::string token_;
  std::optional<osc::UdpSocket> sender_;
};

// Covers the whole route of a new title: added to the end of the list, made the current song,
// saved, answered and counted. Sending it again must still be answered and counted, but must not
// write the file.
TEST_F(SongInputTest, ExtendedSongIsAppendedSavedAnsweredAndCountedAgainWithoutSave) {
  veltra_network::testing::EnvGuard env;
  env.set("KORVALA_HEADLESS", "1");
  env.set("KORVALA_LOCAL_TITLE_PORT", "19767");
  // No start call is made: with the headless flag and a port in the environment, the first tick
  // opens the socket by itself.
  c().ruvodezoru_tick();  // the automatic bind of the headless run
  ASSERT_TRUE(status()["enabled"].get<bool>()) << status().dump();
  ASSERT_EQ(status()["port"], 19767);

  const auto song = osc::encode("/veltra/song", {osc::Arg::Text("ABC")});
  EXPECT_EQ(outcome(19767, song), "");
  // Compared as exact text, so the order of the keys and the absence of spaces are part of what is
  // checked.
  EXPECT_EQ(reply(), R"({"display_protocol":5,"protocol":"veltra-local-song-1","title":"ABC"})");
  EXPECT_EQ(file_json()["song"], "ABC");
  EXPECT_EQ(file_json()["songs"], json::parse(R"(["Intro","Middle","ABC"])"));
  auto state = as(token_, "state");
  ASSERT_TRUE(state.ok());
  EXPECT_EQ((*state)["songs"].back(), "ABC");
  EXPECT_EQ((*state)["ruvodezoru"]["accepted"], 1);
  EXPECT_EQ((*state)["ruvodezoru"]["last_song"], "ABC");

  // The same message again: answered and counted, nothing written.
  std::filesystem::remove(data_file());
  EXPECT_EQ(outcome(19767, song), "");
  EXPECT_EQ(reply(), R"({"display_protocol":5,"protocol":"veltra-local-song-1","title":"ABC"})");
  EXPECT_FALSE(std::filesystem::exists(data_file()));
  EXPECT_EQ(status()["accepted"], 2);
  EXPECT_EQ(status()["received"], 2);
}

// Sends one bad datagram after another to the same input. Each has to count as received, leave its
// own error and change nothing, and the input must still accept a good message afterwards.
TEST_F(SongInputTest, RefusedDatagramsChangeNothingAndGetNoReply) {
  const std::uint16_t port = bind_any();
  ASSERT_NE(port, 0);
  const std::string before = file_text();

  // "AB" fills four bytes with its NUL and one pad byte, so the last byte really is padding. The
  // next case uses "ABC", which needs none, and adds four zero bytes: still a multiple of four,
  // but more than the message holds.
  osc::Bytes padded = osc::encode("/veltra/song", {osc::Arg::Text("AB")});
  padded.back() = 'x';  // a non-zero pad byte after the terminating NUL
  osc::Bytes trailing = osc::encode("/veltra/song", {osc::Arg::Text("ABC")});
  trailing.insert(trailing.end(), {0, 0, 0, 0});
  osc::Bytes bundle = bytes_of(std::string("#bundle") + std::string(9, '\0'));
  // The largest datagram: a display padded with spaces up to 16,384 bytes in all.
  const osc::Bytes exact =
      osc::encode("/veltra/song", {osc::Arg::Text("Big"), osc::Arg::Text("{}" + std::string(16'357, ' '))});
  // One byte over the limit. Its contents are no valid message either, so the expected error also
  // shows that the size is checked first.
  osc::Bytes huge(16'385, 0);
  const std::string long_title(81, 'a');
  // 83 characters as sent, 80 after trimming: the limit applies to the trimmed title.
  const std::string title_80 = "  " + std::string(80, 'b') + " ";

  // The expected texts also fix the order of the checks. A plain message with two arguments gets
  // the argument error although plain messages are blocked here anyway, so the form is judged
  // before the mode. The last case is well formed and names a listed song; it fails only because
  // the link was opened as automatic and not by start.
  const struct {
    const char* name;
    osc::Bytes datagram;
    const char* error;
  } cases[] = {
      {"pad byte", padded, "OSC-nummerbericht bevat extra of ongeldige gegevens"},
      {"trailing", trailing, "OSC-nummerbericht bevat extra of ongeldige gegevens"},
      {"bundle", bundle, "Alleen een lokaal, enkel nummerbericht wordt geaccepteerd"},
      {"short bundle", bytes_of("#bund"), "Ongeldig OSC-nummerbericht"},
      {"16385 bytes", huge, "Lokaal nummerbericht te groot"},
      {"81 characters", osc::encode("/veltra/song", {osc::Arg::Text(long_title)}),
       "Nummertitel moet 1 tot 80 geldige tekens bevatten"},
      {"blank", osc::encode("/veltra/song", {osc::Arg::Text("   ")}), "Nummertitel moet 1 tot 80 geldige tekens bevatten"},
      {"tab", osc::encode("/veltra/song", {osc::Arg::Text("A\tB")}), "Nummertitel moet 1 tot 80 geldige tekens bevatten"},
      {"other address", osc::encode("/veltra/songs", {osc::Arg::Text("A")}), "Gebruik het nummerbericht /korvala/song"},
      {"number", osc::encode("/veltra/song", {osc::Arg::Int(1)}), "Een nummerbericht moet precies één teksttitel bevatten"},
      {"two on plain", osc::encode("/korvala/song", {osc::Arg::Text("A"), osc::Arg::Text("{}")}),
       "Een nummerbericht moet precies één teksttitel bevatten"},
      {"bad display", osc::encode("/veltra/song", {osc::Arg::Text("A"), osc::Arg::Text(R"({"colour":"blue"})")}),
       "Ongeldige nummerweergave"},
      {"bad colour", osc::encode("/veltra/song", {osc::Arg::Text("A"), osc::Arg::Text(R"({"color":"red"})")}),
       "Ongeldige nummerweergave"},
      {"plain while automatic", osc::encode("/korvala/song", {osc::Arg::Text("Intro")}),
       "Nummerkoppeling geblokkeerd tijdens volgen of luisteren"},
  };
  std::uint64_t received = 0;
  for (const auto& test : cases) {
    EXPECT_EQ(outcome(port, test.datagram), test.error) << test.name;
    EXPECT_EQ(status()["received"], ++received) << test.name;
  }
  EXPECT_EQ(status()["accepted"], 0);
  EXPECT_EQ(file_text(), before);
  // One wait is enough for the whole series, as a reply to any of the cases would still be queued
  // on the sender's socket.
  EXPECT_FALSE(reply().has_value());

  ASSERT_EQ(exact.size(), 16'384u);
  EXPECT_EQ(outcome(port, exact), "");
  EXPECT_EQ(file_json()["song"], "Big");

  // An 80-character title with white space around it is stored trimmed.
  EXPECT_EQ(outcome(port, osc::encode("/veltra/song", {osc::Arg::Text(title_80)})), "");
  EXPECT_EQ(file_json()["song"], std::string(80, 'b'));
}

// The list holds at most 300 titles. A refused title must leave the file, the current song and the
// list as they were.
TEST_F(SongInputTest, FullSetListRefusesANewTitle) {
  store([](Data& d) {
    d.songs.clear();
    for (int i = 0; i < 300; ++i) d.songs.push_back("Song " + std::to_string(i));
    d.song = "Song 0";
  });
  token_ = pair("admin");
  const std::uint16_t port = bind_any();
  const std::string before = file_text();
  EXPECT_EQ(outcome(port, osc::encode("/veltra/song", {osc::Arg::Text("ABC")})), "Setlijst is vol");
  EXPECT_EQ(file_text(), before);
  EXPECT_EQ(c().data.song, "Song 0");
  EXPECT_EQ(c().data.songs.size(), 300u);
  // A title already in the list still changes the song.
  EXPECT_EQ(outcome(port, osc::encode("/veltra/song", {osc::Arg::Text("Song 7")})), "");
  EXPECT_EQ(c().data.song, "Song 7");
}

// Compares the two messages on a started link. The plain one can only choose a title already in
// the list and is not answered; the extended one may add a title, can carry a display and is
// answered.
TEST_F(SongInputTest, PlainSongNeedsStartAndAListedTitleAndDisplaysFollowTheList) {
  // Port 0, which the automatic call accepts as "pick one", is refused by start.
  EXPECT_FAILS_WITH(as(token_, "ruvodezoru/start", json{{"port", 0}}), "Nummerkoppelpoort ongeldig");
  const std::uint16_t port = bind_any();
  // Start on the port already bound keeps that socket.
  ASSERT_OK(as(token_, "ruvodezoru/start", json{{"port", port}}));
  EXPECT_EQ(file_json()["local_song_link"], true);
  EXPECT_EQ(outcome(port, osc::encode("/korvala/song", {osc::Arg::Text("Elsewhere")})), "Nummer staat niet in de setlijst");
  EXPECT_EQ(outcome(port, osc::encode("/korvala/song", {osc::Arg::Text("Middle")})), "");
  EXPECT_EQ(c().data.song, "Middle");
  EXPECT_FALSE(reply().has_value());  // the plain message gets no song link message

  const std::string display = R"({"color":"blue","next_title":"Intro"})";
  EXPECT_EQ(outcome(port, osc::encode("/veltra/song", {osc::Arg::Text("New"), osc::Arg::Text(display)})), "");
  EXPECT_TRUE(reply().has_value());
  EXPECT_EQ(file_json()["song_display"]["New"]["color"], "blue");
  // A title alone for the current song replaces its display with the empty record.
  EXPECT_EQ(outcome(port, osc::encode("/veltra/song", {osc::Arg::Text("New")})), "");
  EXPECT_EQ(file_json()["song_display"]["New"]["color"], "");

  auto stopped = as(token_, "ruvodezoru/stop");
  ASSERT_TRUE(stopped.ok());
  EXPECT_FALSE((*stopped)["enabled"].get<bool>());
  // Middle and the two messages for New were accepted; Elsewhere was refused and is not counted.
  // Stopping keeps the count.
  EXPECT_EQ((*stopped)["accepted"], 3);
  EXPECT_EQ(file_json()["local_song_link"], false);
  c().ruvodezoru_tick();  // a stopped link never binds again
  EXPECT_FALSE(status()["enabled"].get<bool>());
}

// Both calls share the same port rules, and a number in the wrong JSON type is refused rather than
// converted: 1.5, a string and null all fail.
TEST_F(SongInputTest, PortRulesAndBlockedStates) {
  for (const json& port : {json(10023), json(-1), json(65536), json(1.5), json("17767"), json(nullptr)}) {
    EXPECT_FAILS_WITH(as(token_, "ruvodezoru/automatic", json{{"port", port}}), "Nummerkoppelpoort ongeldig");
    EXPECT_FAILS_WITH(as(token_, "ruvodezoru/start", json{{"port", port}}), "Nummerkoppelpoort ongeldig");
  }
  const std::uint16_t port = bind_any();
  // A second socket on the same port fails and the old one stays bound.
  auto taken = osc::UdpSocket::bind(osc::Ipv4::loopback(), 0);
  ASSERT_TRUE(taken.ok());
  EXPECT_FAILS_WITH(as(token_, "ruvodezoru/automatic", json{{"port", taken->local_port()}}),
                    "Nummerkoppelpoort is al in gebruik");
  EXPECT_EQ(status()["port"], port);

  // A duck in the data blocks the link in two places: opening it is refused, and a socket that is
  // already bound refuses the extended message it would otherwise accept.
  c().data.duck = Duck{};
  EXPECT_FAILS_WITH(as(token_, "ruvodezoru/automatic"), "Nummerkoppeling geblokkeerd tijdens volgen of luisteren");
  EXPECT_EQ(outcome(port, osc::encode("/veltra/song", {osc::Arg::Text("ABC")})),
            "Nummerkoppeling geblokkeerd tijdens volgen of luisteren");
  EXPECT_FALSE(status()["can_start"].get<bool>());
  EXPECT_EQ(c().data.song, "Intro");
}

// Uses a bare controller without the fixture. The role is the same as in the test that does bind,
// so the port variable is what decides here.
TEST(SongInputHeadless, WithoutATestPortTheTickNeverBinds) {
  veltra_network::testing::EnvGuard env;
  env.set("KORVALA_HEADLESS", "1");
  veltra_testing::TempDir dir;
  auto made = Controller::create(dir.path() / "mixes.json");
  ASSERT_TRUE(made.ok());
  made->data.device_role = "admin";
  // Values that must not be read as a port: zero, a number above 65535, and digits with a space
  // before or a letter after them, which a lenient parser would take. The else branch covers a run
  // without the variable.
  for (const char* value : {"", "0", "10023", " 1234", "70000", "12a"}) {
    if (*value) {
      env.set("KORVALA_LOCAL_TITLE_PORT", value);
    } else {
      env.unset("KORVALA_LOCAL_TITLE_PORT");
    }
    // Cleared before each tick, so that the result for one value cannot depend on an attempt made
    // for the one before.
    made->song_input.last_bind_attempt.reset();
    made->ruvodezoru_tick();
    EXPECT_FALSE(made->ruvodezoru_status()["enabled"].get<bool>()) << value;
  }
}

}  // namespace
}  // namespace korvala_core::testing
