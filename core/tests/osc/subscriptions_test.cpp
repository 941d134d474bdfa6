#include <korvala_core/osc/subscriptions.hpp>

#include <cmath>
#include <cstring>

#include "osc/mix_fixture.hpp"

namespace korvala_core::osc {
namespace {

using testing::MixTest;
using namespace std::chrono_literals;

Bytes blob_of(std::uint32_t header, const std::vector<std::uint32_t>& words) {
  Bytes blob;
  const auto put = [&blob](std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) blob.push_back(static_cast<std::uint8_t>(value >> shift));
  };
  put(header);
  for (const auto word : words) put(word);
  return blob;
}

std::uint32_t bits(float value) {
  std::uint32_t raw = 0;
  std::memcpy(&raw, &value, sizeof raw);
  return raw;
}

std::vector<std::uint32_t> floats(float value) { return std::vector<std::uint32_t>(16, bits(value)); }

TEST(PushBlob, ReadsSixteenLittleEndianValues) {
  auto words = floats(0.5f);
  words[15] = bits(0.25f);
  auto levels = subscriptions::push_values("level", {Arg::Blob(blob_of(68, words))});
  ASSERT_TRUE(levels.has_value());
  EXPECT_EQ((*levels)[0], 0.5);
  EXPECT_EQ((*levels)[15], 0.25);

  std::vector<std::uint32_t> ons(16, 1);
  ons[3] = 0;
  auto on = subscriptions::push_values("on", {Arg::Blob(blob_of(68, ons))});
  ASSERT_TRUE(on.has_value());
  EXPECT_EQ((*on)[3], 0.0);
  EXPECT_EQ((*on)[4], 1.0);
}

TEST(PushBlob, MalformedPushesAreRefusedWhole) {
  Bytes short_blob = blob_of(68, floats(0.5f));
  short_blob.resize(64);
  const std::vector<std::pair<std::string, std::vector<Arg>>> refused{
      {"level", {Arg::Blob(blob_of(64, floats(0.5f)))}},                         // size word of the values only
      {"level", {Arg::Blob(short_blob)}},
      {"level", {Arg::Blob(blob_of(68, floats(1.5f)))}},                         // beyond 0..1
      {"pan", {Arg::Blob(blob_of(68, floats(std::nanf(""))))}},
      {"on", {Arg::Blob(blob_of(68, std::vector<std::uint32_t>(16, 2)))}},       // on is 0 or 1 only
      {"level", {Arg::Blob(blob_of(68, floats(0.5f))), Arg::Int(1)}},            // one argument only
      {"level", {Arg::Float(0.5f)}},
  };
  for (std::size_t i = 0; i < refused.size(); ++i) {
    EXPECT_FALSE(subscriptions::push_values(refused[i].first, refused[i].second).has_value()) << i;
  }
  EXPECT_EQ(subscriptions::pattern(5, "level"), "/ch/**/mix/05/level");
}

class MonitorMix : public MixTest {
 protected:
  void SetUp() override {
    MixTest::SetUp();
    ASSERT_OK(x32->connect(testing::stage_config()));
    sim->clear_log();
  }

  // The subscription messages of the log as "address alias[ pattern]".
  std::vector<std::string> subscription_log() const {
    std::vector<std::string> out;
    for (const auto& entry : sim->log()) {
      if (entry.address != "/formatsubscribe" && entry.address != "/renew" && entry.address != "/unsubscribe") continue;
      std::string line = entry.address;
      for (const auto& arg : entry.args) line += " " + arg.text();
      out.push_back(line);
    }
    return out;
  }

  std::size_t queries() const {
    std::size_t count = 0;
    for (const auto& entry : sim->log()) count += entry.args.empty() ? 1 : 0;
    return count;
  }

  // Pushes every live subscription, then makes one query: the pushes left the simulator before
  // its answer, so the client has filed them when the query returns.
  void push() {
    sim->push_subscriptions();
    ASSERT_OK(x32->query_until("/status"));
    sim->clear_log();
  }

