// The band soundcheck exchange: the relay's answer fills the members' presence and adopts the
// leading device's status; the outgoing packet carries this device's status and its ack.
#include <gtest/gtest.h>

#include <chrono>

#include <korvala_core/soundcheck/exchange.hpp>
#include <veltra_support/testing/matchers.hpp>

#include "soundcheck/band_status_fixture.hpp"

namespace korvala_core::testing {
namespace {

using nlohmann::json;
using soundcheck::Band;
using soundcheck::View;
using namespace std::chrono_literals;

// Well above the clock's zero, so a time such as kNow - 6000ms stays positive.
const View::Instant kNow = View::Instant{} + 1000h;
constexpr const char* kLeader = "3d2c1b0a-9f8e-4d7c-8b6a-5f4e3d2c1b0a";
constexpr const char* kSecond = "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d";

// One device's presence as the relay lists it, last seen `seen_ms` before the answer arrives. A
// null `soundcheck` leaves the key out altogether, which makes the entry presence only.
json entry(const char* member, const char* peer_id, int seen_ms, json soundcheck = nullptr) {
  json out{{"member", member}, {"peerid", peer_id}, {"seen_ms", seen_ms}};
  if (!soundcheck.is_null()) out["soundcheck"] = std::move(soundcheck);
  return out;
}

// The entries are JSON objects, so a braced list of them passed here becomes an array, even with a
// single entry.
json answer(json peers) { return json{{"protocol", 1}, {"peers", std::move(peers)}}; }

class BandExchange : public ::testing::Test {
 protected:
  // Band and view carry over from one call to the next within a test, so each answer is judged
  // against what the earlier ones left behind. `now` is passed in, which makes every age and
  // deadline exact.
  veltra_support::Status receive(const json& relayed, bool own_active = false, View::Instant now = kNow) {
    return soundcheck::band_receive(band, view, own_active, relayed, now);
  }
  Band band;
  std::optional<View> view;
};

TEST_F(BandExchange, AnswersOfAnotherProtocolOrWithTooManyPeersChangeNothing) {
  ASSERT_OK(receive(answer({entry("Velko", kLeader, 100)})));
  const auto before = band.peers.at("Velko").seen;
  // The protocol must be the integer 1: the JSON value 1.0 compares equal to 1 and is still
  // refused. The last two cases are not objects at all.
  for (const json& bad : {json{{"protocol", 2}, {"peers", json::array()}}, json{{"protocol", 1.0}, {"peers", json::array()}},
                          json::array({1}), json("protocol")}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_FAILS_WITH(receive(bad), "Onbekende soundcheckverbinding");
  }
  // All seventeen entries name the same member and device, so the limit counts entries as
  // received, before they are merged per member.
  json seventeen = json::array();
  for (int i = 0; i < 17; ++i) seventeen.push_back(entry("Zeft", kSecond, i));
  EXPECT_FAILS_WITH(receive(answer(seventeen)), "Ongeldige soundcheckaanwezigheid");
  EXPECT_FAILS_WITH(receive(json{{"protocol", 1}, {"peers", json::object()}}), "Ongeldige soundcheckaanwezigheid");
  EXPECT_FAILS_WITH(receive(json{{"protocol", 1}}), "Ongeldige soundcheckaanwezigheid");
  ASSERT_EQ(band.peers.size(), 1u);
  EXPECT_EQ(band.peers.at("Velko").seen, before);

  // Sixteen entries are accepted. Velko is not among them and disappears, because an accepted
  // answer replaces the presence instead of adding to it; an empty list therefore clears it.
  seventeen.erase(seventeen.begin());
  EXPECT_OK(receive(answer(seventeen)));
  EXPECT_EQ(band.peers.size(), 1u);
  EXPECT_EQ(band.peers.count("Zeft"), 1u);
  EXPECT_OK(receive(answer(json::array())));
  EXPECT_TRUE(band.peers.empty());
  EXPECT_FALSE(view);
}

TEST_F(BandExchange, PresenceKeepsTheMostRecentlySeenDeviceOfEachMember) {
  json acked = entry("Velko", kSecond, 1000);
  acked["ack"] = json{{"run", kRun}, {"rev", 7}};
  // Both orders of the same two entries, so that neither the first nor the last one wins by
  // position. The device seen 1000 ms ago beats the one seen 3000 ms ago, and its ack comes along.
  for (const json& peers : {json::array({entry("Velko", kLeader, 3000), acked}),
                            json::array({acked, entry("Velko", kLeader, 3000)})}) {
    ASSERT_OK(receive(answer(peers)));
    ASSERT_EQ(band.peers.size(), 1u);
    EXPECT_EQ(band.peers.at("Velko").seen, kNow - 1000ms) << peers.dump();
    EXPECT_EQ(band.peers.at("Velko").ack, (std::pair<std::string, std::uint64_t>{kRun, 7})) << peers.dump();
  }

  // An ack whose run is not a valid id is dropped on its own; the member still counts as present.
  json bad_ack = entry("Zeft", kLeader, 10);
  bad_ack["ack"] = json{{"run", "x"}, {"rev", 7}};
  // Only Tolvane and Zeft remain. An age of 6000 ms still counts and 6001 ms does not; Beheer, the
  // lower-case name, the malformed device id and the bare string are skipped without failing the
  // whole answer.
  ASSERT_OK(receive(answer({entry("Tolvane", kLeader, 6000), entry("Vrosk", kLeader, 6001), entry("Beheer", kLeader, 1),
                            entry("velko", kLeader, 1), entry("Zeft", "not-a-uuid", 1), json("Dirvo-Kast"), bad_ack})));
  EXPECT_EQ(band.peers.size(), 2u);
  EXPECT_EQ(band.peers.at("Tolvane").seen, kNow - 6000ms);
  EXPECT_FALSE(band.peers.at("Zeft").ack);
}

TEST_F(BandExchange, AdoptsTheLeadersStatusSeenEarlierWithItsDeadlineShortened) {
  ASSERT_OK(receive(answer({entry("Tolvane", kLeader, 1500, band_status())})));
  ASSERT_TRUE(view);
  EXPECT_EQ(view->received, kNow - 1500ms);
  // The status had 4000 ms left when it was seen 1500 ms ago, so 2500 ms remain from now.
  EXPECT_EQ(view->deadline, kNow + 2500ms);
  // The pair holds the device id first, then the run id.
  EXPECT_EQ(band.followed_run, (std::pair<std::string, std::string>{kLeader, kRun}));
  EXPECT_EQ(view->status(kNow)["remaining_ms"], 2500);

  json later = band_status();
  later["rev"] = 43;
  ASSERT_OK(receive(answer({entry("Tolvane", kLeader, 5000, later)})));
  // 4000 - 5000 would put the deadline a second in the past; it stops at the moment of receipt.
  EXPECT_EQ(view->deadline, kNow) << "4000 ms left, seen 5000 ms ago";

  // An older revision is not adopted; a broken status still counts for presence.
  json older = band_status();
  ASSERT_OK(receive(answer({entry("Tolvane", kLeader, 10, older)}), false, kNow + 1s));
  EXPECT_EQ(view->packet["rev"], 43);
  json broken = band_status();
  broken["v"] = 2;
  ASSERT_OK(receive(answer({entry("Zeft", kLeader, 10, broken)}), false, kNow + 1s));
  EXPECT_EQ(view->packet["rev"], 43);
  EXPECT_EQ(band.peers.count("Zeft"), 1u);

  // While this device runs its own check only the presence moves.
  json other = band_status();
  other["run"] = kOtherRun;
  // The third argument says that this device's own check is active. Vrosk's is the only active
  // status in the answer, yet neither the view nor the followed run changes.
  ASSERT_OK(receive(answer({entry("Vrosk", kSecond, 10, other)}), true, kNow + 2s));
  EXPECT_EQ(band.peers.count("Vrosk"), 1u);
  EXPECT_EQ(view->packet["run"], kRun);
  EXPECT_EQ(band.followed_run->first, kLeader);
}

TEST_F(BandExchange, FollowsTheFollowedDeviceOrTheOnlyActiveOne) {
  json first = band_status();
  json second = band_status();
  second["run"] = kOtherRun;
  second["rev"] = 3;

  // Two active devices and none followed: nothing is adopted.
  ASSERT_OK(receive(answer({entry("Tolvane", kLeader, 10, first), entry("Zeft", kSecond, 10, second)})));
  EXPECT_FALSE(view);
  EXPECT_FALSE(band.followed_run);

  ASSERT_OK(receive(answer({entry("Tolvane", kLeader, 10, first)})));
  ASSERT_EQ(band.followed_run->first, kLeader);
  // The followed device is listed second here, so its place in the list plays no part.
  ASSERT_OK(receive(answer({entry("Zeft", kSecond, 10, second), entry("Tolvane", kLeader, 10, first)})));
  EXPECT_EQ(view->packet["run"], kRun) << "the followed device stays followed";

  // The followed run ends while exactly one other device is active: that one is followed.
  json ended = first;
  ended["active"] = false;
  ended["phase"] = "done";
  ended["fence"] = false;
  // Newer than the held revision 42, so the ended status is not passed over for being old; the
  // other device's run goes first because it is the only active one.
  ended["rev"] = 50;
  ASSERT_OK(receive(answer({entry("Tolvane", kLeader, 10, ended), entry("Zeft", kSecond, 10, second)})));
  // The new run is at revision 3 while the view held 42: revisions are compared within one run,
  // not between runs.
  EXPECT_EQ(view->packet["run"], kOtherRun);
  EXPECT_EQ(band.followed_run, (std::pair<std::string, std::string>{kSecond, kOtherRun}));

  // No device active: the followed device's inactive status is still adopted.
  json second_done = second;
  second_done["active"] = false;
  second_done["phase"] = "aborted";
  second_done["fence"] = false;
  ASSERT_OK(receive(answer({entry("Tolvane", kLeader, 10, ended), entry("Zeft", kSecond, 10, second_done)})));
  EXPECT_EQ(view->packet["phase"], "aborted");
  EXPECT_FALSE(view->fenced(kNow));
}

TEST(BandPacket, CarriesTheOwnRunTrimmedAbove3200BytesAndTheAck) {
  // An inactive status is sent as null, not as the object itself.
  EXPECT_EQ(soundcheck::band_packet(json{{"active", false}, {"fence", false}}, std::nullopt),
            json::parse(R"({"protocol": 1, "status": null, "ack": null})"));

  // Exactly 3200 bytes of compact text still goes out whole, `order` included.
  const json at_limit = padded(band_status(), 3200);
  EXPECT_EQ(soundcheck::band_packet(at_limit, std::nullopt)["status"], at_limit);
  const json over = padded(band_status(), 3300);
  const json sent = soundcheck::band_packet(over, std::nullopt)["status"];
  EXPECT_EQ(sent["order"], json::array());
  // Above the limit `order` becomes an empty array but keeps its key, and the other keys, the long
  // pad included, are sent unchanged.
  json expected = over;
  expected["order"] = json::array();
  EXPECT_EQ(sent, expected);

  // The ack is the run and revision of the view held, and it is sent even when this device has no
  // status of its own.
  const auto followed = View::accept(std::nullopt, band_status(), kNow);
  EXPECT_EQ(soundcheck::band_packet(nullptr, followed),
            json::parse(std::string(R"({"protocol": 1, "status": null, "ack": {"run": ")") + kRun + R"(", "rev": 42}})"));
}

}  // namespace
}  // namespace korvala_core::testing
