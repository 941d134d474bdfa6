// JSON forms and checks of the records the band data carries.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <korvala_core/bandhelper/display.hpp>
#include <korvala_core/data.hpp>
#include <korvala_core/global/lock.hpp>
#include <korvala_core/peer/config.hpp>
#include <korvala_core/peer/runtime.hpp>
#include <korvala_core/presentation/labels.hpp>
#include <korvala_core/takeover/records.hpp>
#include <veltra_support/base64.hpp>
#include <veltra_support/testing/matchers.hpp>

namespace {

using veltra_support::record::Layout;
using veltra_support::record::read_text;
using veltra_support::record::write_text;
using veltra_support::record::write_value;

// Takes each record through reading from JSON, validation and, for several, writing back to an
// exact text. The steps refuse different things: reading rejects a wrong shape or a value that
// does not fit, validation rejects values that were read well but break a rule. Channel 256
// therefore fails on reading, and channel 33 only in validate(). Validation errors are compared
// with their full message, since one record type can have several. The port test opens real
// sockets; the others work in memory.
TEST(Labels, ReadRefusesBadKeysAndColoursValidateChecksRanges) {
  // A label may be written as an object or as a [name, colour] list; both forms are used here.
  auto labels = read_text<korvala_core::presentation::Labels>(
      R"({"channels": {"17": {"name": "Kick", "color": 15}}, "buses": {"1": ["Tolvane", 7]}})");
  ASSERT_OK(labels);
  EXPECT_EQ(labels->buses.at(1).name, "Tolvane");
  EXPECT_OK(korvala_core::presentation::Labels::validate(*labels));
  EXPECT_OK(korvala_core::presentation::Labels::validate({}));
  EXPECT_FALSE(read_text<korvala_core::presentation::Labels>(R"({"channels": {}})").ok());
  EXPECT_FALSE(read_text<korvala_core::presentation::Labels>(R"({"channels": {"256": ["a", 1]}, "buses": {}})").ok());
  EXPECT_FALSE(read_text<korvala_core::presentation::Labels>(R"({"channels": {"17": ["a", 256]}, "buses": {}})").ok());

  // Values just past the limits: channels 16 and 33, buses 7, 8 and 13, colour 16 where 15 passed
  // above, a line break in a name and a name of 49 characters.
  const char* invalid[] = {
      R"({"channels": {"16": ["a", 1]}, "buses": {}})",  R"({"channels": {"33": ["a", 1]}, "buses": {}})",
      R"({"channels": {}, "buses": {"7": ["a", 1]}})",   R"({"channels": {}, "buses": {"8": ["a", 1]}})",
      R"({"channels": {}, "buses": {"13": ["a", 1]}})",  R"({"channels": {"17": ["a", 16]}, "buses": {}})",
      R"({"channels": {"17": ["a\nb", 1]}, "buses": {}})",
      R"({"channels": {"17": ["0123456789012345678901234567890123456789012345678", 1]}, "buses": {}})",
  };
  for (const char* text : invalid) {
    auto read = read_text<korvala_core::presentation::Labels>(text);
    // Stops the test if reading already refuses the text, so the failure below surely comes from
    // validate().
    ASSERT_OK(read);
    EXPECT_FAILS_WITH(korvala_core::presentation::Labels::validate(*read), "Ongeldige mixerlabels");
  }
}

TEST(Display, ReadingWritingAndChecks) {
  using korvala_core::bandhelper::Display;
  // An empty object is a complete display: the plain text fields are written as empty strings,
  // while guitar_setup and guitar_players are left out when unset.
  auto empty = read_text<Display>("{}");
  ASSERT_OK(empty);
  EXPECT_OK(Display::validate(*empty));
  EXPECT_EQ(*write_text(*empty),
            R"({"color":"","next_title":"","next_color":"","guitar_color":"","next_guitar_color":""})");
  // Refused on reading: a misspelt key, null for a text, and a switch that has a label only.
  EXPECT_FALSE(read_text<Display>(R"({"colour": "blue"})").ok());
  EXPECT_FALSE(read_text<Display>(R"({"color": null})").ok());
  EXPECT_FALSE(read_text<Display>(R"({"guitar_players": {"A": {"switch": {"label": ""}, "drop": ["", ""]}}})").ok());
  // Null counts as absent and equals the default record. An empty object counts as present: it
  // differs from the default and is written out again.
  auto null_players = read_text<Display>(R"({"guitar_players": null})");
  ASSERT_OK(null_players);
  EXPECT_EQ(*null_players, Display{});
  auto players = read_text<Display>(R"({"guitar_players": {}})");
  ASSERT_OK(players);
  EXPECT_NE(*players, Display{});
  EXPECT_NE(write_text(*players)->find(R"("guitar_players":{})"), std::string::npos);

  struct Case {
    const char* text;
    const char* error;
  };
  const std::string long_pedal(101, 'p');
  // A null error marks a text that must pass. "red" is refused for next_color but accepted for
  // guitar_color, so the two do not share a rule. Among the players, a blank name and a third
  // player are refused.
  const Case cases[] = {
      {R"({"color": "Blue"})", "Ongeldige nummerweergave"},
      {R"({"next_color": "red"})", "Ongeldige nummerweergave"},
      {R"({"guitar_color": "red"})", nullptr},
      {R"({"guitar_setup": "a\nb"})", "Ongeldige nummerweergave"},
      {R"({"guitar_players": {"  ": [["", ""], ["", ""]]}})", "Ongeldige gitaarweergave"},
      {R"({"guitar_players": {"a": [["", ""], ["", ""]], "b": [["", ""], ["", ""]], "c": [["", ""], ["", ""]]}})",
       "Ongeldige gitaarweergave"},
  };
  for (const auto& c : cases) {
    auto read = read_text<Display>(c.text);
    ASSERT_OK(read);
    if (c.error == nullptr) {
      EXPECT_OK(Display::validate(*read));
    } else {
      EXPECT_FAILS_WITH(Display::validate(*read), c.error);
    }
  }
  Display title;
  // Tries the limit from both sides: 80 characters pass, and the one added below makes 81 and
  // fails.
  title.next_title = std::string(80, 'e');
  EXPECT_OK(Display::validate(title));
  title.next_title += "e";
  EXPECT_FAILS_WITH(Display::validate(title), "Ongeldige nummerweergave");
  Display pedal;
  // guitar_players is optional, so it needs a value before it can be dereferenced; the index then
  // adds "Velko" with empty entries, leaving the 101-character pedal as the only fault.
  pedal.guitar_players.emplace();
  (*pedal.guitar_players)["Velko"].drop.pedal = long_pedal;
  EXPECT_FAILS_WITH(Display::validate(pedal), "Ongeldige gitaarweergave");
}

TEST(PeerConfig, TaggedFormAndChecks) {
  using korvala_core::peer::Config;
  const std::string code(32, 'a');
  // The keys stand in another order and one is unknown; the extra key is ignored and does not come
  // back on writing.
  auto follow = read_text<Config>(R"({"port": 17765, "extra": 1, "code": ")" + code +
                                  R"(", "host": "192.168.1.5", "mode": "follow"})");
  ASSERT_OK(follow);
  // write_text keeps the record's own field order, with the mode first; the JSON value below sorts
  // its keys, so "code" leads there.
  EXPECT_EQ(*write_text(*follow), R"({"mode":"follow","host":"192.168.1.5","port":17765,"code":")" + code + "\"}");
  EXPECT_EQ(write_value(*follow).dump(),
            R"({"code":")" + code + R"(","host":"192.168.1.5","mode":"follow","port":17765})");
  EXPECT_OK(Config::validate(*follow));
  // Refused on reading: a missing code, an unknown mode, a mode given twice, and a host name where
  // an IPv4 address is needed.
  EXPECT_FALSE(read_text<Config>(R"({"mode": "follow", "host": "192.168.1.5", "port": 1})").ok());
  EXPECT_FALSE(read_text<Config>(R"({"mode": "lead", "port": 1, "codes": {}})").ok());
  EXPECT_FALSE(read_text<Config>(R"({"mode": "follow", "mode": "follow", "host": "1.2.3.4", "port": 1, "code": ""})").ok());
  EXPECT_FALSE(read_text<Config>(R"({"mode": "follow", "host": "stage", "port": 1, "code": ""})").ok());

  Config host{korvala_core::peer::Host{17765, {}}};
  auto& codes = std::get<korvala_core::peer::Host>(host.mode).codes;
  // A host needs a code for each name in the roster; the capital F shows that upper-case hex
  // digits pass.
  for (const auto member : korvala_core::kRoster) codes[std::string(member)] = std::string(32, 'F');
  EXPECT_OK(Config::validate(host));
  codes["Zeft"] = std::string(31, 'f');
  EXPECT_FAILS_WITH(Config::validate(host), "Ongeldige bandkoppeling");
  // Repaired first, so that the surplus name "Extra" is all that can fail next.
  codes["Zeft"] = std::string(32, 'f');
  codes["Extra"] = std::string(32, 'f');
  EXPECT_FAILS_WITH(Config::validate(host), "Ongeldige bandkoppeling");

  for (const char* address : {"172.15.0.1", "172.32.0.1", "100.64.0.1", "1.2.3.4"}) {
    Config far{korvala_core::peer::Follow{address, 17765, code}};
    EXPECT_FAILS_WITH(Config::validate(far), "Ongeldige bandkoppeling");
  }
  // The address is private and the code is good, which leaves port 0 as the fault. A follower has
  // to name a real port, unlike a host that may let the system choose.
  Config zero_port{korvala_core::peer::Follow{"10.0.0.2", 0, code}};
  EXPECT_FAILS_WITH(Config::validate(zero_port), "Ongeldige bandkoppeling");
}