  void file(const std::string& address, const Bytes& blob, std::uint16_t port) {
    const Bytes datagram = encode(address, {Arg::Blob(blob)});
    x32->accept_subscription_packet(Sender{true, Endpoint{Ipv4::loopback(), port}}, datagram);
  }
};

TEST_F(MonitorMix, SubscribesThenServesFromTheCacheRenewsAndMoves) {
  auto first = subscriptions::read_monitor_mix(*x32, mix_on(1));
  ASSERT_OK(first);
  EXPECT_EQ(subscription_log(), (std::vector<std::string>{
                                    "/formatsubscribe /kv/1/1/level /ch/**/mix/01/level 17 32 20",
                                    "/formatsubscribe /kv/1/1/pan /ch/**/mix/01/pan 17 32 20",
                                    "/formatsubscribe /kv/1/1/on /ch/**/mix/01/on 17 32 20"}));
  EXPECT_EQ(queries(), 50u);  // no pushes yet: the direct read
  EXPECT_EQ(*first, *x32->read_mix(mix_on(1)));

  sim->set("/ch/17/mix/01/level", {Arg::Float(0.5f)});
  sim->set("/ch/17/mix/01/pan", {Arg::Float(0.25f)});
  sim->set("/ch/17/mix/01/on", {Arg::Int(0)});
  push();
  clock->advance(1s);
  auto cached = subscriptions::read_monitor_mix(*x32, mix_on(1));
  ASSERT_OK(cached);
  EXPECT_TRUE(subscription_log().empty());  // renewal not due yet
  EXPECT_EQ(x32sim::addresses(sim->log()), (std::vector<std::string>{"/bus/01/mix/fader", "/bus/02/mix/fader"}));
  EXPECT_EQ(cached->sends.at("17"), (Send{-10.0, -50.0, false}));
  EXPECT_EQ(cached->sends.at("18"), (Send{-90.0, 0.0, true}));

  clock->advance(2s);
  push();
  auto renewed = subscriptions::read_monitor_mix(*x32, mix_on(1));
  ASSERT_OK(renewed);
  EXPECT_EQ(subscription_log(), (std::vector<std::string>{"/renew /kv/1/1/level", "/renew /kv/1/1/pan",
                                                           "/renew /kv/1/1/on"}));
  EXPECT_EQ(queries(), 2u);

  sim->clear_log();
  ASSERT_OK(subscriptions::read_monitor_mix(*x32, mix_on(3)));
  EXPECT_EQ(subscription_log(), (std::vector<std::string>{
                                    "/unsubscribe /kv/1/1/level", "/unsubscribe /kv/1/1/pan", "/unsubscribe /kv/1/1/on",
                                    "/formatsubscribe /kv/2/3/level /ch/**/mix/03/level 17 32 20",
                                    "/formatsubscribe /kv/2/3/pan /ch/**/mix/03/pan 17 32 20",
                                    "/formatsubscribe /kv/2/3/on /ch/**/mix/03/on 17 32 20"}));
}

TEST_F(MonitorMix, CorruptAndShortPushesAreIgnored) {
  ASSERT_OK(subscriptions::read_monitor_mix(*x32, mix_on(1)));
  for (const auto fault : {&x32sim::SubscriptionFaults::corrupt_header, &x32sim::SubscriptionFaults::short_blob}) {
    sim->with_state([fault](x32sim::SimState& state) {
      state.subscriptions.faults = {};
      state.subscriptions.faults.*fault = true;
    });
    push();
    EXPECT_TRUE(x32->subscription().cache.empty());
    ASSERT_OK(subscriptions::read_monitor_mix(*x32, mix_on(1)));
    EXPECT_EQ(queries(), 50u);  // read directly
    sim->clear_log();
  }
}

TEST_F(MonitorMix, PushesToAnOldGenerationOrFromAnotherSenderAreIgnored) {
  ASSERT_OK(subscriptions::read_monitor_mix(*x32, mix_on(1)));
  ASSERT_OK(subscriptions::read_monitor_mix(*x32, mix_on(3)));  // generation 2 on bus 3
  sim->with_state([](x32sim::SimState& state) { state.subscriptions.faults.push_retired = true; });
  push();
  ASSERT_EQ(x32->subscription().cache.size(), 3u);
  // The retired aliases of generation 1 pushed +10 dB everywhere; none of it was filed.
  EXPECT_EQ(x32->subscription().cache.at("level").values[0], 0.0);

  // The same push at the current alias from the simulator's second port is not the mixer's.
  file("/kv/2/3/level", blob_of(68, floats(1.0f)), sim->other_port());
  EXPECT_EQ(x32->subscription().cache.at("level").values[0], 0.0);
  file("/kv/1/3/level", blob_of(68, floats(1.0f)), sim->port());
  EXPECT_EQ(x32->subscription().cache.at("level").values[0], 0.0);
  file("/kv/2/3/level", blob_of(68, floats(1.0f)), sim->port());
  EXPECT_EQ(x32->subscription().cache.at("level").values[0], 1.0);

  // An "on" push with a value other than 0 or 1 keeps the old entry.
  std::vector<std::uint32_t> ons(16, 1);
  ons[5] = 2;
  const auto before = x32->subscription().cache.at("on").values;
  file("/kv/2/3/on", blob_of(68, ons), sim->port());
  EXPECT_EQ(x32->subscription().cache.at("on").values, before);
}

TEST_F(MonitorMix, OwnSendWriteMakesTheNextReadSubscribeAnew) {
  ASSERT_OK(subscriptions::read_monitor_mix(*x32, mix_on(1)));
  push();
  ASSERT_EQ(x32->subscription().cache.size(), 3u);
  ASSERT_OK(x32->set_send(17, 1, Send{-10.0, 0.0, true}));
  EXPECT_TRUE(x32->subscription().dirty);
  EXPECT_TRUE(x32->subscription().cache.empty());
  sim->clear_log();
  ASSERT_OK(subscriptions::read_monitor_mix(*x32, mix_on(1)));
  const auto log = subscription_log();
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(log[0], "/unsubscribe /kv/1/1/level");
  EXPECT_EQ(log[3], "/formatsubscribe /kv/2/1/level /ch/**/mix/01/level 17 32 20");
  EXPECT_FALSE(x32->subscription().dirty);
}

TEST_F(MonitorMix, StaleCacheIsReadDirectlyAndSilenceEndsTheSubscription) {
  ASSERT_OK(subscriptions::read_monitor_mix(*x32, mix_on(1)));
  push();
  clock->advance(1501ms);
  ASSERT_OK(subscriptions::read_monitor_mix(*x32, mix_on(1)));
  EXPECT_TRUE(subscription_log().empty());
  EXPECT_EQ(queries(), 50u);  // older than 1.5 s: not shown

  sim->clear_log();
  clock->advance(6s);  // no call for more than 5 s
  ASSERT_OK(subscriptions::read_monitor_mix(*x32, mix_on(1)));
  const auto log = subscription_log();
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(log[5], "/formatsubscribe /kv/2/1/on /ch/**/mix/01/on 17 32 20");
}

// Snapshots go on every second after the pushes stopped: the renewal falls due at 3 s, and once
// the last push is 6 s old the subscription counts as lapsed and is made anew, although reads
// never paused for more than 5 s.
TEST_F(MonitorMix, WithoutPushesSnapshotsRenewAtThreeSecondsAndSubscribeAnewAtSix) {
  ASSERT_OK(subscriptions::read_monitor_mix(*x32, mix_on(1)));
  push();
  ASSERT_EQ(x32->subscription().cache.size(), 3u);
  const SteadyPoint pushed = x32->subscription().cache.at("level").received;
  std::vector<std::string> seen;
  for (int second = 1; second <= 6; ++second) {
    clock->advance(pushed + std::chrono::seconds(second) - clock->steady_now());
    sim->clear_log();
    ASSERT_OK(subscriptions::read_monitor_mix(*x32, mix_on(1)));
    const auto log = subscription_log();
    seen.push_back(std::to_string(second) + " s: " +
                   (log.empty() ? "nothing" : log.front() + " and " + std::to_string(log.size() - 1) + " more"));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"1 s: nothing", "2 s: nothing", "3 s: /renew /kv/1/1/level and 2 more",
                                            "4 s: nothing", "5 s: nothing",
                                            "6 s: /unsubscribe /kv/1/1/level and 5 more"}));
  EXPECT_EQ(x32->subscription().generation, 2u);
}

