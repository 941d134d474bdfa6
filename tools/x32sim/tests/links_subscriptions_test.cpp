/*
 * Exercises linked buses and timed pushes of parameter blobs over a real UDP socket, against a
 * simulator started afresh for each test. A test sends OSC messages, then looks either at the
 * simulator's store and state or at the datagrams that come back. Pushes leave on a timer once an
 * interval is set, or at once through push_subscriptions, which makes their number predictable.
 * Scenario lines and direct state changes switch the faults on. Pushes and answers arrive on the
 * same socket, so a test must read or drain them in turn.
 */
#include <x32sim/scenario.hpp>
#include <x32sim/simulator.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace x32sim {
namespace {

using korvala_core::osc::Arg;
using korvala_core::osc::Ipv4;
using korvala_core::osc::UdpSocket;

class SimFeatures : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = Simulator::start();
    ASSERT_TRUE(started.ok());
    sim = std::move(*started);
    auto bound = UdpSocket::bind(Ipv4::loopback(), 0);
    ASSERT_TRUE(bound.ok());
    socket = std::make_unique<UdpSocket>(std::move(*bound));
    ASSERT_TRUE(socket->set_read_timeout(std::chrono::seconds(2)).ok());
  }

  // Returns once the simulator has logged the message, so a following get or with_state sees its
  // effect. The log size has to be taken before sending; taken afterwards, it could already
  // include this message and the wait would run out.
  void send(const std::string& address, const std::vector<Arg>& args) {
    const std::size_t before = sim->log().size();
    ASSERT_TRUE(socket->send_to(sim->endpoint(), korvala_core::osc::encode(address, args)).ok());
    ASSERT_TRUE(sim->wait_for_log(before + 1, std::chrono::seconds(2)));
  }

  // The next datagram, decoded to its one message.
  std::optional<korvala_core::osc::Message> next() {
    std::vector<std::uint8_t> buffer(65535);
    auto got = socket->receive(buffer);
    // A timeout, a failed receive, an undecodable datagram and a bundle of several messages all
    // give nullopt, so a caller that expects silence cannot tell these apart.
    if (!got.ok() || !*got) return std::nullopt;
    auto messages = korvala_core::osc::decode(std::span<const std::uint8_t>(buffer.data(), (*got)->size));
    if (!messages.ok() || messages->size() != 1) return std::nullopt;
    return (*messages)[0];
  }

  std::unique_ptr<Simulator> sim;
  std::unique_ptr<UdpSocket> socket;
};

TEST_F(SimFeatures, LinkedPairsMoveTheRightBus) {
  send("/ch/17/mix/01/level", {Arg::Float(0.5f)});
  send("/ch/17/mix/01/pan", {Arg::Float(0.0f)});
  send("/ch/17/mix/01/on", {Arg::Int(0)});
  send("/bus/03/mix/fader", {Arg::Float(0.25f)});
  send("/ch/17/mix/13/level", {Arg::Float(0.5f)});  // 13-14 is not linked
  // Between aux inputs it is the neighbouring strip that follows, on the same bus: 07 moves 08 on
  // bus 01, and here the pan goes along.
  send("/auxin/07/mix/01/pan", {Arg::Float(0.1f)});
  EXPECT_EQ(sim->get("/ch/17/mix/02/level"), (std::vector<Arg>{Arg::Float(0.5f)}));
  EXPECT_EQ(sim->get("/ch/17/mix/02/pan"), (std::vector<Arg>{Arg::Float(0.5f)}));  // pan stays per bus
  EXPECT_EQ(sim->get("/ch/17/mix/02/on"), (std::vector<Arg>{Arg::Int(0)}));
  // A fader holds 1024 steps: 0.25 is kept as 256/1023, on both buses.
  EXPECT_EQ(sim->get("/bus/04/mix/fader"), (std::vector<Arg>{Arg::Float(static_cast<float>(256.0 / 1023.0))}));
  EXPECT_EQ(sim->get("/ch/17/mix/14/level"), (std::vector<Arg>{Arg::Float(0.0f)}));
  EXPECT_EQ(sim->get("/auxin/08/mix/01/pan"), (std::vector<Arg>{Arg::Float(0.1f)}));

  sim->with_state([](SimState& state) { state.links.faults.right_bus_frozen = true; });
  // Channel 18 has not been written yet, so a right bus left at 0.0 proves the freeze; on channel
  // 17 the earlier 0.5 would still be there.
  send("/ch/18/mix/01/level", {Arg::Float(0.5f)});
  EXPECT_EQ(sim->get("/ch/18/mix/02/level"), (std::vector<Arg>{Arg::Float(0.0f)}));
}

TEST_F(SimFeatures, SubscriptionsPushSixtyEightByteBlobsUntilUnsubscribed) {
  sim->set("/ch/32/mix/05/level", {Arg::Float(0.75f)});
  // The alias becomes the address of the pushes. The two stars in the pattern stand for the
  // channel number, which runs from 17 to 32.
  send("/formatsubscribe", {Arg::Text("/kv/1/5/level"), Arg::Text("/ch/**/mix/05/level"), Arg::Int(17), Arg::Int(32),
                            Arg::Int(20)});
  sim->set_push_interval(std::chrono::milliseconds(10));
  for (int i = 0; i < 2; ++i) {
    const auto push = next();
    ASSERT_TRUE(push.has_value());
    EXPECT_EQ(push->address, "/kv/1/5/level");
    ASSERT_EQ(push->args.size(), 1u);
    const auto& blob = push->args[0].as_blob();
    // Four bytes of header and one four-byte value for each of the 16 channels: 4 + 16 * 4 = 68.
    // Channel 32 is the sixteenth, so its value starts at 4 + 15 * 4 = 64. The header holds the
    // blob's own size, low byte first.
    ASSERT_EQ(blob.size(), 68u);
    EXPECT_EQ(blob[0], 68);
    EXPECT_EQ(blob[1] | blob[2] | blob[3], 0);
    float last = 0.0f;
    std::memcpy(&last, blob.data() + 64, 4);  // little-endian on this machine
    EXPECT_EQ(last, 0.75f);
  }
  sim->set_push_interval(std::chrono::milliseconds(0));
  send("/unsubscribe", {Arg::Text("/kv/1/5/level")});
  // Drain what the timer sent before it stopped, then an explicit push sends nothing.
  ASSERT_TRUE(socket->set_read_timeout(std::chrono::milliseconds(50)).ok());
  while (next()) {
  }
  // An explicit push does not depend on the timer, so silence here shows that the subscription
  // itself is gone.
  sim->push_subscriptions();
  EXPECT_FALSE(next().has_value());
}

