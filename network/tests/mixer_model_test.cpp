/*
 * Pins the rules that turn a mixer model code into a display name, a local preamp count, a scene
 * compatibility verdict and a label, plus the guard that decides from a routing text whether
 * control is allowed. The calls are plain functions without shared state, so the order of the
 * tests is free. Model lookups go through the same normalising step first, and unknown codes fall
 * back to defaults. User-facing texts are compared in full, so a change of wording in the library
 * has to be made here too.
 */
#include <veltra_network/mixer_model.hpp>

#include <gtest/gtest.h>
#include <veltra_support/testing/matchers.hpp>

namespace veltra_network::mixer_model {
namespace {

TEST(MixerModel, RecognisesCodesAfterNormalising) {
  // Spaces are dropped anywhere in the text and letters are raised, so " X32RACK " and "x32 rack"
  // both reach the code X32RACK.
  for (const char* rack : {"x32 rack", " X32RACK ", "X32 Rack", "X32RACK"}) {
    EXPECT_TRUE(supported(rack)) << rack;
    EXPECT_EQ(name(rack), "X32 Rack") << rack;
    EXPECT_EQ(local_preamps(rack), 16) << rack;
  }
  // A tab is not a space to the normaliser. "X32\tRACK" therefore matches no code and takes the
  // fallbacks: 32 preamps and its own text as name.
  EXPECT_FALSE(supported("X32\tRACK"));
  EXPECT_EQ(local_preamps("X32\tRACK"), 32);
  EXPECT_EQ(name("X32\tRACK"), "X32\tRACK");
  EXPECT_FALSE(supported("ABC"));
  EXPECT_EQ(name("ABC"), "ABC");
  EXPECT_EQ(name("abc d"), "abc d");  // unknown codes come back exactly as passed
  EXPECT_EQ(local_preamps("ABC"), 32);
  EXPECT_EQ(name("x32c"), "X32 Compact");
  EXPECT_EQ(name("X32 Compact"), "X32 Compact");
  EXPECT_EQ(name("x32producer"), "X32 Producer");
  // Zero is a real answer for a known model, distinct from the 32 that unknown codes get.
  EXPECT_EQ(local_preamps("X32CORE"), 0);
  EXPECT_EQ(local_preamps("M32C"), 0);
  EXPECT_EQ(local_preamps("X32"), 32);
  EXPECT_EQ(local_preamps("M32"), 32);
  // The space goes and the ASCII letters are raised, while the two bytes of "ä" and the final tab
  // pass through unchanged.
  EXPECT_EQ(normalize("x32 ränge\t"), "X32RäNGE\t");
}

TEST(MixerModel, NamesListsTheTenCodes) {
  const auto all = names();
  EXPECT_EQ(all.size(), 10u);
  EXPECT_EQ(all.at("X32COMPACT"), "X32 Compact");
  EXPECT_EQ(all.at("M32R"), "M32R");
  EXPECT_EQ(all.at("X32CORE"), "X32 Core");
}

TEST(MixerModel, SceneCompatibility) {
  // Short and long codes for one model count as the same, and some different models share scenes:
  // X32P with X32RACK.
  EXPECT_TRUE(scene_compatible("X32C", "X32 Compact"));
  EXPECT_TRUE(scene_compatible("X32P", "X32RACK"));
  EXPECT_TRUE(scene_compatible("x32 rack", "X32PRODUCER"));
  EXPECT_FALSE(scene_compatible("X32RACK", "X32CORE"));
  EXPECT_FALSE(scene_compatible("X32", "X32C"));
  EXPECT_FALSE(scene_compatible("M32", "M32R"));
  EXPECT_FALSE(scene_compatible("X32", "M32"));
  // An unknown code is not even compatible with itself, so equal texts alone do not permit a
  // scene.
  EXPECT_FALSE(scene_compatible("ABC", "ABC"));
}

TEST(MixerModel, DefaultNetworkNames) {
  EXPECT_TRUE(default_network_name("X32-0A-1b-2C"));
  EXPECT_TRUE(default_network_name("m32r-00-11-22"));
  // Three pairs of hex digits must follow a known model code, with nothing after them. Each entry
  // breaks one part of that: too few pairs, a third digit, a G, an unknown code, a trailing dash.
  for (const char* other : {"X32-0A-1B", "X32-0A-1B-2CD", "X32-0G-1B-2C", "ABC-0A-1B-2C", "X32-0A-1B-2C-", "", "Stage"}) {
    EXPECT_FALSE(default_network_name(other)) << other;
  }
}

TEST(MixerModel, DescribeBuildsTheLabel) {
  const auto full = describe("X32RACK", "Stage", "192.0.2.10", "4.06");
  EXPECT_EQ(full.dump(),
            R"({"firmware":"4.06","host":"192.0.2.10","label":"X32 Rack · Stage · 192.0.2.10 · firmware 4.06",)"
            R"("model":"X32RACK","model_name":"X32 Rack","name":"Stage"})");
  // A factory-style network name adds nothing for the reader, so the label leaves it out.
  EXPECT_EQ(describe("X32RACK", "X32RACK-0A-1B-2C", "192.0.2.10", "4.06").at("label"),
            "X32 Rack · 192.0.2.10 · firmware 4.06");
  // The name equals the model after normalising and is left out of the label, but the "name" field
  // still holds it as passed.
  const auto same_as_model = describe("X32RACK", "x32 rack", "", "");
  EXPECT_EQ(same_as_model.at("label"), "X32 Rack");
  EXPECT_EQ(same_as_model.at("name"), "x32 rack");
  const auto empty = describe("m32", "", "", "");
  // Empty parts vanish from the label together with their separators, yet all six keys stay
  // present.
  EXPECT_EQ(empty.size(), 6u);
  EXPECT_EQ(empty.at("label"), "M32");
  EXPECT_EQ(empty.at("model"), "m32");
  EXPECT_EQ(empty.at("firmware"), "");
}

TEST(MixerModel, MismatchText) {
  EXPECT_EQ(mismatch("X32C", "X32"), "Back-up is van een X32 Compact, deze mixer is een X32. Gebruik voor migratie X32-Edit");
}

TEST(MixerModel, StageRoutingGuard) {
  const std::string foh =
      "FOH-mixer / AES50-ingangen: geen bediening, USB-opdrachten of scèneherstel. Gebruik de X32 Rack op het podium.";
  // Accepted forms: with or without the address, and with leading zeros, plus signs or a wide
  // space between blocks. What follows the fourth block is not judged, as the trailing B1-8 shows.
  for (const char* good : {"/config/routing/IN AN1-8 AN9-16 CARD17-24 CARD25-32 AUX1-4",
                           "AN1-8 AN9-16 CARD17-24 CARD25-32 AUX1-4",
                           "/config/routing/PLAY CARD1-8 CARD9-16 CARD17-24 CARD25-32\n",
                           "AN1-8 AN1-8 AN1-8 AN1-8", "AN01-08 AN09-16 AN17-24 AN25-32",
                           "AN+1-+8\tAN9-16\u3000AN17-24  AN25-32 B1-8"}) {
    SCOPED_TRACE(good);
    EXPECT_OK(require_stage_routing(good));
  }
  struct Case {
    const char* routing;
    std::string text;
  };
  // Which text wins depends on the stage that refuses. A source starting with A or B that is not
  // AN gives the FOH text, even a bare "A" without a range. An unparseable range is unknown; a
  // parsed one that is not a proper block of eight is invalid. AN24-31 spans eight inputs but
  // starts off the grid 1, 9, 17, 25. AN249-0 is refused although 249 + 7 is 0 in eight-bit
  // arithmetic.
  const Case cases[] = {
      {"/config/routing/IN A1-8 AN9-16 AN17-24 AN25-32 AUX1-4", foh},
      {"AN1-8 B9-16 AN17-24 AN25-32", foh},
      {"AN1-8 AN9-16 AN17-24 A", foh},
      {"an1-8 AN9-16 AN17-24 AN25-32", "Onbekende ingangsrouting; bediening geblokkeerd"},
      {"AUX1-8 AN9-16 AN17-24 AN25-32", foh},
      {"USB1-8 AN9-16 AN17-24 AN25-32", "Onbekende ingangsrouting; bediening geblokkeerd"},
      {"AN1-8 AN9-16 AN17-24 AN25", "Onbekend ingangsblok"},
      {"AN1-8 AN9-16 AN17-24 AN25-3x", "Onbekend ingangsblok"},
      {"AN1-8 AN9-16 AN17-24 AN25--32", "Onbekend ingangsblok"},
      {"AN1-8 AN9-16 AN17-24 AN256-263", "Onbekend ingangsblok"},
      {"AN1-8 AN9-16 AN17-24 AN24-31", "Ongeldig ingangsblok; bediening geblokkeerd"},
      {"AN1-8 AN9-16 AN17-24 CARD33-40", "Ongeldig ingangsblok; bediening geblokkeerd"},
      {"AN249-0 AN9-16 AN17-24 AN25-32", "Ongeldig ingangsblok; bediening geblokkeerd"},
      {"/config/routing/OUT AN1-8 AN9-16 AN17-24 AN25-32", "Ingangsrouting niet bevestigd; bediening geblokkeerd"},
      {"/config/routing/IN", "Ingangsrouting niet bevestigd; bediening geblokkeerd"},
      {"", "Ingangsrouting onvolledig; bediening geblokkeerd"},
      {"/config/routing/IN AN1-8 AN9-16 AN17-24", "Ingangsrouting onvolledig; bediening geblokkeerd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.routing);
    EXPECT_FAILS_WITH(require_stage_routing(c.routing), c.text);
  }
}

}  // namespace
}  // namespace veltra_network::mixer_model
