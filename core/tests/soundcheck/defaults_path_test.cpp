// "soundcheck/defaults" through the app API: one proposed step per displayed input channel, its
// kind and tolerance from the channel's kind and name, its player from the roster (a member's
// name in any letter case, or a word equal to the member's initials).
#include <gtest/gtest.h>

#include <string>

#include "controller/api_fixture.hpp"

namespace korvala_core::testing {
namespace {

using nlohmann::json;

constexpr const char* kReference = ": speel 10 seconden alleen jouw vaste referentiestuk op normaal podiumvolume.";
constexpr const char* kGate =
    "Gaincorrecties en automatisch dempen zijn niet beschikbaar. Soundcheck meet en geeft advies; zet je "
    "in-earontvanger zelf zachter.";

json step(int channel, const std::string& name, const char* kind, const char* player, double tolerance_db) {
  return json{{"channels", {channel}}, {"instruction", name + kReference}, {"kind", kind},
              {"name", name},          {"player", player},                {"tolerance_db", tolerance_db}};
}

class SoundcheckDefaultsPath : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    store([](Data& d) { d.device_role = "admin"; });
    token = pair("admin");
  }
  json defaults() {
    auto answer = as(token, "soundcheck/defaults");
    EXPECT_OK(answer);
    return answer.ok() ? *answer : json();
  }
  std::string token;
};

TEST_F(SoundcheckDefaultsPath, TheBuiltInLabelsGiveOneStepPerStageChannel) {
  const json expected{
      {"members", {"Tolvane", "Dirvo-Kast", "Velko", "Vrosk", "Zeft"}},
      {"model", nullptr},
      {"model_name", nullptr},
      {"release_gate", kGate},
      {"steps",
       {step(17, "Kick", "slag", "", 2.0),          step(18, "Snare", "slag", "", 2.0),
        step(19, "Hihat", "bekken", "", 2.0),       step(20, "Tom 1", "slag", "", 2.0),
        step(21, "Tom 2", "slag", "", 2.0),         step(22, "Floor Tom", "slag", "", 2.0),
        step(23, "OV L", "bekken", "", 2.0),        step(24, "OV R", "bekken", "", 2.0),
        step(25, "Vocal Zeft", "continu", "Zeft", 1.5), step(26, "Zeft FX", "continu", "Zeft", 1.5),
        step(27, "Git velko fx", "continu", "Velko", 1.5), step(28, "Git velko CM", "continu", "Velko", 1.5),
        step(29, "Vocal QV", "continu", "", 1.5),   step(30, "Vocal Velko", "continu", "Velko", 1.5),
        step(31, "Bass QV", "continu", "", 1.5),    step(32, "Vocal Vrosk", "continu", "Vrosk", 1.5)}}};
  EXPECT_EQ(defaults(), expected);
}

// Labels as the mixer's label read stores them: the initials rule, Unicode lower-casing (the
// Kelvin sign lower-cases to the letter k), the roster order, blank names and drum names.
TEST_F(SoundcheckDefaultsPath, StoredLabelsNameThePlayersAndKinds) {
  store([](Data& d) {
    d.mixer_labels.channels[17] = {"TOLVANE KICK", 15};
    d.mixer_labels.channels[19] = {"HI-HAT", 15};
    d.mixer_labels.channels[22] = {"o", 15};
    d.mixer_labels.channels[24] = {"ov r", 15};
    d.mixer_labels.channels[29] = {"Keys DK", 13};
    d.mixer_labels.channels[30] = {"ZANG VEL\u212AO", 9};
    d.mixer_labels.channels[31] = {"Velko DK", 13};
    d.mixer_labels.channels[32] = {"   ", 11};
    d.mixer_labels.channels[26] = {"dk fx", 10};
    d.mixer_labels.channels[27] = {"D-K git", 9};
  });
  token = pair("admin");
  const json steps = defaults().at("steps");
  ASSERT_EQ(steps.size(), 16u);
  struct Case {
    std::size_t index;
    json step;
  };
  const Case cases[] = {
      {0, step(17, "TOLVANE KICK", "slag", "Tolvane", 2.0)},
      {2, step(19, "HI-HAT", "bekken", "", 2.0)},
      {5, step(22, "o", "slag", "", 2.0)},
      {7, step(24, "ov r", "bekken", "", 2.0)},
      {9, step(26, "dk fx", "continu", "", 1.5)},     // initials match exactly, letters as written
      {10, step(27, "D-K git", "continu", "", 1.5)},  // a word is split at white space only
      {12, step(29, "Keys DK", "continu", "Dirvo-Kast", 1.5)},
      {13, step(30, "ZANG VEL\u212AO", "continu", "Velko", 1.5)},
      {14, step(31, "Velko DK", "continu", "Dirvo-Kast", 1.5)},  // earlier in the roster
      {15, step(32, "CH 32", "continu", "", 1.5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step.dump());
    EXPECT_EQ(steps[c.index], c.step);
  }
}

}  // namespace
}  // namespace korvala_core::testing
