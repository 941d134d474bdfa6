// Whether "soundcheck/measure" may go ahead without "allow_offline": the step's player is this
// device's own user, or the player's device acknowledged this run at its current revision in
// the band soundcheck exchange within the last 5 s, or the band link heard from the player's
// app with soundcheck protocol 1 within the last 5 s. Anything else is refused and starts
// nothing.
#include <gtest/gtest.h>

#include <chrono>

#include "soundcheck/api_run_fixture.hpp"

namespace korvala_core::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kUnseen = "De speler ziet de aanwijzing niet. Zeg het hardop en kies Toch meten.";
constexpr const char* kDevice = "5e4d3c2b-1a09-4f8e-9d7c-6b5a4f3e2d1c";
constexpr const char* kOtherRun = "0b9d4e7f-1a2c-4d3e-8f60-7a1b2c3d4e5f";

class MeasurePresence : public GuidedApiRun {
 protected:
  // The band soundcheck exchange's answer: `member`'s device seen `seen_ms` ago, with its ack.
  void exchange(const std::string& member, int seen_ms, json ack) {
    json entry{{"member", member}, {"peerid", kDevice}, {"seen_ms", seen_ms}};
    if (!ack.is_null()) entry["ack"] = std::move(ack);
    ASSERT_OK(c().soundcheck_band_receive(json{{"protocol", 1}, {"peers", {entry}}}));
  }
  // The band link's table: `member`'s app last heard from `ago` ago.
  void linked(const std::string& member, std::chrono::seconds ago, bool soundcheck_protocol) {
    peer::Presence presence;
    presence.device = kDevice;
    presence.seen = c().clock->steady_now() - ago;
    presence.soundcheck_protocol = soundcheck_protocol;
    c().peer.presence[member] = presence;
  }
  void forget_presence() {
    ASSERT_OK(c().soundcheck_band_receive(json{{"protocol", 1}, {"peers", json::array()}}));
    c().peer.presence.clear();
  }

  // A refused measurement leaves the run where it was and starts no read.
  void refused(const std::string& path = "soundcheck/measure") {
    const std::size_t before = reads->size();
    EXPECT_FAILS_WITH(api(path), kUnseen);
    EXPECT_EQ(phase(), "announce");
    EXPECT_EQ(reads->size(), before);
  }
  // An accepted one reads the mixer; the step is then measured (no signal) and skipped.
  void accepted(const std::string& path = "soundcheck/measure") {
    const std::size_t before = reads->size();
    auto answer = api(path);
    ASSERT_OK(answer);
    EXPECT_EQ((*answer)["phase"], "reading");
    EXPECT_EQ(reads->size(), before + 1);
    measure_to_result(-80.0);
    forget_presence();
    ASSERT_OK(api("soundcheck/skip"));
  }
};

TEST_F(MeasurePresence, ThePlayersOwnDevice) {
  start_basis({channel_step(17, "Zang", "Velko"), channel_step(18, "Keys", "Tolvane")});
  refused();
  c().data.device_owner = "Vrosk";
  refused();
  c().data.device_owner = "Velko";
  accepted();

  // Tolvane's step: without any presence only "allow_offline" lets it go ahead.
  refused();
  EXPECT_FAILS_WITH(api("soundcheck/measure", json{{"allow_offline", "true"}}), kUnseen);
  auto offline = api("soundcheck/measure", json{{"allow_offline", true}});
  ASSERT_OK(offline);
  EXPECT_EQ((*offline)["phase"], "reading");
}

TEST_F(MeasurePresence, AFreshAcknowledgementOfThisRunAtItsRevision) {
  start_basis({channel_step(18, "Gitaar", "Vrosk")});
  c().data.device_owner = "Velko";
  const json now = status();
  const std::string run = now.at("run");
  const std::uint64_t rev = now.at("rev");
  struct Case {
    const char* what;
    const char* member;
    int seen_ms;
    json ack;
  };
  const Case refusals[] = {
      {"no acknowledgement", "Vrosk", 0, nullptr},
      {"seen 6 s ago", "Vrosk", 6000, json{{"run", run}, {"rev", rev}}},
      {"another run", "Vrosk", 0, json{{"run", kOtherRun}, {"rev", rev}}},
      {"an earlier revision", "Vrosk", 0, json{{"run", run}, {"rev", rev - 1}}},
      {"another member's device", "Zeft", 0, json{{"run", run}, {"rev", rev}}},
  };
  for (const Case& refusal : refusals) {
    SCOPED_TRACE(refusal.what);
    exchange(refusal.member, refusal.seen_ms, refusal.ack);
    refused();
  }
  exchange("Vrosk", 5000, json{{"run", run}, {"rev", rev}});
  accepted();
}

TEST_F(MeasurePresence, AFreshBandLinkEntryWithSoundcheckProtocolOne) {
  start_basis({channel_step(19, "Bas", "Zeft")});
  linked("Zeft", 0s, false);
  refused("soundcheck/remeasure");
  linked("Zeft", 6s, true);
  refused("soundcheck/remeasure");
  linked("Velko", 0s, true);
  refused("soundcheck/remeasure");
  linked("Zeft", 5s, true);
  accepted("soundcheck/remeasure");
}

}  // namespace
}  // namespace korvala_core::testing