TEST_F(MonitorMix, CacheExactlyOneAndAHalfSecondsOldIsStillShown) {
  ASSERT_OK(subscriptions::read_monitor_mix(*x32, mix_on(1)));
  push();
  clock->advance(1500ms);
  ASSERT_OK(subscriptions::read_monitor_mix(*x32, mix_on(1)));
  EXPECT_EQ(queries(), 2u);
}

TEST_F(MonitorMix, BusMustBeAnOddLeftBus) {
  for (const std::uint8_t bus : {16, 0, 2}) {
    EXPECT_FAILS_WITH(subscriptions::read_monitor_mix(*x32, mix_on(bus)), "Ongeldige stereomonitorbus");
  }
  EXPECT_TRUE(sim->log().empty());
  EXPECT_FALSE(x32->subscription().subscribed);
}

TEST_F(MixTest, UnconnectedClientReadsDirectlyWithoutSubscribing) {
  auto got = subscriptions::read_monitor_mix(*x32, mix_on(2));
  ASSERT_OK(got);
  EXPECT_EQ(sim->log().size(), 50u);
  EXPECT_FALSE(x32->subscription().subscribed);
}

}  // namespace
}  // namespace korvala_core::osc

namespace korvala_core::osc {
namespace {

class LivePushes : public testing::SimTest {};

TEST_F(LivePushes, PushesAtTheSimulatorsRateFeedTheCache) {
  sim->set_push_interval(std::chrono::milliseconds(20));
  sim->set("/ch/25/mix/05/level", {Arg::Float(0.75f)});
  X32 x32 = client();
  ASSERT_OK(x32.connect(testing::stage_config()));
  const Mix mix = testing::mix_on(5);
  ASSERT_OK(subscriptions::read_monitor_mix(x32, mix));
  const auto clock = veltra_support::system_clock();
  for (int i = 0; i < 250 && x32.subscription().cache.size() < 3; ++i) {
    clock->sleep_for(std::chrono::milliseconds(20));
    ASSERT_OK(x32.drain());
  }
  ASSERT_EQ(x32.subscription().cache.size(), 3u);
  sim->clear_log();
  auto got = subscriptions::read_monitor_mix(x32, mix);
  ASSERT_OK(got);
  EXPECT_EQ(got->sends.at("25").level_db, 0.0);
  for (const auto& entry : sim->log()) {
    EXPECT_TRUE(entry.address == "/bus/05/mix/fader" || entry.address == "/bus/06/mix/fader" ||
                entry.address == "/renew")
        << entry.address;
  }
}

}  // namespace
}  // namespace korvala_core::osc
