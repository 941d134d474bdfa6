// The input-map read against the simulated mixer: what each routing and source gives, the
// requests in their order, and every refusal.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <korvala_core/soundcheck_map/read.hpp>
#include <veltra_support/testing/matchers.hpp>
#include <x32sim/defaults.hpp>

#include "soundcheck_map/sim_mixer.hpp"

namespace {

using korvala_core::osc::Arg;
using korvala_core::soundcheck_map::Channel;
using korvala_core::soundcheck_map::read_inner;
using korvala_core::soundcheck_map::ReadScope;
using korvala_core::soundcheck_map::SourceInput;
using soundcheck_tests::client_of;
using soundcheck_tests::stage_sim;

// Runs the input-map read against a simulated mixer and holds the returned map, the logged
// requests or the refusal text against fixed expectations. The fixture tests arrange mixer state
// first, since the read takes place inside the call and the scripted answers must be waiting by
// then. Each read opens a new client on the simulator the fixture holds, whose log then shows what
// was asked. The two table tests at the end need no mixer and pass strings straight to the routing
// and node-text parsers.
constexpr const char* kAes50Ch17 =
    "CH 17 komt via AES50. Doe de soundcheck op de podium-Rack, niet op de FOH-X32. Alleen een in de basis "
    "bevestigde stagebox waarvan je de preamps kunt bedienen is toegestaan.";

class InputMapRead : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so the bodies may dereference sim
  // without a check of their own.
  void SetUp() override {
    sim = stage_sim();
    ASSERT_NE(sim, nullptr);
  }
  // The plain auto return type gives the result by value, so the map outlives the client that is
  // destroyed on return.
  auto read(const ReadScope& scope = {}) {
    auto x32 = client_of(*sim);
    return read_inner(x32, scope);
  }
  // Tests replace this to get another model or an empty log; the simulator held before is
  // destroyed by the assignment.
  std::unique_ptr<x32sim::Simulator> sim;
};

TEST_F(InputMapRead, SourcesResolveThroughTheRoutingBlocks) {
  // The first four words cover sources 1 to 32 in blocks of eight. Source 3 is the third input of
  // AN1-8, and source 17 is the first input of the third block, A1-8.
  x32sim::set_routing(*sim, "AN1-8 AN9-16 A1-8 A9-16 AUX1-4");
  x32sim::set_source(*sim, 17, 3);
  x32sim::set_source(*sim, 18, 40);
  x32sim::set_source(*sim, 19, 17);
  x32sim::set_source(*sim, 20, 0);
  // Head amplifiers are numbered from zero, so source 3 has its gain and phantom at index 2. The
  // trim belongs to the channel strip and is set at 17.
  x32sim::set_gain_db(*sim, 2, 24.0);  // positions 0.5 and 0.25: exact as 32-bit floats
  x32sim::set_phantom(*sim, 2, true);
  x32sim::set_trim_db(*sim, 17, -9.0);
  sim->set("/ch/17/dyn/on", {Arg::Int(1)});
  sim->set("/config/chlink/17-18", {Arg::Int(1)});
  sim->set("/config/linkcfg/hadly", {Arg::Int(1)});

  auto map = read({.measured_channels = {17, 18}});
  ASSERT_OK(map);
  EXPECT_EQ(map->model, "X32");
  EXPECT_EQ(map->firmware, "4.06");
  EXPECT_EQ(map->routing, "AN1-8 AN9-16 A1-8 A9-16 AUX1-4");
  // The default scope reads the stage channels 17 to 32, measured or not.
  ASSERT_EQ(map->channels.size(), 16u);
  EXPECT_EQ(map->channels.begin()->first, 17);
  const Channel& ch17 = map->channels.at(17);
  EXPECT_EQ(ch17, (Channel{.source = 3, .input = "AN1-8", .headamp = 2, .gain_db = 24.0, .trim_db = -9.0,
                           .phantom = true, .gate_on = false, .dyn_on = true, .scale_verified = true,
                           .linked = true, .link_hadly = true}));
  const Channel& ch18 = map->channels.at(18);
  EXPECT_EQ(ch18.input, "digital:40");
  EXPECT_FALSE(ch18.headamp);
  EXPECT_FALSE(ch18.gain_db);
  EXPECT_FALSE(ch18.phantom);
  EXPECT_TRUE(ch18.scale_verified);
  EXPECT_TRUE(ch18.linked);  // the pair 17-18
  // An AES50 input that the measurement does not use: named, but its preamp is not read.
  const Channel& ch19 = map->channels.at(19);
  EXPECT_EQ(ch19.input, "A1-8");
  EXPECT_EQ(ch19.headamp, 32);
  EXPECT_FALSE(ch19.gain_db);
  // Channel 18 is verified without a gain because it has no head amplifier. This one has an
  // amplifier whose gain was not read, so its scale stays open.
  EXPECT_FALSE(ch19.scale_verified);
  EXPECT_EQ(map->channels.at(20).input, "digital:0");
}

