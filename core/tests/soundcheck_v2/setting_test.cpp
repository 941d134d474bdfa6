// Which control sets a step channel's level, and the grouping of steps that share one.
#include <gtest/gtest.h>

#include <korvala_core/soundcheck_v2/setting.hpp>
#include <veltra_support/testing/matchers.hpp>

#include "soundcheck_v2/v2_fixture.hpp"

namespace korvala_core::soundcheck_v2 {
namespace {

using korvala_core::testing::v2_snapshot;
using korvala_core::testing::v2_step;
using soundcheck_stats::Kind;

// One snapshot is prepared with a different condition on each channel, and every case then reads
// that same snapshot. No case changes it, so the rows don't depend on their order.
TEST(SoundcheckV2Setting, ControlPerChannel) {
  Snapshot snapshot = v2_snapshot();
  snapshot.main.channels[17].headamp = 5;
  // With both a headamp and a gain, channel 17 answers differently per mode: kAdvice gives the
  // headamp gain of 27.5, while kVirtualTrim gives the channel's own trim, still at the fixture's
  // 2.0.
  snapshot.main.channels[17].gain_db = 27.5;
  snapshot.main.channels[18].headamp = 6;  // no gain read
  snapshot.main.channels[19].scale_verified = false;
  // Erasing the entry is a different case from an unverified scale: channel 20 must be reported as
  // missing, channel 19 as unconfirmed. The aux inputs repeat both cases with messages of their
  // own.
  snapshot.main.channels.erase(20);
  snapshot.aux[39].scale_verified = false;
  snapshot.aux.erase(38);
  // A value other than the fixture's 0.0 shows that the aux trim is really read. Channel 40 maps
  // to "/auxin/08", since 40 - 32 = 8.
  snapshot.aux[40].trim_db = -4.5;

  // A row fills either `expected` or `error`. The loop reads `error` only when `expected` is
  // empty, so a row with neither would hand a null text to the matcher.
  struct Case {
    std::uint8_t channel;
    TrimMode mode;
    std::optional<ChannelSetting> expected;
    const char* error;
  };
  // Channel 18 has a headamp but no gain, so kAdvice refuses it, while kVirtualTrim needs only the
  // trim and succeeds. Channel 21 has no headamp, so even kAdvice falls back to its trim. The last
  // field of ChannelSetting is true just for the headamp row.
  const std::vector<Case> cases = {
      {17, TrimMode::kAdvice, ChannelSetting{"/headamp/005/gain", 27.5, true}, nullptr},
      {17, TrimMode::kVirtualTrim, ChannelSetting{"/ch/17/preamp/trim", 2.0, false}, nullptr},
      {18, TrimMode::kAdvice, std::nullopt, "Headampwaarde ontbreekt"},
      {18, TrimMode::kVirtualTrim, ChannelSetting{"/ch/18/preamp/trim", 2.0, false}, nullptr},
      {19, TrimMode::kAdvice, std::nullopt, "Gain-/trimschaal niet bevestigd"},
      {19, TrimMode::kVirtualTrim, std::nullopt, "Gain-/trimschaal niet bevestigd"},
      {20, TrimMode::kAdvice, std::nullopt, "Kanaalinstelling ontbreekt"},
      {21, TrimMode::kAdvice, ChannelSetting{"/ch/21/preamp/trim", 2.0, false}, nullptr},
      {33, TrimMode::kAdvice, ChannelSetting{"/auxin/01/preamp/trim", 0.0, false}, nullptr},
      {40, TrimMode::kAdvice, ChannelSetting{"/auxin/08/preamp/trim", -4.5, false}, nullptr},
      {38, TrimMode::kAdvice, std::nullopt, "Aux-instelling ontbreekt"},
      {39, TrimMode::kVirtualTrim, std::nullopt, "Aux-trimschaal nog niet bevestigd"},
  };
  for (const Case& c : cases) {
    // The channel is a std::uint8_t, which a stream would print as a character; the int conversion
    // makes the trace show the number.
    SCOPED_TRACE(::testing::Message() << "channel " << int(c.channel) << (c.mode == TrimMode::kVirtualTrim ? " virtual" : ""));
    const auto answer = setting(snapshot, c.channel, c.mode);
    if (c.expected) {
      // This has to stop the test on failure, because the next line dereferences the answer.
      ASSERT_OK(answer);
      EXPECT_EQ(*answer, *c.expected);
    } else {
      EXPECT_FAILS_WITH(answer, c.error);
    }
  }
  // Channel 40 can be erased only after the loop, because a row above still needs its trim of
  // -4.5.
  snapshot.aux.erase(40);
  EXPECT_FAILS_WITH(setting(snapshot, 40, TrimMode::kAdvice), "Aux-instelling ontbreekt");
}

// Channels 17 and 18 on headamp 3, 19 and 21 on headamps of their own.
Snapshot shared_headamp() {
  Snapshot snapshot = v2_snapshot();
  // Channel 22 is a third user of headamp 3. Channel 20 is left without a headamp, so the pair 19
  // and 20 in the table below spans a headamp and a trim.
  const std::vector<std::pair<std::uint8_t, std::uint8_t>> headamps = {{17, 3}, {18, 3}, {19, 4}, {21, 7}, {22, 3}};
  for (const auto& [channel, headamp] : headamps) {
    snapshot.main.channels[channel].headamp = headamp;
    // Each headamp also needs a gain: a headamp without one is refused in kAdvice, and the
    // grouping cases would then fail for the wrong reason.
    snapshot.main.channels[channel].gain_db = 30.0;
  }
  return snapshot;
}

// Reduces steps to their channel lists, so the table compares the order of the groups and of the
// channels inside them, but not names, players or the optional flag.
std::vector<std::vector<std::uint8_t>> channels_of(const std::vector<Step>& steps) {
  std::vector<std::vector<std::uint8_t>> out;
  for (const Step& step : steps) out.push_back(step.channels);
  return out;
}

// Each row runs one step list through group_steps on the shared, unchanged snapshot and expects
// either the resulting channel lists or one error for the whole list.
TEST(SoundcheckV2Setting, GroupingTable) {
  const Snapshot snapshot = shared_headamp();
  using Channels = std::vector<std::vector<std::uint8_t>>;
  struct Case {
    const char* what;
    std::vector<Step> steps;
    TrimMode mode;
    Channels groups;
    // A non-null error selects the failure branch, and `groups` is then not looked at; the error
    // rows leave it empty.
    const char* error;
  };
  // In the first row 17 and 18 share headamp 3 with 19 in between, and the result is {17, 18},
  // {19}: a merged group keeps the place of its first step. Under kVirtualTrim each channel has
  // its own trim, so nothing is shared. A stereo pair starts on an odd channel, which is why 19
  // and 20 pass without a common control while 18 and 19 do not.
  const std::vector<Case> cases = {
      {"two steps on one headamp become one", {v2_step({17}), v2_step({19}), v2_step({18})}, TrimMode::kAdvice,
       Channels{{17, 18}, {19}}, nullptr},
      {"a third step on the headamp joins too", {v2_step({17}), v2_step({18}), v2_step({22})}, TrimMode::kAdvice,
       Channels{{17, 18, 22}}, nullptr},
      {"virtual trim keeps them apart", {v2_step({17}), v2_step({18})}, TrimMode::kVirtualTrim,
       Channels{{17}, {18}}, nullptr},
      {"different players", {v2_step({17}), v2_step({18}, "Velko")}, TrimMode::kAdvice, {},
       "Gedeelde headamp heeft verschillende spelers of meettypen"},
      {"different kinds", {v2_step({17}), v2_step({18}, "Tolvane", Kind::kSlag)}, TrimMode::kAdvice, {},
       "Gedeelde headamp heeft verschillende spelers of meettypen"},
      {"a stereo pair on two controls", {v2_step({19, 20})}, TrimMode::kAdvice, Channels{{19, 20}}, nullptr},
      {"an aux stereo pair", {v2_step({33, 34})}, TrimMode::kAdvice, Channels{{33, 34}}, nullptr},
      {"18 and 19 are no pair", {v2_step({18, 19})}, TrimMode::kVirtualTrim, {},
       "Meetgroep is geen stereopaar of gedeelde headamp"},
      {"17 and 19 are no pair", {v2_step({17, 19})}, TrimMode::kAdvice, {},
       "Meetgroep is geen stereopaar of gedeelde headamp"},
      {"steps without a shared control stay as they are", {v2_step({21}), v2_step({19}), v2_step({33, 34})},
       TrimMode::kAdvice, Channels{{21}, {19}, {33, 34}}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto groups = group_steps(c.steps, snapshot, c.mode);
    if (c.error != nullptr) {
      EXPECT_FAILS_WITH(groups, c.error);
    } else {
      ASSERT_OK(groups);
      EXPECT_EQ(channels_of(*groups), c.groups);
    }
  }
}

TEST(SoundcheckV2Setting, GroupKeepsTheFirstStepAndIsOptionalOnlyWhenAllAre) {
  const Snapshot snapshot = shared_headamp();
  // The first step is optional and the second is not, so the expected false cannot come from
  // simply keeping the first step's flag.
  Step first = v2_step({17}, "Tolvane", Kind::kContinu, true);
  first.name = "Eerste";
  Step second = v2_step({18}, "Tolvane", Kind::kContinu, false);
  second.name = "Tweede";
  const std::vector<Step> steps = {first, second};
  auto groups = group_steps(steps, snapshot, TrimMode::kAdvice);
  ASSERT_OK(groups);
  // The size has to be certain before element 0 is read below.
  ASSERT_EQ(groups->size(), 1u);
  EXPECT_EQ((*groups)[0].name, "Eerste");
  EXPECT_FALSE((*groups)[0].optional);
  EXPECT_EQ(steps[0].channels, std::vector<std::uint8_t>{17});  // the input is not changed

  // `steps` holds copies made earlier, so this change does not reach it; the next call builds a
  // new list from the two variables.
  second.optional = true;
  groups = group_steps({first, second}, snapshot, TrimMode::kAdvice);
  ASSERT_OK(groups);
  EXPECT_TRUE((*groups)[0].optional);

  // One channel without an entry fails the whole grouping.
  Snapshot missing = snapshot;
  // Channel 19 still has its entry and would group on its own, so the expected error shows that no
  // partial result is returned.
  missing.main.channels.erase(21);
  EXPECT_FAILS_WITH(group_steps({v2_step({19}), v2_step({21})}, missing, TrimMode::kAdvice),
                    "Kanaalinstelling ontbreekt");
}

}  // namespace
}  // namespace korvala_core::soundcheck_v2
