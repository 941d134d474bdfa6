// The advice round's step list check and the JSON form of its configuration.
#include <gtest/gtest.h>

#include <korvala_core/soundcheck_v2/config.hpp>
#include <veltra_support/testing/matchers.hpp>

#include "soundcheck_v2/v2_fixture.hpp"

namespace korvala_core::soundcheck_v2 {
namespace {

using korvala_core::testing::v2_step;
using soundcheck_stats::Kind;

// One text covers each broken rule inside a step, so the table below can tell that a step was
// refused but not by which rule. Only the number of steps has its own message.
constexpr const char* kStepRule = "Controleer kanalen, speler en instructie van elke V2-stap";

// Each step gets a channel of its own, so the duplicate rule does not interfere. With 24 steps the
// channels run from 17 to 40, the whole allowed range.
std::vector<Step> numbered_steps(std::size_t count) {
  std::vector<Step> steps;
  for (std::size_t i = 0; i < count; ++i) steps.push_back(v2_step({static_cast<std::uint8_t>(17 + i)}));
  return steps;
}

TEST(SoundcheckV2Config, StepCountIsOneToTwentyFour) {
  EXPECT_FAILS_WITH(validate_steps({}), "Kies 1 tot 24 meetstappen");
  EXPECT_OK(validate_steps(numbered_steps(1)));
  EXPECT_OK(validate_steps(numbered_steps(24)));
  // The last step has channel 41, which would break a step rule as well. The count message shows
  // that the count comes first.
  EXPECT_FAILS_WITH(validate_steps(numbered_steps(25)), "Kies 1 tot 24 meetstappen");
}

TEST(SoundcheckV2Config, StepRules) {
  // Starts from a valid step and applies one change, so a refused case is refused for that change
  // alone.
  auto with = [](auto change) {
    Step step = v2_step({17});
    change(step);
    return std::vector<Step>{step};
  };
  std::vector<std::uint8_t> sixteen;
  // 17 to 32 makes sixteen channels. Channel 33, added below, is itself allowed, so only the
  // number of channels can make the longer list fail.
  for (std::uint8_t c = 17; c <= 32; ++c) sixteen.push_back(c);
  std::vector<std::uint8_t> seventeen = sixteen;
  seventeen.push_back(33);
  const std::string name48(48, 'n');
  struct Case {
    const char* what;
    std::vector<Step> steps;
    bool valid;
  };
  // Limits come in pairs on either side of the edge. Lengths count characters, so 48 times é
  // passes with 96 bytes, and a trailing space after 48 letters is not trimmed to make it fit. A
  // player may be absent on aux channels or in an optional step, but not on a required channel 32.
  // A channel may occur once in the whole list, not just once per step.
  const std::vector<Case> cases = {
      {"16 channels", with([&](Step& s) { s.channels = sixteen; }), true},
      {"17 channels", with([&](Step& s) { s.channels = seventeen; }), false},
      {"no channel", with([](Step& s) { s.channels.clear(); }), false},
      {"channel 17 twice in one step", with([](Step& s) { s.channels = {17, 17}; }), false},
      {"channel 17 in two steps", {v2_step({17}), v2_step({18, 17})}, false},
      {"channel 16", with([](Step& s) { s.channels = {16}; }), false},
      {"channel 41", with([](Step& s) { s.channels = {41}; }), false},
      {"channel 40", with([](Step& s) { s.channels = {40}; }), true},
      {"no player, required, channel 32", with([](Step& s) { s.channels = {32}, s.player.clear(); }), false},
      {"no player, required, aux 33 and 34", with([](Step& s) { s.channels = {33, 34}, s.player.clear(); }), true},
      {"no player, optional, channel 32",
       with([](Step& s) { s.channels = {32}, s.player.clear(), s.optional = true; }), true},
      {"player in other case", with([](Step& s) { s.player = "tolvane"; }), false},
      {"player not in the roster", with([](Step& s) { s.player = "Gast"; }), false},
      {"name of 48", with([&](Step& s) { s.name = name48; }), true},
      {"name of 49", with([&](Step& s) { s.name = name48 + "n"; }), false},
      {"name of 48 and a trailing space", with([&](Step& s) { s.name = name48 + " "; }), false},
      {"name of 48 scalar values, more bytes", with([](Step& s) { s.name.clear(); for (int i = 0; i < 48; ++i) s.name += "\u00e9"; }), true},
      {"name of spaces", with([](Step& s) { s.name = "   "; }), false},
      {"name with a C1 control", with([](Step& s) { s.name = "Zang\u0085"; }), false},
      {"instruction of 200", with([](Step& s) { s.instruction = std::string(200, 'i'); }), true},
      {"instruction of 201", with([](Step& s) { s.instruction = std::string(201, 'i'); }), false},
      {"tab in the instruction", with([](Step& s) { s.instruction = "Speel\tzacht"; }), false},
      {"empty instruction", with([](Step& s) { s.instruction = " "; }), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.valid) {
      EXPECT_OK(validate_steps(c.steps));
    } else {
      EXPECT_FAILS_WITH(validate_steps(c.steps), kStepRule);
    }
  }
}

TEST(SoundcheckV2Config, JsonFormIsStrict) {
  namespace record = veltra_support::record;
  // An aux step without a player, so the text below also shows that an empty player is written out
  // and not left away.
  const Config config{soundcheck_targets::Settings::defaults(), {v2_step({33, 34}, "", Kind::kLijn, true)}};
  // The start and the end are compared as text because key order and the absence of spaces would
  // be lost after parsing.
  const std::string text = to_text(config);
  // Compact, keys in field order.
  EXPECT_TRUE(text.starts_with(R"({"settings":{"version":1,"profiles":{)")) << text;
  EXPECT_TRUE(text.ends_with(R"(,"steps":[{"channels":[33,34],"name":"Bron","player":"","kind":"lijn",)"
                             R"("instruction":"Speel alleen deze bron","optional":true}]})"))
      << text;
  ASSERT_OK(record::read_text<Config>(text));
  EXPECT_EQ(*record::read_text<Config>(text), config);

  // The accepted base form. The refused objects below each differ from it in one respect.
  const std::string step = R"({"channels":[17],"name":"Kick","player":"Tolvane","kind":"slag","instruction":"Speel","optional":false})";
  ASSERT_OK(record::read_text<Step>(step));
  // A record also reads from an array, with the values in field order and no names.
  EXPECT_OK(record::read_text<Step>(R"([[17],"Kick","Tolvane","slag","Speel",false])"));
  // In turn: a missing field, an unknown key, a repeated key, a channel too large for eight bits,
  // a kind with a capital, and an array one value short. The repeated key matters because an
  // ordinary JSON parse would quietly keep one of the two.
  for (const char* bad : {
           R"({"channels":[17],"name":"Kick","player":"Tolvane","kind":"slag","instruction":"Speel"})",
           R"({"channels":[17],"name":"Kick","player":"Tolvane","kind":"slag","instruction":"Speel","optional":false,"x":1})",
           R"({"channels":[17],"channels":[18],"name":"Kick","player":"Tolvane","kind":"slag","instruction":"Speel","optional":false})",
           R"({"channels":[256],"name":"Kick","player":"Tolvane","kind":"slag","instruction":"Speel","optional":false})",
           R"({"channels":[17],"name":"Kick","player":"Tolvane","kind":"Slag","instruction":"Speel","optional":false})",
           R"([[17],"Kick","Tolvane","slag","Speel"])",
       }) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(record::read_text<Step>(bad).ok());
  }
  // Channels outside the round's range still read; the step check judges them.
  EXPECT_OK(record::read_text<Step>(R"([[0,255],"Kick","Tolvane","slag","Speel",false])"));
  // Missing settings are an error and are not filled in with the defaults.
  EXPECT_FALSE(record::read_text<Config>(R"({"steps":[]})").ok());
}

}  // namespace
}  // namespace korvala_core::soundcheck_v2