TEST_F(InputMapRead, AMeasuredAes50InputNeedsAConfirmedStagebox) {
  x32sim::set_routing(*sim, "AN1-8 AN9-16 A1-8 A9-16 AUX1-4");
  x32sim::set_source(*sim, 17, 17);
  // Index 32 is the first AES50 A preamp, following the local ones at 0 to 31.
  x32sim::set_gain_db(*sim, 32, 42.0);
  // Both reads see the same mixer state, so the confirmed stagebox in the scope alone decides
  // between refusal and success.
  EXPECT_FAILS_WITH(read({.measured_channels = {17}}), kAes50Ch17);
  auto map = read({.measured_channels = {17}, .stagebox_preamps = true});
  ASSERT_OK(map);
  EXPECT_EQ(map->channels.at(17).headamp, 32);
  EXPECT_EQ(map->channels.at(17).gain_db, 42.0);
  EXPECT_EQ(map->channels.at(17).phantom, false);
  EXPECT_TRUE(map->channels.at(17).scale_verified);
}

TEST_F(InputMapRead, LocalInputsTheModelLacksHaveNoHeadAmplifier) {
  // The stage routing stays as it was, so channels 17 to 32 all point at local inputs beyond this
  // model's sixteen. Compared with a full X32, each channel saves three requests: gain, the
  // amplifier's node text and phantom.
  sim = stage_sim("X32RACK");
  ASSERT_NE(sim, nullptr);
  auto map = read({.measured_channels = {17}});
  ASSERT_OK(map);
  const Channel& ch17 = map->channels.at(17);
  EXPECT_EQ(ch17.input, "AN17-24");
  EXPECT_FALSE(ch17.headamp);
  EXPECT_FALSE(ch17.gain_db);
  EXPECT_FALSE(ch17.phantom);
  EXPECT_TRUE(ch17.scale_verified);  // on the trim alone
  // 4 + 16 x 7 + 2: no head amplifier is read.
  EXPECT_EQ(sim->log().size(), 118u);
}

// A full X32 with 16 stage channels on local head amplifiers: 4 + 16 x 10 + 2 requests, in the
// fixed per-channel order, and nothing but "/node" carries an argument.
TEST_F(InputMapRead, RequestsRunInTheirFixedOrderAndOnlyQuery) {
  ASSERT_OK(read({.measured_channels = {17, 18}}));
  // The first "/node" request fetches the routing text; its argument is checked further down.
  std::vector<std::string> expected = {"/info", "/config/routing/routswitch", "/node", "/config/linkcfg/hadly"};
  for (int channel = 17; channel <= 32; ++channel) {
    const std::string strip = "/ch/" + std::to_string(channel);
    // Amplifier numbers have three digits. Here channel - 1 runs from 16 to 31, so one fixed zero
    // is enough; channels below 11 would need two.
    const std::string amp = "/headamp/0" + std::to_string(channel - 1);
    // Links are stored per odd-even pair: channels 17 and 18 both give 17-18, so the same address
    // is expected twice, once per channel.
    const int odd = channel % 2 == 1 ? channel : channel - 1;
    // The elements of a braced list in a range-for must share one type, which is why the bare
    // "/node" literals are wrapped in std::string.
    for (const std::string& address :
         {strip + "/config/source", std::string("/node"), strip + "/preamp/trim", std::string("/node"), amp + "/gain",
          std::string("/node"), amp + "/phantom", strip + "/gate/on", strip + "/dyn/on",
          "/config/chlink/" + std::to_string(odd) + "-" + std::to_string(odd + 1)}) {
      expected.push_back(address);
    }
  }
  // Identity and REC/PLAY are asked again at the end, so that a change during the read can be
  // noticed.
  expected.push_back("/info");
  expected.push_back("/config/routing/routswitch");
  const auto log = sim->log();
  ASSERT_EQ(log.size(), 166u);
  EXPECT_EQ(x32sim::addresses(log), expected);
  std::vector<std::string> nodes;
  for (const auto& entry : log) {
    if (entry.address != "/node") {
      EXPECT_TRUE(entry.args.empty()) << entry.address;
      continue;
    }
    // This has to be fatal, because the next line indexes the first argument.
    ASSERT_EQ(entry.args.size(), 1u);
    nodes.push_back(entry.args[0].as_text());
  }
  // One routing text, then three per channel: source, preamp and head amplifier.
  ASSERT_EQ(nodes.size(), 1u + 16 * 3);
  EXPECT_EQ(nodes[0], "config/routing/IN");
  EXPECT_EQ(nodes[1], "ch/17/config");
  EXPECT_EQ(nodes[2], "ch/17/preamp");
  EXPECT_EQ(nodes[3], "headamp/016");
}