// A client may hold subscriptions of several bus pairs at once; each is pushed at its own alias.
// Under no-push the subscriptions are still taken, and nothing is pushed.
TEST_F(SimFeatures, OneClientHoldsSubscriptionsOfSeveralPairsAndNoPushSilencesThem) {
  for (const char* bus : {"01", "05", "09"}) {
    // Bus 01 gets 0.25 and the other two 0.5, so a push of bus 09 that carried bus 01's value
    // would be noticed below.
    sim->set(std::string("/ch/17/mix/") + bus + "/level", {Arg::Float(bus[1] == '1' ? 0.25f : 0.5f)});
    for (const char* field : {"level", "on"}) {
      // Aliases use the bus number without its leading zero, "05" becoming "5", while the
      // parameter address keeps both digits.
      const std::string number = bus[0] == '0' ? std::string(1, bus[1]) : std::string(bus);
      send("/formatsubscribe", {Arg::Text("/kv/1/" + number + "/" + field),
                                Arg::Text(std::string("/ch/**/mix/") + bus + "/" + field), Arg::Int(17), Arg::Int(32),
                                Arg::Int(20)});
    }
  }
  sim->push_subscriptions();
  std::vector<std::string> pushed;
  for (int i = 0; i < 6; ++i) {
    const auto push = next();
    ASSERT_TRUE(push.has_value());
    pushed.push_back(push->address);
    if (push->address == "/kv/1/9/level") {
      float first = 0.0f;
      std::memcpy(&first, push->args.at(0).as_blob().data() + 4, 4);
      EXPECT_EQ(first, 0.5f);
    }
  }
  // Sorted because the test fixes which six pushes arrive, not their order.
  std::sort(pushed.begin(), pushed.end());
  EXPECT_EQ(pushed, (std::vector<std::string>{"/kv/1/1/level", "/kv/1/1/on", "/kv/1/5/level", "/kv/1/5/on",
                                              "/kv/1/9/level", "/kv/1/9/on"}));

  ASSERT_TRUE(apply_scenario_line(*sim, "fault no-push on").ok());
  send("/renew", {Arg::Text("/kv/1/5/level")});
  // Renewing an alias that is already held adds no entry, and no-push removes none: three buses
  // times two fields stay six.
  sim->with_state([](SimState& state) { EXPECT_EQ(state.subscriptions.active.size(), 6u); });
  ASSERT_TRUE(socket->set_read_timeout(std::chrono::milliseconds(100)).ok());
  sim->push_subscriptions();
  EXPECT_FALSE(next().has_value());

  // A mixer that keeps fewer: the client's newest subscription replaces its oldest.
  ASSERT_TRUE(apply_scenario_line(*sim, "fault max-subscriptions 2").ok());
  // Six are held, oldest first, from /kv/1/1/level to /kv/1/9/on. A seventh under a limit of 2
  // pushes out the five oldest, which leaves /kv/1/9/on and the new one.
  send("/formatsubscribe", {Arg::Text("/kv/2/3/pan"), Arg::Text("/ch/**/mix/03/pan"), Arg::Int(17), Arg::Int(32),
                            Arg::Int(20)});
  sim->with_state([](SimState& state) {
    ASSERT_EQ(state.subscriptions.active.size(), 2u);
    EXPECT_EQ(state.subscriptions.active[0].alias, "/kv/1/9/on");
    EXPECT_EQ(state.subscriptions.active[1].alias, "/kv/2/3/pan");
  });
}

}  // namespace
}  // namespace x32sim

namespace x32sim {
namespace {

TEST(SimScenario, LinkAndPushFaultLines) {
  auto started = Simulator::start();
  ASSERT_TRUE(started.ok());
  auto& sim = **started;
  // A switch fault without a word after it is turned on, the same as with "on"; "off" clears it.
  for (const char* line : {"fault right-bus-frozen", "fault right-bus-lag-ms 30", "fault corrupt-push-header on",
                           "fault short-push", "fault push-retired off", "fault push-ms 0", "fault no-push"}) {
    EXPECT_TRUE(apply_scenario_line(sim, line).ok()) << line;
  }
  // A refused line leaves the fault as it was: the lag is still 30 ms below.
  EXPECT_FALSE(apply_scenario_line(sim, "fault right-bus-lag-ms x").ok());
  sim.with_state([](SimState& state) {
    EXPECT_TRUE(state.links.faults.right_bus_frozen);
    EXPECT_EQ(state.links.faults.right_bus_lag, std::chrono::milliseconds(30));
    EXPECT_TRUE(state.subscriptions.faults.corrupt_header);
    EXPECT_TRUE(state.subscriptions.faults.short_blob);
    EXPECT_FALSE(state.subscriptions.faults.push_retired);
    EXPECT_TRUE(state.subscriptions.faults.no_push);
  });
}

}  // namespace
}  // namespace x32sim
