#include <korvala_core/osc/subscriptions.hpp>

#include <cmath>
#include <cstring>
#include <functional>

#include <korvala_core/osc/sends.hpp>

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
  // Queries of channel sends: 48 for one direct read of a pair's sends.
  std::size_t send_queries() const {
    std::size_t count = 0;
    for (const auto& entry : sim->log()) count += entry.args.empty() && entry.address.starts_with("/ch/") ? 1 : 0;
    return count;
  }

  // The channel send queries in the log, in order.
  std::vector<std::string> send_query_addresses() const {
    std::vector<std::string> out;
    for (const auto& entry : sim->log()) {
      if (entry.args.empty() && entry.address.starts_with("/ch/")) out.push_back(entry.address);
    }
    return out;
  }
  std::vector<std::string> node_requests() const { return testing::sim_node_requests(*sim); }

  // One query after the client's own writes, so the simulator has logged them all.
  void settle() { ASSERT_OK(x32->query_until("/status")); }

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

  const Subscription& held(unsigned bus) const {
    const Subscription* found = x32->subscription(bus);
    EXPECT_NE(found, nullptr) << bus;
    static const Subscription none;
    return found != nullptr ? *found : none;
  }
};

TEST_F(MonitorMix, SubscribesThenServesFromTheCacheAndRenews) {
  auto first = subscriptions::read_monitor_mix(*x32, mix_on(1));
  ASSERT_OK(first);
  EXPECT_EQ(subscription_log(), (std::vector<std::string>{
                                    "/formatsubscribe /kv/1/1/level /ch/**/mix/01/level 17 32 20",
                                    "/formatsubscribe /kv/1/1/pan /ch/**/mix/01/pan 17 32 20",
                                    "/formatsubscribe /kv/1/1/on /ch/**/mix/01/on 17 32 20"}));
  EXPECT_EQ(queries(), 50u);  // no pushes yet: the direct read, master included
  EXPECT_EQ(*first, *x32->read_mix(mix_on(1)));

  sim->set("/ch/17/mix/01/level", {Arg::Float(0.5f)});
  sim->set("/ch/17/mix/01/pan", {Arg::Float(0.25f)});
  sim->set("/ch/17/mix/01/on", {Arg::Int(0)});
  push();
  clock->advance(1s);
  auto cached = subscriptions::read_monitor_mix(*x32, mix_on(1));
  ASSERT_OK(cached);
  // Renewal not due yet, the sends from the cache and the master read less than 3 s ago.
  EXPECT_TRUE(sim->log().empty());
  EXPECT_EQ(cached->sends.at("17"), (Send{-10.0, -50.0, false}));
  EXPECT_EQ(cached->sends.at("18"), (Send{-90.0, 0.0, true}));

  clock->advance(2s);
  push();
  auto renewed = subscriptions::read_monitor_mix(*x32, mix_on(1));
  ASSERT_OK(renewed);
  EXPECT_EQ(subscription_log(), (std::vector<std::string>{"/renew /kv/1/1/level", "/renew /kv/1/1/pan",
                                                           "/renew /kv/1/1/on"}));
  EXPECT_EQ(x32sim::addresses(sim->log()),
            (std::vector<std::string>{"/renew", "/renew", "/renew", "/bus/01/mix/fader", "/bus/02/mix/fader"}));
}