TEST_F(InputMapRead, TheScaleCheckComparesTrimAndGainWithTheNodeTexts) {
  struct Case {
    const char* preamp_node;
    bool verified;
  };
  // The trim value is 0 dB throughout, so the node text is itself the difference: 0.26 still
  // passes and 0.3 does not. A text without a finite number leaves the scale unverified but does
  // not fail the read.
  for (const Case& c : {Case{"+0.2 OFF OFF 24 77", true}, Case{"+0.3 OFF OFF 24 77", false},
                        Case{"-0.26 OFF OFF 24 77", true}, Case{"", false}, Case{"nan OFF", false}}) {
    sim->set_node("/ch/17/preamp", c.preamp_node);
    // The trim answers 0.5 (0 dB), whatever the node text moved it to.
    sim->script("/ch/17/preamp/trim", {{Arg::Float(0.5f)}});
    auto map = read();
    ASSERT_OK(map);
    EXPECT_EQ(map->channels.at(17).trim_db, 0.0);
    EXPECT_EQ(map->channels.at(17).scale_verified, c.verified) << c.preamp_node;
  }
  // The trim text agrees again, so that the gain alone can spoil the check: position 0.5 is 24 dB,
  // against 30 in the node text.
  sim->set_node("/ch/17/preamp", "+0.0 OFF OFF 24 77");
  sim->set_node("/headamp/016", "+30.0 ON");
  sim->script("/headamp/016/gain", {{Arg::Float(0.5f)}});
  auto map = read();
  ASSERT_OK(map);
  EXPECT_EQ(map->channels.at(17).gain_db, 24.0);
  EXPECT_EQ(map->channels.at(17).phantom, true);
  EXPECT_FALSE(map->channels.at(17).scale_verified);
}

