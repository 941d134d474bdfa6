// The arithmetic of group moves, the listening mode and the profile comparison.
#include <korvala_core/duck.hpp>
#include <korvala_core/groups.hpp>
#include <korvala_core/profiles.hpp>

#include <gtest/gtest.h>

#include <korvala_core/controller.hpp>

namespace korvala_core {
namespace {

// All sends on channels 17 to 32 start out equal, with pan 0 and switched on, so a test sets only
// the sends it is about. The right bus is the one after `bus`, and `master_db` keeps its default.
Mix flat_mix(std::uint8_t bus, double level_db) {
  Mix mix;
  mix.bus = bus;
  mix.right_bus = static_cast<std::uint8_t>(bus + 1);
  mix.on = true;
  for (int channel = 17; channel <= 32; ++channel) mix.sends[std::to_string(channel)] = Send{level_db, 0.0, true};
  return mix;
}

TEST(GroupSteps, RequestsBecomeHalfDecibelStepsClampedToThree) {
  // The request is rounded to a multiple of 0.5 with ties away from zero, then held within -3 to
  // 3: 1.25 is 2.5 half steps, which becomes 3, so 1.5; -0.24 is less than half a step and gives
  // 0.
  const std::vector<std::pair<double, double>> cases{{1.2, 1.0},  {1.25, 1.5}, {7.0, 3.0},   {-7.0, -3.0},
                                                     {-1.25, -1.5}, {0.2, 0.0}, {0.25, 0.5}, {-0.24, 0.0}};
  for (const auto& [requested, step] : cases) EXPECT_EQ(groups::step_from_request(requested), step) << requested;
}

TEST(GroupSteps, LevelModeAimsTheLoudestActiveChannel) {
  // The loudest level, -3, has to land on -5, so the step is -2; the quieter channels play no
  // part. With no levels there is nothing to aim and the step is 0.
  EXPECT_EQ(groups::step_to_level(-5.0, {-10.0, -3.0, -20.0}), -2.0);
  EXPECT_EQ(groups::step_to_level(-5.0, {}), 0.0);
}

TEST(GroupSteps, StepsStopAtTheTopAndAboveSilence) {
  // Going up, the loudest level sets the limit: 9 + 1 reaches 10 dB. Going down, the quietest
  // does: -88 - 1.5 reaches -89.5, half a decibel above the silent -90. A level already below
  // -89.5 gives 0, not a step back up.
  EXPECT_EQ(groups::limit_step(3.0, {9.0, -20.0}), 1.0);
  EXPECT_EQ(groups::limit_step(-3.0, {-88.0, -10.0}), -1.5);
  EXPECT_EQ(groups::limit_step(-3.0, {-89.7, -10.0}), 0.0);
  EXPECT_EQ(groups::limit_step(2.0, {}), 0.0);
  EXPECT_EQ(groups::limit_step(-2.0, {-30.0}), -2.0);
}

TEST(DuckArithmetic, AttenuationIsClampedToItsRange) {
  EXPECT_EQ(duck::clamp_attenuation(-60.0), -40.0);
  EXPECT_EQ(duck::clamp_attenuation(-5.0), -12.0);
  EXPECT_EQ(duck::clamp_attenuation(-26.0), -26.0);
}

TEST(DuckArithmetic, SendsDropTheOwnMicRisesSilenceStays) {
  Mixes before;
  for (const auto member : kRoster) before[std::string(member)] = flat_mix(1, -10.0);
  before["Vrosk"].sends["17"].level_db = -85.0;
  before["Vrosk"].sends["18"].level_db = -90.0;
  before["Velko"].sends["30"].on = false;
  before["Velko"].sends["18"].pan = 40.0;
  const auto config = nlohmann::json::parse(band_config_text());
  // Other sends go from -10 to -36, while an own mic that is on rises by 6 to -4. Channel 17 would
  // reach -111 and stops at -90.
  const Mixes target = duck::attenuate(before, -26.0, config["member_mics"]);

  EXPECT_EQ(target.at("Vrosk").sends.at("32").level_db, -4.0);  // own mic, on
  EXPECT_EQ(target.at("Vrosk").sends.at("31").level_db, -36.0);
  EXPECT_EQ(target.at("Vrosk").sends.at("17").level_db, -90.0);  // clamped
  EXPECT_EQ(target.at("Vrosk").sends.at("18").level_db, -90.0);  // silent stays
  EXPECT_EQ(target.at("Velko").sends.at("30").level_db, -36.0);  // own mic while off: attenuated
  EXPECT_EQ(target.at("Velko").sends.at("18").pan, 40.0);
  EXPECT_EQ(target.at("Dirvo-Kast").sends.at("29").level_db, -4.0);
  for (const auto member : {"Tolvane", "Zeft"}) {
    for (const auto& [channel, send] : target.at(member).sends) EXPECT_EQ(send.level_db, -36.0) << member << channel;
  }
  // Only levels change.
  for (const auto& [member, mix] : target) {
    EXPECT_EQ(mix.master_db, before.at(member).master_db);
    for (const auto& [channel, send] : mix.sends) EXPECT_EQ(send.on, before.at(member).sends.at(channel).on);
  }
}

TEST(ProfileDifferences, ReportsOnlyWhatTheMixerWouldStoreDifferently) {
  const auto config = nlohmann::json::parse(band_config_text());
  Mix saved = flat_mix(1, -20.0);
  Mix current = saved;
  EXPECT_EQ(profiles::differences(current, saved, config), nlohmann::json::array());

  current.sends["17"].level_db = -20.02;  // same send position
  current.sends["18"].pan = 1.0;          // below the pan tolerance
  EXPECT_EQ(profiles::differences(current, saved, config), nlohmann::json::array());

  // A pan difference of 2 is enough to list channel 19, although its level difference is 0.0.
  current.sends["19"].pan = 2.0;
  // The report holds current minus saved: -16.96 + 20 is 3.04, shown as 3.0.
  current.sends["25"].level_db = -16.96;
  current.sends["25"].on = false;
  const auto expected = nlohmann::json::parse(R"([
    {"channel": 19, "name": "Hihat", "level_db": 0.0, "pan": 2, "on": true, "saved_on": true},
    {"channel": 25, "name": "Zeft 1", "level_db": 3.0, "pan": 0, "on": false, "saved_on": true}])");
  EXPECT_EQ(profiles::differences(current, saved, config), expected);
}

TEST(ProfileDifferences, LevelsRoundToATenthHalvesAwayFromZero) {
  const auto config = nlohmann::json::parse(band_config_text());
  Mix saved = flat_mix(1, -10.0);
  Mix current = saved;
  // -0.75 is exact in binary, so this is a true tie and must become -0.8.
  current.sends["20"].level_db = -10.75;
  current.sends["21"].pan = -2.5;
  const auto found = profiles::differences(current, saved, config);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0]["level_db"].get<double>(), -0.8);
  EXPECT_EQ(found[1]["pan"], -3);
  // Comparing the dumped text also rules out "-0.0" and a plain 0, which a numeric comparison
  // would accept.
  EXPECT_EQ(found[1]["level_db"].dump(), "0.0");
}

}  // namespace
}  // namespace korvala_core