TEST(PeerRuntime, TakenBandPortIsReportedPlainly) {
  veltra_support::ManualClock clock;

  korvala_core::peer::Config host{korvala_core::peer::Host{0, {}}};
  auto first = korvala_core::peer::Runtime::configured(host, clock);
  ASSERT_OK(first);  // port 0: the system picks one
  EXPECT_TRUE(first->listening());
  EXPECT_EQ(first->last_attempt, clock.steady_now() - std::chrono::seconds(10));

  // Hold a port without SO_REUSEADDR and ask for it again.
  veltra_support::UniqueFd holder(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Bound to all interfaces, so the port is taken whichever local address is asked for next.
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Listening matters: on Linux a listening socket keeps the port from others even if they set
  // SO_REUSEADDR.
  ASSERT_EQ(::listen(holder.get(), 1), 0);
  // The port was left at 0, so the system chose one; getsockname tells which, in network byte
  // order, hence the ntohs below.
  socklen_t length = sizeof address;
  ::getsockname(holder.get(), reinterpret_cast<sockaddr*>(&address), &length);
  std::get<korvala_core::peer::Host>(host.mode).port = ntohs(address.sin_port);
  EXPECT_FAILS_WITH(korvala_core::peer::Runtime::configured(host, clock), "Bandpoort is al in gebruik");
}

TEST(GlobalLock, Checks) {
  // The coordinator stands in braces and still passes. The attenuation is at its upper limit of
  // -12.
  korvala_core::global::Lock lock{"67e55044-10b1-426f-9247-bb680e5fe0c8", "{67e55044-10b1-426f-9247-bb680e5fe0c9}",
                                  "active", true, "192.168.1.20", 1, -12.0};
  EXPECT_OK(korvala_core::global::Lock::validate(lock));
  auto text = write_text(lock);
  EXPECT_EQ(*text, R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","coordinator":"{67e55044-10b1-426f-9247-bb680e5fe0c9}","phase":"active","live":true,"host":"192.168.1.20","started_ms":1,"attenuation":-12.0})");
  // The range runs from -40 to -12 with both ends included; these two values miss it by 0.0001 on
  // either side.
  lock.attenuation = -11.9999;
  EXPECT_FAILS_WITH(korvala_core::global::Lock::validate(lock), "Gezamenlijke herstelgegevens ongeldig");
  lock.attenuation = -40.0001;
  EXPECT_FAILS_WITH(korvala_core::global::Lock::validate(lock), "Gezamenlijke herstelgegevens ongeldig");
  // Back in range, so the next refusal can only be about the public address.
  lock.attenuation = -40.0;
  lock.host = "8.8.8.8";
  EXPECT_FAILS_WITH(korvala_core::global::Lock::validate(lock), "Gezamenlijke herstelgegevens ongeldig");
  // The address rule holds only while live is set: the same public host passes without it. This
  // also shows that -40 itself is allowed.
  lock.live = false;
  EXPECT_OK(korvala_core::global::Lock::validate(lock));
  lock.phase = "done";
  EXPECT_FAILS_WITH(korvala_core::global::Lock::validate(lock), "Gezamenlijke herstelgegevens ongeldig");
}

// A small snapshot that pack() accepts: a scene of 64 characters, a lock that is not live and has
// no host, and a current song that is in the list.
korvala_core::takeover::Snapshot sample_snapshot() {
  korvala_core::takeover::Snapshot snapshot;
  snapshot.scene = std::string(64, 'a');
  snapshot.lock = {"67e55044-10b1-426f-9247-bb680e5fe0c8", "67e55044-10b1-426f-9247-bb680e5fe0c9", "securing",
                   false, std::nullopt, 5, -26.0};
  snapshot.song = "Intro";
  snapshot.songs = {"Intro"};
  return snapshot;
}

TEST(Takeover, EnvelopePacksUnpacksAndRefusesDamage) {
  using korvala_core::takeover::Envelope;
  auto envelope = Envelope::pack(sample_snapshot());
  ASSERT_OK(envelope);
  const auto gzip = veltra_support::base64_decode(envelope->data);
  ASSERT_TRUE(gzip.has_value());
  // The gzip header must come out the same on each run, with no flags and a zero timestamp. The
  // length is given because the text contains null bytes, where a plain C string would end.
  EXPECT_EQ(gzip->substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x04\xff", 10));
  auto snapshot = Envelope::unpack(*envelope);
  ASSERT_OK(snapshot);
  EXPECT_EQ(*snapshot, sample_snapshot());

  // Same length, but the capitals no longer match: the digest is compared with regard to case.
  Envelope upper = *envelope;
  for (char& c : upper.digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FAILS_WITH(Envelope::unpack(upper), "Herstelkopie onvolledig of gewijzigd");
  Envelope broken = *envelope;
  // A line break inside the base64 text is refused, not skipped.
  broken.data.insert(4, "\n");
  EXPECT_FAILS_WITH(Envelope::unpack(broken), "Herstelkopie ongeldig");
  Envelope truncated = *envelope;
  // Cuts into the 8-byte gzip trailer with the checksum and length. The base64 is valid again, so
  // it is the unpacking that reports the damage.
  truncated.data = veltra_support::base64_encode(gzip->substr(0, gzip->size() - 6));
  EXPECT_FAILS_WITH(Envelope::unpack(truncated), "Herstelkopie beschadigd");
  Envelope short_digest = *envelope;
  // The length of the digest is checked apart from its value, with its own message.
  short_digest.digest.pop_back();
  EXPECT_FAILS_WITH(Envelope::unpack(short_digest), "Herstelkopie te groot of ongeldig");
  Envelope trailing = *envelope;
  // Bytes after the end of the gzip stream are ignored, and the unchanged digest still matches, so
  // it does not cover the raw data field.
  trailing.data = veltra_support::base64_encode(*gzip + "garbage!");
  EXPECT_OK(Envelope::unpack(trailing));
}

TEST(Takeover, OriginChecksAndStrictRecords) {
  using korvala_core::takeover::Origin;
  // The last address of the private 172 block passes, as does a link-local one below; the id may
  // be absent or written without dashes.
  EXPECT_OK(Origin::validate({"172.31.255.255", 17765, std::nullopt}));
  EXPECT_OK(Origin::validate({"169.254.0.1", 1, "67e5504410b1426f9247bb680e5fe0c8"}));
  // Each entry has one fault: three addresses outside the accepted ranges, port 0, and an id that
  // is no UUID.
  for (const Origin& bad : {Origin{"172.32.0.1", 1, {}}, Origin{"100.64.0.1", 1, {}}, Origin{"8.8.8.8", 1, {}},
                            Origin{"10.0.0.1", 0, {}}, Origin{"10.0.0.1", 1, "nope"}}) {
    EXPECT_FAILS_WITH(Origin::validate(bad), "Oorspronkelijke beheerverbinding ongeldig");
  }
  // The list form needs all three places, with null for a missing id. The object form refuses an
  // unknown key, and an address with a leading zero is not accepted.
  EXPECT_OK(read_text<Origin>(R"(["10.0.0.1", 1, null])"));
  EXPECT_FALSE(read_text<Origin>(R"(["10.0.0.1", 1])").ok());
  EXPECT_FALSE(read_text<Origin>(R"({"host": "10.0.0.1", "port": 1, "extra": 0})").ok());
  EXPECT_FALSE(read_text<Origin>(R"({"host": "010.0.0.1", "port": 1})").ok());
}

}  // namespace