TEST_F(InputMapRead, RefusalsTable) {
  struct Case {
    std::string name;
    std::function<void(x32sim::Simulator&)> set_up;
    ReadScope scope;
    std::string text;
  };
  const auto info = x32sim::info_answer({.model = "X32", .firmware = "4.06", .name = "X32-0A-1B-2C"});
  auto changed = info;
  // Index 3 holds the firmware. Model and name stay equal, so a differing version alone must count
  // as another identity.
  changed[3] = Arg::Text("4.07");
  // A scripted answer replaces the reply and leaves the node text alone, which is how source 18
  // comes to contradict the stored 17. Two scripted answers serve the opening and the closing
  // query. The routswitch case needs virtual_trim, or PLAY could be refused for itself and not for
  // the change. Source 65 is a valid code without a known input, while 300 and -1 are not valid
  // codes at all.
  const std::vector<Case> cases = {
      {"routswitch float", [](auto& s) { s.set("/config/routing/routswitch", {Arg::Float(0.0f)}); }, {},
       "Routing staat niet op REC; PLAY is alleen toegestaan in de virtuele trimtest"},
      {"play without virtual trim", [](auto& s) { s.set("/config/routing/routswitch", {Arg::Int(1)}); }, {},
       "Routing staat niet op REC; PLAY is alleen toegestaan in de virtuele trimtest"},
      {"source 65", [](auto& s) { s.script("/ch/20/config/source", {{Arg::Int(65)}}); }, {}, "Onbekende kanaalbron"},
      {"source 300", [](auto& s) { s.script("/ch/17/config/source", {{Arg::Int(300)}}); }, {}, "Broncode ongeldig"},
      {"source -1", [](auto& s) { s.script("/ch/17/config/source", {{Arg::Int(-1)}}); }, {}, "Broncode ongeldig"},
      {"source float", [](auto& s) { s.script("/ch/17/config/source", {{Arg::Float(17.0f)}}); }, {},
       "Broncode ongeldig"},
      {"source against node", [](auto& s) { s.script("/ch/17/config/source", {{Arg::Int(18)}}); }, {},
       "Kanaalbron en scènetekst verschillen"},
      {"three routing words", [](auto& s) { x32sim::set_routing(s, "AN1-8 AN9-16 AN17-24"); }, {},
       "Onvolledige ingangsrouting"},
      {"unknown block", [](auto& s) { x32sim::set_routing(s, "AN1-8 AN9-16 A2-9 A9-16"); }, {},
       "Onbekend ingangsblok"},
      {"unsupported block", [](auto& s) { x32sim::set_routing(s, "AN1-8 AN9-16 USB1-8 A9-16"); }, {},
       "Niet ondersteunde ingangsrouting; alleen handmatig controleren"},
      {"identity changed", [&](auto& s) { s.script("/info", {info, changed}); }, {},
       "Mixeridentiteit veranderde tijdens het lezen"},
      {"routswitch changed", [](auto& s) { s.script("/config/routing/routswitch", {{Arg::Int(0)}, {Arg::Int(1)}}); },
       {.virtual_trim = true}, "REC/PLAY veranderde tijdens het lezen"},
      {"identity incomplete", [](auto& s) { s.set("/info", {Arg::Text("V2.07"), Arg::Text("X32")}); }, {},
       "Mixeridentiteit onvolledig"},
      {"old firmware", [](auto& s) { s.set_identity({.model = "X32", .firmware = "1.13", .name = "X"}); }, {},
       "Niet-ondersteunde mixerfirmware; minimaal 1.14 vereist"},
      {"no answer", [](auto& s) { s.update_faults([](x32sim::Faults& f) { f.silent_addresses.insert("/ch/25/dyn/on"); }); },
       {}, "Geen teruglezing van /ch/25/dyn/on"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new simulator per case keeps scripts, faults and log entries from reaching the next one.
    sim = stage_sim();
    ASSERT_NE(sim, nullptr);
    c.set_up(*sim);
    EXPECT_FAILS_WITH(read(c.scope), c.text);
    // Reading never writes: every message but "/node" was a plain query.
    for (const auto& entry : sim->log()) {
      if (entry.address != "/node") {
        EXPECT_TRUE(entry.args.empty()) << entry.address;
      }
    }
  }
}

TEST_F(InputMapRead, PlayIsReadOnlyInTheVirtualTrimTest) {
  sim->set("/config/routing/routswitch", {Arg::Int(1)});
  // The blanks around the text must be gone from the routing in the map.
  sim->set_node("/config/routing/PLAY", "  AN1-8 AN9-16 AN17-24 AN25-32 AUX1-4 \t");
  auto map = read({.virtual_trim = true});
  ASSERT_OK(map);
  EXPECT_EQ(map->routing, "AN1-8 AN9-16 AN17-24 AN25-32 AUX1-4");
}

// With every channel read, a pair's link is asked at the mixer's own address for it.
TEST_F(InputMapRead, AllChannelsReadsChannelsOneToThirtyTwo) {
  sim->set("/config/chlink/1-2", {Arg::Int(1)});
  auto map = read({.all_channels = true});
  ASSERT_OK(map);
  ASSERT_EQ(map->channels.size(), 32u);
  EXPECT_EQ(map->channels.begin()->first, 1);
  // The even channel takes its link from the pair's address, 1-2.
  EXPECT_TRUE(map->channels.at(2).linked);
  EXPECT_FALSE(map->channels.at(10).linked);
  const auto links = x32sim::addresses(sim->log());
  // Pair addresses carry no leading zeros, unlike the head amplifier numbers.
  EXPECT_NE(std::find(links.begin(), links.end(), "/config/chlink/9-10"), links.end());
}

TEST(InputSource, RoutingBlocksTable) {
  using korvala_core::soundcheck_map::headamp;
  const std::string routing = "AN1-8 AN9-16 A1-8 B41-48 AUX1-4";
  EXPECT_EQ(*headamp(3, routing, "X32"), (SourceInput{"AN1-8", 2}));
  // Source 19 is the third input of the third block, so 32 + 2 = 34.
  EXPECT_EQ(*headamp(19, routing, "X32"), (SourceInput{"A1-8", 34}));
  // AES50 B starts at 32 + 48 = 80. Source 32 is the eighth input of B41-48, giving 80 + 40 + 7 =
  // 127.
  EXPECT_EQ(*headamp(32, routing, "X32"), (SourceInput{"B41-48", 127}));
  // Sources outside 1 to 32 do not pass through the blocks, so even an unusable routing text is
  // accepted for them.
  EXPECT_EQ(*headamp(40, "x", "X32"), (SourceInput{"digital:40", std::nullopt}));
  EXPECT_EQ(*headamp(0, "", "X32"), (SourceInput{"digital:0", std::nullopt}));
  EXPECT_EQ(*headamp(17, "AN1-8 AN9-16 AN17-24 AN25-32", "X32RACK"), (SourceInput{"AN17-24", std::nullopt}));
  EXPECT_EQ(*headamp(17, "AN1-8 AN9-16 AN17-24 AN25-32", "X32"), (SourceInput{"AN17-24", 16}));
  // A plus sign before a number is accepted and the name is kept as written. The words for the
  // other blocks are not examined, though four must be present.
  EXPECT_EQ(*headamp(1, "AN+1-+8 x y z", "X32"), (SourceInput{"AN+1-+8", 0}));
  EXPECT_EQ(*headamp(9, "AN1-8 CARD9-16 y z", "X32"), (SourceInput{"CARD9-16", std::nullopt}));
  EXPECT_FAILS_WITH(headamp(5, "AN1-8 AN9-16 A1-8", "X32"), "Onvolledige ingangsrouting");
  // A block must start on a multiple of eight plus one, span eight inputs and stay within its
  // bank: 32 for AN, 48 for A and B.
  for (const char* block : {"A2-9", "AN33-40", "A49-56", "B1-9"}) {
    SCOPED_TRACE(block);
    EXPECT_FAILS_WITH(headamp(1, std::string(block) + " b c d", "X32"), "Onbekend ingangsblok");
  }
  // Without a second number the word does not count as a block at all, so it gets the refusal for
  // unsupported routing.
  EXPECT_FAILS_WITH(headamp(1, "AN1- b c d", "X32"), "Niet ondersteunde ingangsrouting; alleen handmatig controleren");
  EXPECT_FAILS_WITH(headamp(1, "AUX1-4 b c d", "X32"), "Niet ondersteunde ingangsrouting; alleen handmatig controleren");
}

TEST(InputSource, NodeDbTakesTheFirstValue) {
  using korvala_core::soundcheck_map::node_db;
  EXPECT_EQ(node_db("/ch/17/preamp +0.3 OFF"), 0.3);
  EXPECT_EQ(node_db("/headamp/016\t-12.0"), -12.0);
  EXPECT_EQ(node_db("/ch/17/preamp"), std::nullopt);
  EXPECT_EQ(node_db("/ch/17/preamp ON"), std::nullopt);
  EXPECT_EQ(node_db("/ch/17/preamp inf"), std::nullopt);
  EXPECT_EQ(node_db("/ch/17/preamp nan"), std::nullopt);
  EXPECT_EQ(node_db("/ch/17/preamp +-1"), std::nullopt);
  // The number is too large for a double and gives no value, just like infinity.
  EXPECT_EQ(node_db("/ch/17/preamp 1e400"), std::nullopt);
}

}  // namespace
