// The proposed measuring steps: the advice round's default configuration and the guided
// soundcheck's default step list.
#include <gtest/gtest.h>

#include <korvala_core/controller.hpp>
#include <korvala_core/soundcheck/records.hpp>
#include <korvala_core/soundcheck_v2/defaults.hpp>
#include <korvala_core/soundcheck_v2/settings_file.hpp>
#include <veltra_support/testing/matchers.hpp>

#include "soundcheck_v2/v2_fixture.hpp"

namespace korvala_core::soundcheck_v2 {
namespace {

using nlohmann::json;
using soundcheck_stats::Kind;

// Follows the label directly. It is 61 characters long, so with the label cut to 70 the
// instruction stays at 131, under the limit of 200 that the step check sets.
constexpr const char* kTemplate = ": speel alleen deze bron, 15 seconden op normaal speelvolume.";

// Steps from channels come before the four aux steps, so one usable element gives five steps with
// its own in front. The size check is not fatal, hence the guard against calling front() on an
// empty list.
Step only_step(const json& element, const soundcheck::Basis* basis = nullptr) {
  const auto steps = default_steps(json::array({element}), basis);
  EXPECT_EQ(steps.size(), 5u);
  return steps.empty() ? Step{} : steps.front();
}

TEST(SoundcheckV2Defaults, AuxStepsCloseTheList) {
  // An object instead of an array counts as no channels at all, and the aux steps are still
  // offered.
  const auto steps = default_steps(json::object(), nullptr);
  ASSERT_EQ(steps.size(), 4u);
  const std::string instruction = "Speel een vaste testklank gedurende 15 seconden. Alle andere bronnen blijven stil.";
  // None of these has a player. The step check accepts that because all their channels are aux
  // channels; only the keyboard is optional as well.
  const std::vector<Step> expected = {
      {{33, 34}, "Keyboard \u00B7 aux 1/2", "", Kind::kLijn, instruction, true},
      {{35, 36}, "Sampler \u00B7 aux 3/4", "", Kind::kLijn, instruction, false},
      {{37, 38}, "Bluetooth \u00B7 aux 5/6", "", Kind::kLijn, instruction, false},
      {{39, 40}, "USB \u00B7 aux 7/8", "", Kind::kLijn, instruction, false},
  };
  EXPECT_EQ(steps, expected);
  // Repeats the name with the dot as its two UTF-8 bytes, so the check does not depend on how the
  // compiler encodes the escape.
  EXPECT_EQ(steps[0].name, "Keyboard \xC2\xB7 aux 1/2");
}

TEST(SoundcheckV2Defaults, ChannelElementsTable) {
  // The last field has a default, so only the row for channel 25 needs to give it.
  struct Case {
    const char* what;
    json element;
    std::string name;
    Kind kind;
    std::string player;
    bool optional = false;
  };
  // With the drum kind, the name decides between cymbal and struck. Without it, the channel does:
  // 27 is a line even when it is called Hihat. A member's name matches in any case and inside a
  // word, while initials must be a separate word in capitals. When two members match, roster order
  // decides: "Bas V" goes to Velko, who stands before Vrosk. Channel 25 gets a fixed name but
  // still takes its player from the label.
  const std::vector<Case> cases = {
      {"drum hihat", {{"channel", 19}, {"display_name", "Hihat"}, {"kind", "drum"}}, "Hihat", Kind::kBekken, ""},
      {"drum overhead", {{"channel", 23}, {"display_name", "OV L"}, {"kind", "drum"}}, "OV L", Kind::kBekken, ""},
      {"drum snare", {{"channel", 18}, {"display_name", "Snare"}, {"kind", "drum"}}, "Snare", Kind::kSlag, ""},
      {"line channel 26", {{"channel", 26}, {"display_name", "Zeft FX"}}, "Zeft FX", Kind::kLijn, "Zeft"},
      {"line channel 27", {{"channel", 27}, {"display_name", "Hihat"}}, "Hihat", Kind::kLijn, ""},
      {"name in another case inside a word", {{"channel", 28}, {"display_name", "Gitvelkoclean"}}, "Gitvelkoclean",
       Kind::kContinu, "Velko"},
      {"two members: roster order wins", {{"channel", 30}, {"display_name", "Zeft en Tolvane"}}, "Zeft en Tolvane",
       Kind::kContinu, "Tolvane"},
      {"initials as a word", {{"channel", 29}, {"display_name", "Vocal DK"}}, "Vocal DK", Kind::kContinu, "Dirvo-Kast"},
      {"initials inside a word", {{"channel", 29}, {"display_name", "DKVocal"}}, "DKVocal", Kind::kContinu, ""},
      {"initials in another case", {{"channel", 29}, {"display_name", "Vocal dk"}}, "Vocal dk", Kind::kContinu, ""},
      {"one-letter initials", {{"channel", 31}, {"display_name", "Bas V"}}, "Bas V", Kind::kContinu, "Velko"},
      {"without display name", {{"channel", 20}}, "Ingang", Kind::kContinu, ""},
      {"channel 25", {{"channel", 25}, {"display_name", "Vocal Zeft"}}, "Ingang 9 (optioneel)", Kind::kContinu, "Zeft",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Step step = only_step(c.element);
    EXPECT_EQ(step.channels, std::vector<std::uint8_t>{c.element["channel"].get<std::uint8_t>()});
    EXPECT_EQ(step.name, c.name);
    EXPECT_EQ(step.kind, c.kind);
    EXPECT_EQ(step.player, c.player);
    EXPECT_EQ(step.optional, c.optional);
  }
  EXPECT_EQ(only_step({{"channel", 20}}).instruction, std::string("Ingang") + kTemplate);
  // The instruction keeps the label from the mixer, although the step's name for channel 25 is the
  // fixed one.
  EXPECT_EQ(only_step({{"channel", 25}, {"display_name", "Vocal Zeft"}}).instruction, std::string("Vocal Zeft") + kTemplate);
}

TEST(SoundcheckV2Defaults, OnlyStageChannelsMakeSteps) {
  // Both neighbours of the range 17 to 32 are here, and so are values that only look like 17. The
  // number must be a JSON integer: 17.0 is refused although it equals 17.
  for (const json& channel : {json(16), json(33), json(-17), json(17.5), json(17.0), json("17"), json()}) {
    SCOPED_TRACE(channel.dump());
    EXPECT_EQ(default_steps(json::array({{{"channel", channel}, {"display_name", "Velko"}}}), nullptr).size(), 4u);
  }
  // Elements that are not objects are skipped, and the rest of the list is still made.
  EXPECT_EQ(default_steps(json::array({json(17), json::array({17})}), nullptr).size(), 4u);
}

TEST(SoundcheckV2Defaults, LongLabelsAreCutByCharacters) {
  // Sixty characters in 120 bytes: too long for a name, but within the 70 that an instruction
  // takes from the label.
  std::string sixty;
  for (int i = 0; i < 60; ++i) sixty += "\u00e9";
  const Step step = only_step({{"channel", 20}, {"display_name", sixty}});
  // A cut by bytes could leave half a letter at the end. The 48 characters kept are the most that
  // the step check accepts for a name.
  EXPECT_EQ(step.name, sixty.substr(0, 96));  // 48 characters of two bytes
  EXPECT_EQ(step.instruction, sixty + kTemplate);
  const std::string eighty(80, 'x');
  EXPECT_EQ(only_step({{"channel", 20}, {"display_name", eighty}}).instruction, std::string(70, 'x') + kTemplate);
}

TEST(SoundcheckV2Defaults, BasisStepDecidesPlayerAndKind) {
  soundcheck::Basis basis;
  // Channel 20 stands in both steps, with different players and kinds, to show which of the two is
  // used.
  basis.steps = {{{19, 20}, "Toms", "", Kind::kSlag, "Speel", 2.0}, {{20}, "Later", "Zeft", Kind::kLijn, "Speel", 1.0}};
  const Step step = only_step({{"channel", 20}, {"display_name", "Tom Velko"}, {"kind", "drum"}}, &basis);
  // The first step that holds the channel decides. Its empty player is taken as it is and not
  // replaced by Velko from the label.
  EXPECT_EQ(step.player, "");
  EXPECT_EQ(step.kind, Kind::kSlag);
  // No basis step holds channel 21, so the player comes from the label again.
  EXPECT_EQ(only_step({{"channel", 21}, {"display_name", "Tom Velko"}}, &basis).player, "Velko");
}

TEST(SoundcheckV2Defaults, StoredStepsWinOverDefaults) {
  Config stored = default_config();
  // A setting unlike the default, to show that the stored settings are kept even when the steps
  // have to be generated.
  stored.settings.more_me_db = 2.0;
  const json channels = json::array({{{"channel", 17}, {"display_name", "Kick"}}});
  const Config generated = default_configuration(stored, channels, nullptr);
  EXPECT_EQ(generated.settings, stored.settings);
  // One step for channel 17 and the four aux steps, since the stored list is still empty.
  EXPECT_EQ(generated.steps.size(), 5u);
  stored.steps = {korvala_core::testing::v2_step({21})};
  // With a single stored step, nothing is generated: the channels are ignored and no aux steps are
  // added.
  EXPECT_EQ(default_configuration(stored, channels, nullptr), stored);
}

TEST(SoundcheckV2Defaults, ControllerOffersTwentyStepsFromTheLabels) {
  veltra_testing::TempDir dir;
  auto made = Controller::create(dir.path() / "mixes.json");
  ASSERT_OK(made);
  Controller& c = *made;
  const Config config = c.soundcheck_v2_defaults();
  EXPECT_EQ(config.settings, soundcheck_targets::Settings::defaults());
  ASSERT_EQ(config.steps.size(), 20u);
  // Index i stands for channel 17 + i, so index 8 is channel 25 and index 15 is channel 32. The
  // named checks below use this.
  for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(config.steps[i].channels, std::vector<std::uint8_t>{std::uint8_t(17 + i)});
  EXPECT_EQ(config.steps[0].name, "Kick");
  EXPECT_EQ(config.steps[0].kind, Kind::kSlag);
  EXPECT_EQ(config.steps[8].name, "Ingang 9 (optioneel)");
  EXPECT_TRUE(config.steps[8].optional);
  EXPECT_EQ(config.steps[15].player, "Vrosk");
  EXPECT_EQ(config.steps[16].name, "Keyboard \u00B7 aux 1/2");
  EXPECT_TRUE(config.steps[16].optional);
  EXPECT_EQ(config.steps[17].name, "Sampler \u00B7 aux 3/4");
  EXPECT_EQ(config.steps[18].name, "Bluetooth \u00B7 aux 5/6");
  EXPECT_EQ(config.steps[19].name, "USB \u00B7 aux 7/8");
  for (std::size_t i = 17; i < 20; ++i) EXPECT_FALSE(config.steps[i].optional);

  // Stored steps are offered as they were saved; the file is read once, when the app starts.
  Config stored = default_config();
  stored.steps = {korvala_core::testing::v2_step({21})};
  // Goes through the running app, which updates what it holds in memory, so the next answer is the
  // stored step alone.
  ASSERT_OK(c.soundcheck.v2.configure(stored));
  EXPECT_EQ(c.soundcheck_v2_defaults(), stored);
  Config elsewhere = stored;
  elsewhere.steps = {korvala_core::testing::v2_step({22})};
  // Writes the file without telling the running controller. It goes on offering channel 21, and
  // only the controller opened afterwards on the same folder reads channel 22.
  ASSERT_OK(store_settings(c.soundcheck.folder() / "v2", elsewhere));
  EXPECT_EQ(c.soundcheck_v2_defaults(), stored);
  auto reopened = Controller::create(dir.path() / "mixes.json");
  ASSERT_OK(reopened);
  EXPECT_EQ(reopened->soundcheck_v2_defaults(), elsewhere);
}

TEST(SoundcheckV2GuidedDefaults, OneStepPerElement) {
  // The last two elements lack a label or a channel. Unlike the advice round's defaults, this list
  // leaves no element out and adds no aux steps, so seven elements give seven steps.
  const json channels = json::array({
      {{"channel", 19}, {"display_name", "Hihat"}, {"kind", "drum"}},
      {{"channel", 23}, {"display_name", "OV L"}, {"kind", "drum"}},
      {{"channel", 17}, {"display_name", "Kick"}, {"kind", "drum"}},
      {{"channel", 30}, {"display_name", "Vocal VELKO"}},
      {{"channel", 29}, {"display_name", "Keys DK"}},
      {{"channel", 40}},
      {{"display_name", "Zeft"}},
  });
  const json steps = guided_default_steps(channels);
  ASSERT_EQ(steps.size(), 7u);
  // Compared as a whole object, so an extra field would fail too. A guided step has a tolerance
  // where the advice round's step has the optional flag.
  EXPECT_EQ(steps[0], json::parse(R"({"channels":[19],"instruction":"Hihat: speel 10 seconden alleen jouw vaste )"
                                  R"(referentiestuk op normaal podiumvolume.","kind":"bekken","name":"Hihat","player":"",)"
                                  R"("tolerance_db":2.0})"));
  EXPECT_EQ(steps[1]["kind"], "bekken");
  EXPECT_EQ(steps[2]["kind"], "slag");
  EXPECT_EQ(steps[2]["tolerance_db"], 2.0);
  EXPECT_EQ(steps[3]["kind"], "continu");
  // Continuous sources get 1.5 dB, while the struck and cymbal steps checked above get 2.0 dB.
  EXPECT_EQ(steps[3]["tolerance_db"], 1.5);
  // The label has the name in capitals; the step gets it as the roster writes it.
  EXPECT_EQ(steps[3]["player"], "Velko");
  EXPECT_EQ(steps[4]["player"], "Dirvo-Kast");
  // A missing label stays empty here, where the advice round fills in "Ingang". The instruction
  // therefore begins with the colon.
  EXPECT_EQ(steps[5]["name"], "");
  EXPECT_EQ(steps[5]["instruction"], ": speel 10 seconden alleen jouw vaste referentiestuk op normaal podiumvolume.");
  EXPECT_EQ(steps[5]["player"], "");
  EXPECT_EQ(steps[5]["channels"], json::array({40}));
  // An element without a channel still makes a step, with null in its channel list, and its label
  // is still used to find the player.
  EXPECT_EQ(steps[6]["channels"], json::array({nullptr}));
  EXPECT_EQ(steps[6]["player"], "Zeft");
  // A drum name shorter than two bytes is struck.
  EXPECT_EQ(guided_default_steps(json::array({{{"channel", 20}, {"display_name", "o"}, {"kind", "drum"}}}))[0]["kind"],
            "slag");
}

}  // namespace
}  // namespace korvala_core::soundcheck_v2
