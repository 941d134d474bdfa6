// The simulated mixer's input map and meter stream hold to the mixer's OSC protocol: each
// address answers with the argument types and node texts the console sends, values stay on the
// console's grids, the parameters and their node texts are one store, and the meter stream has
// the console's packet layout, rate and subscription lifetime.
#include <x32sim/input_map.hpp>
#include <x32sim/meters.hpp>
#include <x32sim/scenario.hpp>
#include <x32sim/simulator.hpp>

#include <korvala_core/osc/x32.hpp>

#include <gtest/gtest.h>
#include <veltra_support/testing/matchers.hpp>

#include "sim_client.hpp"

#include <bit>
#include <cmath>

namespace x32sim {
namespace {

using korvala_core::osc::Ipv4;
using korvala_core::osc::UdpSocket;
using korvala_core::osc::X32;

class InputMapContract : public SimClient {
 protected:
  std::string tags(const std::string& address) {
    auto answer = mixer->query_until(address);
    if (!answer.ok()) return answer.error().message;
    std::string out = ",";
    for (const auto& arg : *answer) out += arg.tag();
    return out;
  }
};

// What a console answers to the queries of an input-map read: one Int for sources, switches,
// phantom power and the routing switch; one Float for trims and gains; the factory values.
TEST_F(InputMapContract, QueriesAnswerTheConsolesTypesAndFactoryValues) {
  struct Case {
    const char* address;
    const char* tags;
  };
  for (const Case& c : {Case{"/ch/01/config/source", ",i"}, Case{"/ch/32/config/source", ",i"},
                        Case{"/ch/17/preamp/trim", ",f"}, Case{"/ch/17/gate/on", ",i"}, Case{"/ch/17/dyn/on", ",i"},
                        Case{"/headamp/000/gain", ",f"}, Case{"/headamp/127/gain", ",f"},
                        Case{"/headamp/127/phantom", ",i"}, Case{"/config/linkcfg/hadly", ",i"},
                        Case{"/config/chlink/1-2", ",i"}, Case{"/config/chlink/31-32", ",i"},
                        Case{"/config/routing/routswitch", ",i"}, Case{"/auxin/01/preamp/trim", ",f"},
                        Case{"/auxin/08/preamp/trim", ",f"}}) {
    EXPECT_EQ(tags(c.address), c.tags) << c.address;
  }
  EXPECT_EQ(*mixer->query_until("/ch/17/config/source"), std::vector<Arg>{Arg::Int(17)});
  EXPECT_EQ(*mixer->scalar("/ch/17/preamp/trim"), 0.5);  // 0 dB
  EXPECT_EQ(*mixer->read_scene_node("/ch/17/preamp"), "/ch/17/preamp +0.0 OFF OFF 24  77");
  EXPECT_EQ(*mixer->read_scene_node("/headamp/016"), "/headamp/016 +0.0 OFF");
  EXPECT_EQ(*mixer->read_scene_node("/ch/17/config"), "/ch/17/config \"Kanaal  17\" 1 YE 17");
  // An aux input's trim is the first value of its "preamp" node.
  EXPECT_EQ(*mixer->scalar("/auxin/01/preamp/trim"), 0.5);
  EXPECT_TRUE(mixer->read_scene_node("/auxin/01/preamp")->starts_with("/auxin/01/preamp +0.0 "));
  ASSERT_OK(mixer->write("/auxin/01/preamp/trim", {Arg::Float(0.75f)}));
  EXPECT_TRUE(mixer->read_scene_node("/auxin/01/preamp")->starts_with("/auxin/01/preamp +9.0 "));
  // Addresses the console does not have get no answer.
  EXPECT_FAILS_WITH(mixer->query_until("/headamp/128/gain", mixer->clock().steady_now() + std::chrono::milliseconds(30)),
                    "Geen teruglezing van /headamp/128/gain");
}

// Trims move in 0.25 dB steps from -18 to +18, gains in 0.5 dB steps from -12 to +60, sources
// from 0 to 64; every change shows in the node text and a node text moves the parameters.
TEST_F(InputMapContract, ValuesStayOnTheGridsAndInTheNodeTexts) {
  ASSERT_OK(mixer->write("/ch/18/preamp/trim", {Arg::Float(0.76f)}));   // 9.36 dB -> 9.25
  ASSERT_OK(mixer->write("/headamp/033/gain", {Arg::Float(0.5f)}));     // 24 dB
  ASSERT_OK(mixer->write("/headamp/033/phantom", {Arg::Int(1)}));
  ASSERT_OK(mixer->write("/ch/18/config/source", {Arg::Int(99)}));      // clamped to 64
  ASSERT_OK(mixer->write("/ch/18/dyn/on", {Arg::Int(1)}));
  sim->wait_for_log(5, std::chrono::seconds(2));
  EXPECT_NEAR(*mixer->scalar("/ch/18/preamp/trim") * 36 - 18, 9.25, 1e-5);
  EXPECT_EQ(*mixer->read_scene_node("/ch/18/preamp"), "/ch/18/preamp +9.2 OFF OFF 24 77");
  EXPECT_EQ(*mixer->read_scene_node("/headamp/033"), "/headamp/033 +24.0 ON");
  EXPECT_EQ(*mixer->query_until("/ch/18/config/source"), std::vector<Arg>{Arg::Int(64)});
  EXPECT_EQ(*mixer->read_scene_node("/ch/18/config"), "/ch/18/config \"Kanaal  18\" 1 YE 64");
  EXPECT_TRUE(mixer->read_scene_node("/ch/18/dyn")->starts_with("/ch/18/dyn ON COMP"));

  ASSERT_OK(mixer->write("/", {Arg::Text("headamp/040 -12.0 ON")}));
  ASSERT_OK(mixer->write("/", {Arg::Text("config/linkcfg ON OFF OFF OFF")}));
  sim->wait_for_log(10, std::chrono::seconds(2));
  EXPECT_EQ(*mixer->scalar("/headamp/040/gain"), 0.0);
  EXPECT_EQ(*mixer->scalar("/headamp/040/phantom"), 1.0);
  EXPECT_EQ(*mixer->scalar("/config/linkcfg/hadly"), 1.0);

  set_trim_db(*sim, 19, -18.0);
  set_gain_db(*sim, 20, 60.0);
  EXPECT_EQ(*mixer->read_scene_node("/ch/19/preamp"), "/ch/19/preamp -18.0 OFF OFF 24 77");
  EXPECT_EQ(*mixer->read_scene_node("/headamp/020"), "/headamp/020 +60.0 OFF");
}

class MeterStream : public ::testing::Test {
 protected:
  void SetUp() override {
    Options options;
    options.clock = clock;
    auto started = Simulator::start(options);
    ASSERT_TRUE(started.ok());
    sim = std::move(*started);
    auto bound = UdpSocket::bind(Ipv4::loopback(), 0);
    ASSERT_OK(bound);
    client = std::make_unique<UdpSocket>(std::move(*bound));
  }
  void subscribe() {
    ASSERT_OK(client->send_to(sim->endpoint(), korvala_core::osc::encode("/meters", {Arg::Text("/meters/0")})));
  }
  // The simulator's thread has run its tickers since the clock last moved: an answer to a query
  // leaves after the tickers of its pass. A burst of meter packets can fill the socket's buffer
  // and push an answer out, so the question is asked again until its answer comes; each call asks
  // for a head amplifier of its own, so a late answer to an earlier call is never taken for it.
  void settle() {
    const std::string address = "/headamp/" + std::string(3 - std::to_string(asked % 128).size(), '0') +
                                std::to_string(asked % 128) + "/gain";
    ++asked;
    std::array<std::uint8_t, 2048> buffer{};
    ASSERT_OK(client->set_read_timeout(std::chrono::milliseconds(250)));
    for (int attempt = 0; attempt < 40; ++attempt) {
      ASSERT_OK(client->send_to(sim->endpoint(), korvala_core::osc::encode(address, {})));
      while (true) {
        auto got = client->receive(buffer);
        ASSERT_OK(got);
        if (!got->has_value()) break;  // nothing more: ask again
        const std::string_view head(reinterpret_cast<const char*>(buffer.data()), (*got)->size);
        if (head.starts_with(address + '\0')) return;  // meter packets and older answers are skipped
      }
    }
    FAIL() << "the simulator never answered " << address;
  }
  int asked = 0;
  static constexpr std::size_t kPacket = 304;
  std::shared_ptr<veltra_support::ManualClock> clock = std::make_shared<veltra_support::ManualClock>();
  std::unique_ptr<Simulator> sim;
  std::unique_ptr<UdpSocket> client;
};

TEST_F(MeterStream, PacketsHaveTheConsolesLayout) {
  set_meter_value(*sim, 16, 1.0f);
  set_meter_value(*sim, 69, 0.125f);
  MeterState state;
  state.levels[16] = 1.0f;
  state.levels[69] = 0.125f;
  const auto packet = meter_packet(state);
  ASSERT_EQ(packet.size(), kPacket);
  const std::uint8_t header[24] = {'/', 'm', 'e', 't', 'e', 'r', 's', '/', '0', 0, 0, 0,
                                   ',', 'b', 0,   0,   0,   0,   1,   28,  70,  0, 0, 0};
  EXPECT_TRUE(std::equal(std::begin(header), std::end(header), packet.begin()));
  const auto value = [&](std::size_t i) {
    const std::uint8_t* p = packet.data() + 24 + 4 * i;
    return std::bit_cast<float>(std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
                                std::uint32_t{p[3]} << 24);
  };
  EXPECT_EQ(value(16), 1.0f);
  EXPECT_EQ(value(69), 0.125f);
  EXPECT_EQ(value(0), 0.0f);
  state.faults.short_packets = true;
  EXPECT_EQ(meter_packet(state).size(), kPacket - 1);
  state.faults = {.nan_value = true};
  const auto with_nan = meter_packet(state);
  EXPECT_TRUE(std::isnan(std::bit_cast<float>(std::uint32_t{with_nan[24 + 240]} | std::uint32_t{with_nan[25 + 240]} << 8 |
                                              std::uint32_t{with_nan[26 + 240]} << 16 |
                                              std::uint32_t{with_nan[27 + 240]} << 24)));
}

// 19.25 packets a second from the subscription on, for 10 s after the last "/meters".
TEST_F(MeterStream, RateAndLifetime) {
  subscribe();
  settle();
  clock->advance(std::chrono::seconds(5));
  settle();
  subscribe();  // renewed at 5 s: the stream lasts until 15 s
  settle();
  EXPECT_EQ(meter_frames_sent(*sim), 97u);  // frames 0 to 96 fall due by 5 s (+5 ms ahead)
  clock->advance(std::chrono::seconds(20));
  settle();
  EXPECT_EQ(meter_frames_sent(*sim), 289u);  // n / 19.25 s < 15 s
  clock->advance(std::chrono::seconds(20));
  settle();
  EXPECT_EQ(meter_frames_sent(*sim), 289u);
}

TEST(MeterScenario, LevelAndFaultLines) {
  auto sim = Simulator::start();
  ASSERT_TRUE(sim.ok());
  ASSERT_OK(apply_scenario_line(**sim, "meter 16 0.5"));
  ASSERT_OK(apply_scenario_line(**sim, "fault meter-short on"));
  ASSERT_OK(apply_scenario_line(**sim, "fault meter-stopped"));
  EXPECT_FALSE(apply_scenario_line(**sim, "meter 70 1").ok());
  EXPECT_FALSE(apply_scenario_line(**sim, "fault meter-nan maybe").ok());
  (*sim)->with_state([](SimState& state) {
    EXPECT_EQ(state.meters.levels[16], 0.5f);
    EXPECT_TRUE(state.meters.faults.short_packets);
    EXPECT_TRUE(state.meters.faults.stopped);
    EXPECT_FALSE(state.meters.faults.nan_value);
  });
}

}  // namespace
}  // namespace x32sim