// Five members' mixes on five pairs: each pair gets its own subscription and cache, so once the
// pushes arrive none of them is read send by send, and each shows its own pair's values.
TEST_F(MonitorMix, FivePairsEachKeepTheirOwnSubscriptionCacheAndRenewal) {
  const std::vector<std::uint8_t> buses{1, 3, 5, 7, 9};
  for (std::size_t i = 0; i < buses.size(); ++i) {
    // Channel 20 of each pair at a level of its own.
    sim->set("/ch/20/mix/" + two_digits(buses[i]) + "/level", {Arg::Float(0.5f - 0.0625f * static_cast<float>(i))});
  }
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < buses.size(); ++i) {
    ASSERT_OK(subscriptions::read_monitor_mix(*x32, mix_on(buses[i])));
    for (const char* field : {"level", "pan", "on"}) {
      const std::string bus = std::to_string(buses[i]);
      expected.push_back("/formatsubscribe /kv/" + std::to_string(i + 1) + "/" + bus + "/" + field +
                         " /ch/**/mix/" + two_digits(buses[i]) + "/" + field + " 17 32 20");
    }
  }
  EXPECT_EQ(subscription_log(), expected);  // nobody's subscription was moved or released
  EXPECT_EQ(x32->subscriptions().size(), 5u);

  push();
  std::vector<double> levels;
  std::vector<std::string> renewed;
  for (int second = 1; second <= 4; ++second) {
    clock->advance(1s);
    push();
    levels.clear();
    for (const auto bus : buses) {
      auto got = subscriptions::read_monitor_mix(*x32, mix_on(bus));
      ASSERT_OK(got);
      levels.push_back(got->sends.at("20").level_db);
    }
    EXPECT_EQ(send_queries(), 0u) << second;
    settle();
    for (const auto& line : subscription_log()) renewed.push_back(line);
  }
  // Each pair renewed its own aliases once, three seconds after its own subscription.
  std::vector<std::string> renewals;
  for (std::size_t i = 0; i < buses.size(); ++i) {
    for (const char* field : {"level", "pan", "on"}) {
      renewals.push_back("/renew /kv/" + std::to_string(i + 1) + "/" + std::to_string(buses[i]) + "/" + field);
    }
  }
  EXPECT_EQ(renewed, renewals);
  ASSERT_EQ(levels.size(), 5u);
  for (std::size_t i = 0; i < buses.size(); ++i) {
    EXPECT_EQ(levels[i], *level_to_db(0.5 - 0.0625 * static_cast<double>(i))) << i;
  }

  // Pair 1 is read on alone: after more than 5 s without a read the others are let go.
  std::vector<std::string> released;
  for (int second = 1; second <= 6; ++second) {
    clock->advance(1s);
    push();
    ASSERT_OK(subscriptions::read_monitor_mix(*x32, mix_on(1)));
    settle();
    for (const auto& line : subscription_log()) {
      if (line.starts_with("/unsubscribe")) released.push_back(line);
    }
  }
  ASSERT_EQ(released.size(), 12u);
  EXPECT_EQ(released.front(), "/unsubscribe /kv/2/3/level");
  EXPECT_EQ(released.back(), "/unsubscribe /kv/5/9/on");
  EXPECT_EQ(x32->subscriptions().size(), 1u);
}

TEST_F(MonitorMix, CorruptAndShortPushesAreIgnored) {
  ASSERT_OK(subscriptions::read_monitor_mix(*x32, mix_on(1)));
  for (const auto fault : {&x32sim::SubscriptionFaults::corrupt_header, &x32sim::SubscriptionFaults::short_blob}) {
    sim->with_state([fault](x32sim::SimState& state) {
      state.subscriptions.faults = {};
      state.subscriptions.faults.*fault = true;
    });
    push();
    EXPECT_TRUE(held(1).cache.empty());
    // The reading of the sends is too old to be shown again: it is brought up to date from their
    // node lines, which show nothing changed.
    clock->advance(2s);
    ASSERT_OK(subscriptions::read_monitor_mix(*x32, mix_on(1)));
    EXPECT_EQ(node_requests().size(), 16u);
    EXPECT_EQ(send_queries(), 0u);
    sim->clear_log();
  }
}

TEST_F(MonitorMix, PushesToAnOldGenerationOrFromAnotherSenderAreIgnored) {
  ASSERT_OK(subscriptions::read_monitor_mix(*x32, mix_on(3)));
  clock->advance(6s);
  ASSERT_OK(subscriptions::read_monitor_mix(*x32, mix_on(3)));  // lapsed: generation 2 on bus 3
  sim->with_state([](x32sim::SimState& state) { state.subscriptions.faults.push_retired = true; });
  push();
  ASSERT_EQ(held(3).cache.size(), 3u);
  // The retired aliases of generation 1 pushed +10 dB everywhere; none of it was filed.
  EXPECT_EQ(held(3).cache.at("level").values[0], 0.0);

  // The same push at the current alias from the simulator's second port is not the mixer's.
  file("/kv/2/3/level", blob_of(68, floats(1.0f)), sim->other_port());
  EXPECT_EQ(held(3).cache.at("level").values[0], 0.0);
  file("/kv/1/3/level", blob_of(68, floats(1.0f)), sim->port());
  EXPECT_EQ(held(3).cache.at("level").values[0], 0.0);
  file("/kv/2/3/level", blob_of(68, floats(1.0f)), sim->port());
  EXPECT_EQ(held(3).cache.at("level").values[0], 1.0);

  // An "on" push with a value other than 0 or 1 keeps the old entry.
  std::vector<std::uint32_t> ons(16, 1);
  ons[5] = 2;
  const auto before = held(3).cache.at("on").values;
  file("/kv/2/3/on", blob_of(68, ons), sim->port());
  EXPECT_EQ(held(3).cache.at("on").values, before);
}

