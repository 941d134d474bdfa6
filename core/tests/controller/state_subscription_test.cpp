// The state snapshot's live read through the monitor-mix subscription: pushes from the mixer
// feed the shown mix, the subscription is renewed while snapshots keep coming, made anew after a
// lapse, and made anew when one of the Controller's own writes touched the subscribed bus. One
// manual clock for the Controller and the simulated mixer.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <korvala_core/controller.hpp>
#include <korvala_core/osc/x32.hpp>

#include "controller/live_fixture.hpp"

namespace korvala_core::testing {
namespace {

using nlohmann::json;
using std::chrono::seconds;

class StateSubscription : public LiveTest {
 protected:
  void SetUp() override {
    LiveTest::SetUp();
    ASSERT_OK(connect("admin"));
    clock->advance(seconds(1));
    sim->clear_log();
  }

  // One Beheer snapshot (the shown member is Vrosk, pair 9-10) after the log was emptied.
  json snapshot() {
    sim->clear_log();
    auto answer = c().state("admin", std::nullopt);
    EXPECT_TRUE(answer.ok()) << (answer.ok() ? "" : answer.error());
    return answer.ok() ? *answer : json();
  }

  // The subscription messages of the log as "address alias".
  std::vector<std::string> subscription_log() const {
    std::vector<std::string> out;
    for (const auto& entry : sim->log()) {
      if (entry.address != "/formatsubscribe" && entry.address != "/renew" && entry.address != "/unsubscribe") continue;
      out.push_back(entry.address + " " + entry.args.at(0).text());
    }
    return out;
  }
  std::vector<std::string> subscribe(int generation) const {
    std::vector<std::string> out;
    for (const char* field : {"level", "pan", "on"}) {
      out.push_back("/formatsubscribe /kv/" + std::to_string(generation) + "/9/" + field);
    }
    return out;
  }
  std::vector<std::string> renew_or_drop(const std::string& what, int generation) const {
    std::vector<std::string> out;
    for (const char* field : {"level", "pan", "on"}) {
      out.push_back(what + " /kv/" + std::to_string(generation) + "/9/" + field);
    }
    return out;
  }

  // Reads of Vrosk's sends: 48 queries for a direct read; for a kept reading brought up to date,
  // one node request a send and three queries for each send found changed; none when the cache
  // served the mix.
  std::size_t send_queries() const {
    std::size_t count = 0;
    for (const auto& entry : sim->log()) {
      const bool query = entry.args.empty() && entry.address.rfind("/ch/", 0) == 0 &&
                         entry.address.find("/mix/09/") != std::string::npos;
      const bool node = entry.address == "/node" && entry.args.size() == 1 &&
                        entry.args[0].text().rfind("ch/", 0) == 0 && entry.args[0].text().ends_with("/mix/09");
      count += query || node ? 1 : 0;
    }
    return count;
  }
  std::size_t queries(const std::string& address) const {
    std::size_t count = 0;
    for (const auto& entry : sim->log()) count += entry.args.empty() && entry.address == address ? 1 : 0;
    return count;
  }

