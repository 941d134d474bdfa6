// The pure pieces of reading the advice round's input snapshot, its comparison and JSON form.
#include <gtest/gtest.h>

#include <korvala_core/soundcheck_v2/snapshot.hpp>
#include <veltra_support/testing/matchers.hpp>

#include "soundcheck_v2/v2_fixture.hpp"

namespace korvala_core::soundcheck_v2 {
namespace {

using korvala_core::testing::v2_snapshot;
using korvala_core::testing::v2_step;

// Checks which channels are read for a list of steps, and in what order the further exchanges for
// aux inputs follow.
TEST(SoundcheckV2Snapshot, ReadOrderForStepsWithAuxInputs) {
  const std::vector<Step> steps = {v2_step({17, 18}), v2_step({33, 34})};
  // Each stage channel is followed by the channel sixteen below it: 17 brings 1, 18 brings 2 and
  // 21 brings 5. Aux inputs 33 and 34 add nothing to this list.
  EXPECT_EQ(selected_inputs(steps), (std::vector<std::uint8_t>{17, 1, 18, 2}));
  EXPECT_EQ(selected_inputs({v2_step({17, 18}), v2_step({21})}), (std::vector<std::uint8_t>{17, 1, 18, 2, 21, 5}));

  using K = Exchange::Kind;
  // The routing switch comes once and first, with 0 as its channel. Each aux input then gets its
  // trim as a scalar, followed by its preamp and config nodes. Channels 17 and 18 add no exchange
  // here, and the vector comparison makes the order part of the check.
  const std::vector<Exchange> expected = {
      {K::kScalar, "/config/routing/routswitch", 0}, {K::kScalar, "/auxin/01/preamp/trim", 33},
      {K::kNode, "/auxin/01/preamp", 33},            {K::kNode, "/auxin/01/config", 33},
      {K::kScalar, "/auxin/02/preamp/trim", 34},     {K::kNode, "/auxin/02/preamp", 34},
      {K::kNode, "/auxin/02/config", 34}};
  EXPECT_EQ(exchanges_after_map(steps), expected);
  // 40 - 32 = 8, padded to two digits.
  EXPECT_EQ(aux_base(40), "/auxin/08");
}

TEST(SoundcheckV2Snapshot, AuxRepliesAndRoutingSwitch) {
  struct Case {
    double value;
    const char* preamp;
    double trim_db;
    bool verified;
  };
  // The scalar runs from 0 to 1 over -18 to +18 dB, so 0.5 is 0.0 dB. The number in the preamp
  // text only confirms it: 0.25 dB away is still verified, 0.3 is not. A missing number, a double
  // sign, an attached unit or "nan" also leaves the scale unverified, while the trim keeps the
  // scalar's value.
  const std::vector<Case> cases = {
      {0.5, "/auxin/01/preamp 0.0 OFF", 0.0, true},
      {0.5, "/auxin/01/preamp +0.0 OFF", 0.0, true},
      {0.5, "/auxin/01/preamp   -0.25", 0.0, true},
      {0.5, "/auxin/01/preamp 0.25", 0.0, true},
      {0.5, "/auxin/01/preamp 0.3", 0.0, false},
      {0.5, "/auxin/01/preamp", 0.0, false},
      {0.5, "/auxin/01/preamp +-0.0", 0.0, false},
      {0.5, "/auxin/01/preamp 0.0dB", 0.0, false},
      {0.5, "/auxin/01/preamp nan", 0.0, false},
      {1.0, "/auxin/01/preamp +18.0", 18.0, true},
      {0.0, "/auxin/01/preamp -18", -18.0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.preamp);
    const Aux aux = aux_from_replies(c.value, c.preamp, "/auxin/01/config \"\" 55 YE 0");
    EXPECT_DOUBLE_EQ(aux.trim_db, c.trim_db);
    EXPECT_EQ(aux.scale_verified, c.verified);
    // The config reply is kept word for word, so a later comparison notices any difference in it.
    EXPECT_EQ(aux.config, "/auxin/01/config \"\" 55 YE 0");
  }
  EXPECT_TRUE(play_from(1.0));
  EXPECT_FALSE(play_from(0.0));
}

TEST(SoundcheckV2Snapshot, VirtualTrimRefusesAes50PortA) {
  // "AN17-24" also begins with an A and must pass, so the first letter alone cannot decide. A bare
  // "A" is refused just like "A1-8".
  const std::vector<std::pair<const char*, bool>> sources = {
      {"AN17-24", true}, {"A1-8", false}, {"A", false}, {"B9-16", true}, {"CARD1-8", true}};
  for (const auto& [source, passes] : sources) {
    SCOPED_TRACE(source);
    Snapshot snapshot = v2_snapshot();
    snapshot.main.channels[20].input = source;
    // The fixture sets no headamp, and without one the source is not judged at all, as the end of
    // this loop shows.
    snapshot.main.channels[20].headamp = 19;
    if (passes) {
      EXPECT_OK(virtual_trim_sources(snapshot.main));
    } else {
      EXPECT_FAILS_WITH(virtual_trim_sources(snapshot.main), "Virtuele test: gebruik kaartingangen, niet een FOH-/AES50-bron");
    }
    // Without a headamp no source is refused.
    snapshot.main.channels[20].headamp.reset();
    EXPECT_OK(virtual_trim_sources(snapshot.main));
  }
}

TEST(SoundcheckV2Snapshot, SelectedEqualLooksAtTheStepsChannels) {
  const Snapshot a = v2_snapshot();
  Snapshot b = a;
  // Channel 5 is no step channel itself, but it belongs to channel 21 (21 - 16 = 5). The change
  // therefore stays invisible to steps 18 and 33 and counts for step 21.
  b.main.channels[5].trim_db = 4.0;
  EXPECT_TRUE(selected_equal(a, b, {v2_step({18}), v2_step({33})}));
  EXPECT_FALSE(selected_equal(a, b, {v2_step({21})}));

  Snapshot aux = a;
  // Input 40 is not in the step, yet the difference counts: the aux inputs are compared beyond
  // those selected.
  aux.aux[40].config += " ";
  EXPECT_FALSE(selected_equal(a, aux, {v2_step({17})}));
  Snapshot play = a;
  play.play = true;
  EXPECT_FALSE(selected_equal(a, play, {v2_step({17})}));
  Snapshot firmware = a;
  // The trailing space makes the firmware differ, so the text is compared exactly and not trimmed.
  firmware.main.firmware = "4.06 ";
  EXPECT_FALSE(selected_equal(a, firmware, {v2_step({17})}));
  Snapshot missing = a;
  // An entry missing on one side is a difference; missing on both sides, as checked next, counts
  // as equal.
  missing.main.channels.erase(17);
  EXPECT_FALSE(selected_equal(a, missing, {v2_step({17})}));
  Snapshot both = missing;
  EXPECT_TRUE(selected_equal(missing, both, {v2_step({17})}));
}

TEST(SoundcheckV2Snapshot, JsonForm) {
  namespace record = veltra_support::record;
  Snapshot snapshot = v2_snapshot();
  // A single aux entry keeps the expected text below short.
  snapshot.aux = {{33, Aux{0.0, "/auxin/01/config x", true}}};
  const auto text = record::write_text(snapshot);
  ASSERT_OK(text);
  // The search text pins the order of the Aux fields, the channel number written as a string key,
  // and "play" as the last field of the snapshot.
  EXPECT_NE(text->find(R"(,"aux":{"33":{"trim_db":0.0,"config":"/auxin/01/config x","scale_verified":true}},"play":false})"),
            std::string::npos);
  auto back = record::read_text<Snapshot>(*text);
  ASSERT_OK(back);
  EXPECT_EQ(*back, snapshot);
  // Reading an Aux tolerates an unknown key and also takes an array in field order, but a missing
  // or repeated key is refused. The settings file is stricter and refuses an unknown key.
  EXPECT_OK(record::read_text<Aux>(R"({"trim_db":1.5,"config":"c","scale_verified":false,"later":1})"));
  EXPECT_OK(record::read_text<Aux>(R"([1.5,"c",false])"));
  EXPECT_FALSE(record::read_text<Aux>(R"({"trim_db":1.5,"config":"c"})").ok());
  EXPECT_FALSE(record::read_text<Aux>(R"({"trim_db":1.5,"trim_db":1.5,"config":"c","scale_verified":false})").ok());
}

}  // namespace
}  // namespace korvala_core::soundcheck_v2