// A confirmed write gives the new send by its own read-back: that goes into the pair's cache,
// so the next read shows it without subscribing anew or reading the pair send by send.
TEST_F(MonitorMix, OwnConfirmedWriteFilesItsReadBackIntoThePairsCache) {
  ASSERT_OK(subscriptions::read_monitor_mix(*x32, mix_on(1)));
  ASSERT_OK(subscriptions::read_monitor_mix(*x32, mix_on(3)));
  push();
  ASSERT_EQ(held(1).cache.size(), 3u);
  auto written = x32->set_send(17, 1, Send{-20.0, 40.0, false});
  ASSERT_OK(written);
  ASSERT_OK(x32->set_fx_send(1, 1, Send{-30.0, 0.0, true}));  // not a subscribed source
  ASSERT_OK(x32->set_send(18, 3, Send{-5.0, 0.0, true}));     // another member's pair
  EXPECT_FALSE(held(1).dirty);
  sim->clear_log();
  auto got = subscriptions::read_monitor_mix(*x32, mix_on(1));
  ASSERT_OK(got);
  EXPECT_TRUE(sim->log().empty());
  EXPECT_EQ(got->sends.at("17"), *written);
  EXPECT_EQ(got->sends.at("17").level_db, -20.0);
  EXPECT_FALSE(got->sends.at("17").on);
  EXPECT_EQ(got->sends.at("18"), (Send{-90.0, 0.0, true}));
  auto other = subscriptions::read_monitor_mix(*x32, mix_on(3));
  ASSERT_OK(other);
  EXPECT_EQ(other->sends.at("18").level_db, -5.0);
  EXPECT_EQ(other->sends.at("17").level_db, -90.0);
  EXPECT_TRUE(sim->log().empty());
}

// A write that was not confirmed leaves the mixer's state unknown: the pair's cache and reading
// are dropped and the next read subscribes anew and reads the sends directly.
TEST_F(MonitorMix, UnconfirmedWriteMakesTheNextReadSubscribeAnew) {
  ASSERT_OK(subscriptions::read_monitor_mix(*x32, mix_on(1)));
  push();
  sim->with_state([](x32sim::SimState& state) { state.links.faults.right_bus_frozen = true; });
  auto written = x32->set_send(17, 1, Send{-20.0, 0.0, true});
  ASSERT_FALSE(written.ok());
  EXPECT_TRUE(written.error().uncertain);
  EXPECT_TRUE(held(1).dirty);
  EXPECT_TRUE(held(1).cache.empty());
  EXPECT_FALSE(held(1).reading.has_value());
  sim->clear_log();
  ASSERT_OK(subscriptions::read_monitor_mix(*x32, mix_on(1)));
  const auto log = subscription_log();
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(log[0], "/unsubscribe /kv/1/1/level");
  EXPECT_EQ(log[3], "/formatsubscribe /kv/2/1/level /ch/**/mix/01/level 17 32 20");
  EXPECT_EQ(send_queries(), 48u);
  EXPECT_FALSE(held(1).dirty);
}

TEST_F(MonitorMix, StaleCacheIsReadDirectlyAndSilenceEndsTheSubscription) {
  ASSERT_OK(subscriptions::read_monitor_mix(*x32, mix_on(1)));
  push();
  clock->advance(1501ms);
  ASSERT_OK(subscriptions::read_monitor_mix(*x32, mix_on(1)));
  EXPECT_TRUE(subscription_log().empty());
  EXPECT_EQ(send_queries(), 48u);  // older than 1.5 s: not shown; the reading is older than the pushes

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
  ASSERT_EQ(held(1).cache.size(), 3u);
  const SteadyPoint pushed = held(1).cache.at("level").received;
  std::vector<std::string> seen;
  for (int second = 1; second <= 6; ++second) {
    clock->advance(pushed + std::chrono::seconds(second) - clock->steady_now());
    sim->clear_log();
    ASSERT_OK(subscriptions::read_monitor_mix(*x32, mix_on(1)));
    settle();
    const auto log = subscription_log();
    seen.push_back(std::to_string(second) + " s: " +
                   (log.empty() ? "nothing" : log.front() + " and " + std::to_string(log.size() - 1) + " more"));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"1 s: nothing", "2 s: nothing", "3 s: /renew /kv/1/1/level and 2 more",
                                            "4 s: nothing", "5 s: nothing",
                                            "6 s: /unsubscribe /kv/1/1/level and 5 more"}));
  EXPECT_EQ(held(1).generation, 2u);
}

