// A member device that follows a leading app: the leader's soundcheck status relayed through
// the band soundcheck exchange is what "soundcheck/status" shows and what fences "mix/send",
// until the contact is lost after 30 s.
#include <gtest/gtest.h>

#include <chrono>

#include "controller/live_fixture.hpp"
#include "soundcheck/band_status_fixture.hpp"

namespace korvala_core::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kFence = "Soundcheck bezig: rond de check af voordat je andere instellingen of mixen wijzigt";
constexpr const char* kLeaderId = "3d2c1b0a-9f8e-4d7c-8b6a-5f4e3d2c1b0a";

class SoundcheckFollower : public LiveTest {
 protected:
  void SetUp() override {
    LiveTest::SetUp();
    c().data.device_role = "Velko";
    auto paired = c().api("pair", json{{"pin", "Velko"}}, std::nullopt, std::nullopt);
    ASSERT_OK(paired);
    token = (*paired)["token"].get<std::string>();
    ASSERT_OK(connect("Velko"));
    c().data.peer = peer::Config{peer::Follow{"192.168.50.1", 17765, std::string(32, 'a')}};
  }
  veltra_support::Result<json> call(const std::string& path, json body = json::object()) {
    return c().api(path, std::move(body), token, std::nullopt);
  }
  json status() {
    auto answer = call("soundcheck/status");
    EXPECT_OK(answer);
    return answer.ok() ? *answer : json();
  }
  veltra_support::Result<json> send_pan(int pan) {
    return call("mix/send", json{{"member", "Velko"}, {"channel", 25}, {"patch", {{"pan", pan}}}});
  }
  std::string token;
};

TEST_F(SoundcheckFollower, ShowsTheLeadersCountdownFencesAndLetsGoAfterThirtySeconds) {
  EXPECT_EQ(status(), json::parse(R"({"active": false, "fence": false, "controller": false})"));
  ASSERT_OK(send_pan(36));

  const json relayed = json{{"protocol", 1},
                            {"peers", {{{"member", "Tolvane"}, {"peerid", kLeaderId}, {"seen_ms", 1500},
                                        {"soundcheck", band_status()}}}}};
  ASSERT_OK(c().soundcheck_band_receive(relayed));
  json shown = status();
  EXPECT_EQ(shown["remaining_ms"], 2500);
  EXPECT_EQ(shown["controller"], false);
  EXPECT_EQ(shown["fence"], true);
  EXPECT_EQ(shown["phase"], "measuring");
  EXPECT_FAILS_WITH(send_pan(38), kFence);
  EXPECT_EQ(c().soundcheck_band_export()["ack"], json({{"run", kRun}, {"rev", 42}}));

  clock->advance(1s);
  EXPECT_EQ(status()["remaining_ms"], 1500);
  clock->advance(1s);  // 3.5 s since the leader was seen
  shown = status();
  EXPECT_EQ(shown["stale"], true);
  EXPECT_EQ(shown["remaining_ms"], nullptr);
  EXPECT_EQ(shown["message"], "Geen contact met Beheer. Volg de aanwijzingen van Beheer.");
  EXPECT_FAILS_WITH(send_pan(38), kFence);

  clock->advance(26s);  // 29.5 s
  EXPECT_FAILS_WITH(send_pan(38), kFence);
  clock->advance(1s);  // 30.5 s
  shown = status();
  EXPECT_EQ(shown["active"], false);
  EXPECT_EQ(shown["fence"], false);
  EXPECT_EQ(shown["message"], "Soundcheck-contact verloren; je faders zijn weer vrij");
  EXPECT_EQ(shown["controller"], false);
  auto sent = send_pan(38);
  ASSERT_OK(sent);
  EXPECT_EQ((*sent)["verified"], true);
}

// A device that does not follow a leading app through the band link still shows the run it
// adopted through the exchange; without one the local status answers.
TEST_F(SoundcheckFollower, ADeviceWithoutBandLinkShowsAnAdoptedRunOnly) {
  c().data.peer.reset();
  // Without an adopted run the device shows its own, idle soundcheck.
  auto local = call("soundcheck/status");
  ASSERT_OK(local);
  EXPECT_EQ((*local)["active"], false);
  EXPECT_EQ((*local)["fence"], false);

  ASSERT_OK(c().soundcheck_band_receive(
      json{{"protocol", 1},
           {"peers", {{{"member", "Tolvane"}, {"peerid", kLeaderId}, {"seen_ms", 0}, {"soundcheck", band_status()}}}}}));
  EXPECT_EQ(status()["remaining_ms"], 4000);
  EXPECT_EQ(status()["controller"], false);
  EXPECT_FAILS_WITH(send_pan(38), kFence);
}

}  // namespace
}  // namespace korvala_core::testing