  // The mixer pushes every live subscription; the client files them with the next thing it
  // receives (the snapshot's scene check answers after them on the same socket).
  void push() { sim->push_subscriptions(); }
};

TEST_F(StateSubscription, PushesFeedTheShownMixRenewAtThreeSecondsAndResubscribeAfterALapse) {
  json answer = snapshot();
  EXPECT_EQ(subscription_log(), subscribe(1));
  EXPECT_EQ(send_queries(), 48u);  // no pushes yet: the direct read

  // Moved at the console: channel 17 of Vrosk's pair to -10 dB, panned hard left, off.
  sim->set("/ch/17/mix/09/level", {osc::Arg::Float(0.5f)});
  sim->set("/ch/17/mix/09/pan", {osc::Arg::Float(0.0f)});
  sim->set("/ch/17/mix/09/on", {osc::Arg::Int(0)});
  push();
  clock->advance(seconds(1));
  answer = snapshot();
  EXPECT_TRUE(subscription_log().empty());  // renewal not due yet
  EXPECT_EQ(send_queries(), 0u);
  EXPECT_EQ(queries("/bus/09/mix/fader"), 0u);  // the master was read less than 3 s ago
  EXPECT_EQ(queries("/bus/10/mix/fader"), 0u);
  EXPECT_EQ(answer["mix"]["sends"]["17"], (json{{"level_db", -10.0}, {"on", false}, {"pan", -100.0}}));
  EXPECT_EQ(c().data.mixes.at("Vrosk").sends.at("17").level_db, -10.0);

  // Three seconds after the subscription: renewed with the same aliases, still from the cache.
  clock->advance(seconds(2));
  push();
  answer = snapshot();
  EXPECT_EQ(subscription_log(), renew_or_drop("/renew", 1));
  EXPECT_EQ(send_queries(), 0u);
  EXPECT_EQ(queries("/bus/09/mix/fader"), 1u);  // and read again after 3 s
  EXPECT_EQ(queries("/bus/10/mix/fader"), 1u);

  // One second later nothing is due.
  clock->advance(seconds(1));
  push();
  (void)snapshot();
  EXPECT_TRUE(subscription_log().empty());
  EXPECT_EQ(send_queries(), 0u);

  // No snapshot for six seconds: the next one subscribes anew and reads the mixer, since the
  // pushes that arrive are for the old subscription: the first snapshot's reading is brought up
  // to date, channel 17 read again as its node line shows it moved.
  clock->advance(seconds(6));
  push();
  answer = snapshot();
  std::vector<std::string> expected = renew_or_drop("/unsubscribe", 1);
  for (const auto& line : subscribe(2)) expected.push_back(line);
  EXPECT_EQ(subscription_log(), expected);
  EXPECT_EQ(send_queries(), 16u + 3u);
  EXPECT_EQ(answer["mix"]["sends"]["17"]["level_db"], -10.0);

  clock->advance(seconds(1));
  push();
  (void)snapshot();
  EXPECT_TRUE(subscription_log().empty());
  EXPECT_EQ(send_queries(), 0u);
}

// A checked send write files its read-back into the written pair's cache: the next snapshot shows
// the new value from there, without subscribing anew or reading the mix send by send.
TEST_F(StateSubscription, AConfirmedWriteIsShownFromTheCacheByTheNextSnapshot) {
  (void)snapshot();
  push();
  clock->advance(seconds(1));
  push();
  const auto pushed_at = clock->steady_now();
  (void)snapshot();
  ASSERT_EQ(send_queries(), 0u);

  // A change of another member's mix (pair 1-2) leaves the subscription of pair 9-10 alone.
  ASSERT_OK(c().change_selected("Tolvane", json{{"channel", 18}, {"patch", {{"pan", 10}}}}, false));
  EXPECT_FALSE(c().x32->subscription(9)->dirty);

  ASSERT_OK(c().change_selected("Vrosk", json{{"channel", 18}, {"patch", {{"pan", -20}}}}, false));
  EXPECT_FALSE(c().x32->subscription(9)->dirty);
  EXPECT_EQ(c().x32->subscription(9)->cache.size(), 3u);
  // Past the one-second guard of the live read, with the pushes still under 1.5 s old.
  clock->advance(pushed_at + std::chrono::milliseconds(1400) - clock->steady_now());
  const json answer = snapshot();
  EXPECT_TRUE(subscription_log().empty());
  EXPECT_EQ(send_queries(), 0u);
  EXPECT_EQ(answer["mix"]["sends"]["18"]["pan"], -20.0);
  EXPECT_EQ(answer["mixes"]["Tolvane"]["sends"]["18"]["pan"], 10.0);
}

}  // namespace
}  // namespace korvala_core::testing