// Without pushes a reading is brought up to date from its sends' node lines, one request a send:
// a send whose line shows what the reading holds is kept, and only a changed send is read again
// value by value, as is a send whose line does not come or does not read as a send.
TEST_F(MonitorMix, WithoutPushesAReadingIsBroughtUpToDateFromTheSendsNodeLines) {
  ASSERT_OK(subscriptions::read_monitor_mix(*x32, mix_on(1)));
  EXPECT_EQ(send_queries(), 48u);  // no reading yet: the direct read
  EXPECT_TRUE(node_requests().empty());
  struct Case {
    const char* name;
    std::function<void()> change;
    std::vector<unsigned> read_again;  // the channels read value by value
  };
  const std::vector<Case> cases{
      {"nothing changed", [] {}, {}},
      {"moved at the console",
       [this] {
         sim->set("/ch/18/mix/01/level", {Arg::Float(0.5f)});
         sim->set("/ch/25/mix/01/on", {Arg::Int(0)});
         sim->set("/ch/30/mix/01/pan", {Arg::Float(0.25f)});
       },
       {18, 25, 30}},
      {"a node that does not answer",
       [this] { sim->update_faults([](x32sim::Faults& f) { f.scene.silent_nodes = {"/ch/20/mix/01"}; }); },
       {20}},
      {"a line that does not read as a send", [this] { sim->set_node("/ch/21/mix/01", "ON loud +0 POST 0"); }, {21}},
  };
  std::vector<std::string> nodes;
  for (unsigned channel = 17; channel <= 32; ++channel) nodes.push_back("ch/" + std::to_string(channel) + "/mix/01");
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    sim->set_faults({});
    row.change();
    clock->advance(2s);
    sim->clear_log();
    const SteadyPoint asked = clock->steady_now();
    auto got = subscriptions::read_monitor_mix(*x32, mix_on(1));
    ASSERT_OK(got);
    EXPECT_EQ(node_requests(), nodes);
    std::vector<std::string> again;
    for (const unsigned channel : row.read_again) {
      for (const char* field : {"level", "pan", "on"}) again.push_back(send_address(channel_prefix(channel), 1, field));
    }
    EXPECT_EQ(send_query_addresses(), again);
    ASSERT_TRUE(held(1).reading.has_value());
    EXPECT_EQ(held(1).reading->read, asked);
    sim->set_faults({});
    auto direct = x32->read_mix(mix_on(1));
    ASSERT_OK(direct);
    EXPECT_EQ(got->sends, direct->sends);
  }
}

// A mixer none of whose send lines reads as a send: after one refresh that finds so, the pair's
// reading is read value by value again without asking for the lines.
TEST_F(MonitorMix, APairWhoseNodeLinesDoNotReadAsSendsIsReadValueByValue) {
  ASSERT_OK(subscriptions::read_monitor_mix(*x32, mix_on(1)));
  for (unsigned channel = 17; channel <= 32; ++channel) sim->set_node(send_node(channel_prefix(channel), 1), "ON");
  std::vector<std::pair<std::size_t, std::size_t>> asked;  // node requests and send queries of each read
  for (int read = 0; read < 2; ++read) {
    clock->advance(2s);
    sim->clear_log();
    ASSERT_OK(subscriptions::read_monitor_mix(*x32, mix_on(1)));
    asked.emplace_back(node_requests().size(), send_queries());
  }
  EXPECT_EQ(asked, (std::vector<std::pair<std::size_t, std::size_t>>{{16, 48}, {0, 48}}));
}

TEST_F(MonitorMix, CacheExactlyOneAndAHalfSecondsOldIsStillShown) {
  ASSERT_OK(subscriptions::read_monitor_mix(*x32, mix_on(1)));
  push();
  clock->advance(1500ms);
  ASSERT_OK(subscriptions::read_monitor_mix(*x32, mix_on(1)));
  EXPECT_EQ(queries(), 0u);
}

TEST_F(MonitorMix, BusMustBeAnOddLeftBus) {
  for (const std::uint8_t bus : {16, 0, 2}) {
    EXPECT_FAILS_WITH(subscriptions::read_monitor_mix(*x32, mix_on(bus)), "Ongeldige stereomonitorbus");
  }
  EXPECT_TRUE(sim->log().empty());
  EXPECT_TRUE(x32->subscriptions().empty());
}

TEST_F(MixTest, UnconnectedClientReadsDirectlyWithoutSubscribing) {
  auto got = subscriptions::read_monitor_mix(*x32, mix_on(2));
  ASSERT_OK(got);
  EXPECT_EQ(sim->log().size(), 50u);
  EXPECT_TRUE(x32->subscriptions().empty());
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
  const auto cached = [&x32] { return x32.subscription(5) != nullptr ? x32.subscription(5)->cache.size() : 0u; };
  for (int i = 0; i < 250 && cached() < 3; ++i) {
    clock->sleep_for(std::chrono::milliseconds(20));
    ASSERT_OK(x32.drain());
  }
  ASSERT_EQ(cached(), 3u);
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
