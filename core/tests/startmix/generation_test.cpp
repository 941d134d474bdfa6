// Settings checks, the defaults from the soundcheck steps, the generation of slots A and B,
// the checks of stored plans and destinations, and the allow-list.
#include <gtest/gtest.h>

#include <functional>

#include <korvala_core/startmix/allow.hpp>
#include <korvala_core/startmix/records.hpp>

#include "startmix/startmix_fixture.hpp"

namespace korvala_core::testing {
namespace {

using startmix::Config;
using startmix::Plan;

// Every row breaks one thing in a valid configuration and expects the message of the check that
// must catch it.
TEST(StartmixGeneration, SettingsChecksInOrder) {
  const std::pair<std::function<void(Config&)>, const char*> cases[] = {
      {[](Config& c) { c.sources.pop_back(); }, "Ongeldige startmixinstellingen"},
      {[](Config& c) { c.sources.push_back(c.sources.back()); }, "Ongeldige startmixinstellingen"},
      {[](Config& c) { c.version = 2; }, "Ongeldige startmixinstellingen"},
      {[](Config& c) { c.master_db = -9; }, "Ongeldige startmixinstellingen"},
      {[](Config& c) { c.master_db = -31; }, "Ongeldige startmixinstellingen"},
      {[](Config& c) { c.more_me_db = -0.5; }, "Ongeldige startmixinstellingen"},
      {[](Config& c) { c.more_me_db = 6.5; }, "Ongeldige startmixinstellingen"},
      {[](Config& c) { c.levels.erase("fx"); }, "Ongeldige startmixinstellingen"},
      {[](Config& c) { c.levels.at("tom") = {-12, 7}; }, "Startmixniveau buiten bereik"},
      {[](Config& c) { c.levels.at("tom") = {-61, -14}; }, "Startmixniveau buiten bereik"},
      {[](Config& c) {
         // Removing "fx" alone is refused with the general message. Adding another key keeps the
         // number of levels right, so this row gets past that check and reaches the one that looks
         // for each type by name.
         c.levels.erase("fx");
         c.levels["pads"] = {-16, -16};
       },
       "Startmixtype ontbreekt"},
      {[](Config& c) { c.roles["Bono"] = {}; }, "Onbekende startmixrol"},
      {[](Config& c) { c.sources[4].number = 20; }, "Ongeldige startmixbron of eigenaar"},
      {[](Config& c) { c.sources[0].owner = "admin"; }, "Ongeldige startmixbron of eigenaar"},
      {[](Config& c) { c.sources[0].group = "own_vocal"; }, "Ongeldige startmixbron of eigenaar"},
      {[](Config& c) { c.sources[0].pan = 101; }, "Ongeldige startmixbron of eigenaar"},
      {[](Config& c) { c.sources[20].number = 9; }, "Ongeldige startmixbron of eigenaar"},
  };
  for (const auto& [change, message] : cases) {
    // A new configuration per row keeps one change from hiding the effect of the next.
    Config config = band_config();
    change(config);
    EXPECT_FAILS_WITH(config.validate(), message);
  }
  Config negative_zero = band_config();
  // -0.0 compares equal to 0, so it is within the lower limit although it carries a sign.
  negative_zero.more_me_db = -0.0;
  EXPECT_OK(negative_zero.validate());
}

TEST(StartmixGeneration, DefaultsFromTheSoundcheckSteps) {
  // The steps overlap on purpose. Channel 29 is named first without a player and then with one,
  // and channel 31 is named by two different players. In both cases the first step that names a
  // channel settles its owner.
  const Config config =
      Config::from_steps({band_step({29}, ""), band_step({29, 30}, "Velko"), band_step({17, 31}, "Zeft"),
                          band_step({31}, "Vrosk")},
                         4.0);
  ASSERT_OK(config.validate());
  // 16 channels, 8 aux inputs and 4 effect returns make 28. The indexes below rest on that order:
  // channel 17 is at 0, channel 29 at 12, aux 1 at 16 and return 4 at 27.
  ASSERT_EQ(config.sources.size(), 28u);
  const auto& s = config.sources;
  EXPECT_EQ(s[8], (startmix::Source{"ch", 25, "guitar", std::nullopt, 0.0, false}));
  EXPECT_EQ(s[9].pan, -50.0);
  EXPECT_EQ(s[10].pan, 50.0);
  EXPECT_EQ(s[11].pan, 50.0);
  EXPECT_FALSE(s[12].owner);  // the first step naming 29 has no player
  EXPECT_EQ(s[13].owner, "Velko");
  EXPECT_EQ(s[0].owner, "Zeft");
  EXPECT_EQ(s[14].owner, "Zeft");
  EXPECT_EQ(s[16], (startmix::Source{"auxin", 1, "sample", std::nullopt, -100.0, false}));
  EXPECT_EQ(s[17], (startmix::Source{"auxin", 2, "sample", std::nullopt, 100.0, false}));
  EXPECT_TRUE(s[18].enabled);
  EXPECT_EQ(s[27], (startmix::Source{"fxrtn", 4, "fx", std::nullopt, 100.0, true}));
  // The player of the last step gets no role, because an earlier step already owns channel 31, the
  // only one that step names.
  EXPECT_EQ(config.roles.size(), 2u);
  EXPECT_EQ(config.roles.at("Zeft"), (startmix::Role{true, true}));
  EXPECT_EQ(config.roles.at("Velko"), (startmix::Role{false, false}));
  EXPECT_EQ(config.master_db, -10.0);
  // This is the second argument of from_steps.
  EXPECT_EQ(config.more_me_db, 4.0);
  EXPECT_EQ(config.levels.at("own_instrument"), (startmix::Pair{-4, 0}));
}

double level_of(const Plan& plan, const std::string& key) { return plan.mix.sends.at(key).level_db; }

// Generates both slots for the same member. Channel 29 is the member's own vocal, and every other
// source is held 1 dB under it.
TEST(StartmixGeneration, OwnVocalLiftAndCeiling) {
  const Plan a = plan_of("Dirvo-Kast", "A");
  const Plan b = plan_of("Dirvo-Kast", "B");
  EXPECT_EQ(level_of(a, "29"), -2.0);
  // Slot B lifts the own vocal by 4 dB over slot A, and the ceiling moves along: -2 - 1 = -3 in A,
  // 2 - 1 = 1 in B.
  EXPECT_EQ(level_of(b, "29"), 2.0);
  EXPECT_EQ(a.mix.sends.at("29").pan, 0.0);
  for (const auto& [key, send] : a.mix.sends) {
    if (key != "29") {
      EXPECT_LE(send.level_db, -3.0) << key;
    }
  }
  for (const auto& [key, send] : b.mix.sends) {
    if (key != "29") {
      EXPECT_LE(send.level_db, 1.0) << key;
    }
  }
  // The aux inputs and effect returns are stored apart from the channels, but the same ceiling
  // applies to them.
  for (const auto& extra : b.extra) EXPECT_LE(extra.send.level_db, 1.0);
  // Disabled sources: silent and off, their pan kept.
  EXPECT_EQ(a.mix.sends.at("25"), (Send{-90.0, 0.0, false}));
  EXPECT_EQ(a.extra[0].send, (Send{-90.0, -100.0, false}));
  EXPECT_EQ(a.extra[1].send, (Send{-90.0, 100.0, false}));
  // 8 aux inputs and 4 effect returns.
  EXPECT_EQ(a.extra.size(), 12u);
  EXPECT_EQ(a.mix.bus, 3);
  EXPECT_EQ(a.mix.right_bus, 4);
  EXPECT_EQ(a.mix.master_db, -10.0);
  EXPECT_EQ(a.version, 1);
  EXPECT_EQ(a.model, "X32");
}

TEST(StartmixGeneration, RoleLiftsAndNoCeilingWithoutOwnVocal) {
  // Tolvane drums on 17 and has no vocal: the own instrument stays above the own-vocal level.
  const Plan drummer = plan_of("Tolvane", "A");
  EXPECT_EQ(level_of(drummer, "17"), -1.0);   // own instrument -4 + 3
  EXPECT_EQ(level_of(drummer, "18"), -5.0);   // snare -8 + 3
  EXPECT_EQ(level_of(drummer, "20"), -12.0);  // tom, no lift
  // Vrosk plays bass on 31 and sings on 32: kick +3, capped by the ceiling of -3 dB.
  const Plan bassist = plan_of("Vrosk", "A");
  // The lifted level of -5 is already below the ceiling of -3, so the ceiling does not change it.
  EXPECT_EQ(level_of(bassist, "17"), -5.0);
  EXPECT_EQ(level_of(bassist, "31"), -4.0);   // own instrument, below the ceiling
  EXPECT_EQ(level_of(bassist, "32"), -2.0);

  Config both = band_config();
  // Both role flags are set for a member, to see the kick lift in slot B as well.
  both.roles["Velko"] = {true, true};
  auto plan = both.plan("Velko", "B", builtin_mixes().at("Velko"), "X32");
  ASSERT_OK(plan);
  // -10 + 3 = -7, so the ceiling of 1 dB leaves this value as it is.
  EXPECT_EQ(level_of(*plan, "17"), std::min(-10.0 + 3.0, 1.0));
}

TEST(StartmixGeneration, RefusedCalls) {
  const Mix base = builtin_mixes().at("Velko");
  // The slot must be exactly one letter, so "AB" fails just like "C". Member, slot and model share
  // one message, which does not tell which of them was wrong.
  for (const auto& [member, slot, model] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"Velko", "C", "X32"}, {"Velko", "AB", "X32"}, {"admin", "A", "X32"}, {"Velko", "A", "XR18"}}) {
    EXPECT_FAILS_WITH(band_config().plan(member, slot, base, model), "Kies bandlid, startmix A/B en mixermodel");
  }
  Config broken = band_config();
  // All arguments are valid here, so the error shows that plan checks its own settings before it
  // generates anything.
  broken.master_db = 0;
  EXPECT_FAILS_WITH(broken.plan("Velko", "A", base, "X32"), "Ongeldige startmixinstellingen");
}

TEST(StartmixGeneration, StoredPlanChecks) {
  const Mixes mixes = builtin_mixes();
  // The two rows for channel 17 separate two limits: 11 is no valid mix value at all, while 7 is
  // valid but above the range of a start mix. Setting the number of extra[1] to 1 repeats the
  // number of extra[0].
  const std::pair<std::function<void(Plan&)>, const char*> cases[] = {
      {[](Plan& p) { p.extra.pop_back(); }, "Ongeldige opgeslagen startmix"},
      {[](Plan& p) { p.version = 2; }, "Ongeldige opgeslagen startmix"},
      {[](Plan& p) { p.model = "XR18"; }, "Ongeldige opgeslagen startmix"},
      {[](Plan& p) { p.member = "admin"; }, "Onbekend bandlid"},
      {[](Plan& p) { p.mix.bus = 7; }, "Monitorbussen of kanalen komen niet overeen"},
      {[](Plan& p) { p.mix.sends.erase("17"); }, "Monitorbussen of kanalen komen niet overeen"},
      {[](Plan& p) { p.mix.sends.at("17").level_db = 11; }, "Opgeslagen mixwaarden ongeldig"},
      {[](Plan& p) { p.mix.sends.at("17").level_db = 7; }, "Startmixniveau buiten het ingestelde bereik"},
      {[](Plan& p) { p.mix.master_db = -8; }, "Startmixniveau buiten het ingestelde bereik"},
      {[](Plan& p) { p.extra[0].number = 9; }, "Ongeldige aux-/FX-startmix"},
      {[](Plan& p) { p.extra[1].number = 1; }, "Ongeldige aux-/FX-startmix"},
      {[](Plan& p) { p.extra[2].send.level_db = 6.5; }, "Ongeldige aux-/FX-startmix"},
  };
  for (const auto& [change, message] : cases) {
    // Each row starts from a newly generated plan, because the change is made in place.
    Plan plan = plan_of("Velko", "A");
    change(plan);
    EXPECT_FAILS_WITH(plan.validate(mixes), message);
  }
  EXPECT_OK(plan_of("Velko", "B", "X32PRODUCER").validate(mixes));
}

TEST(StartmixGeneration, Destinations) {
  const char* kButtKicker =
      "Bus 1 is de ButtKicker. Bevestig eerst de afzonderlijke IEM-bestemming van dit bandlid; bus 1 blijft "
      "ongemoeid.";
  // A pair starts on an odd bus with the next even bus on the right, so 4 and 5 is refused. 7 and
  // 7 stands for a single bus. 17 lies above the highest bus, 16. The numbers 0 and 0 get the same
  // message as bus 1.
  const std::tuple<int, int, const char*> cases[] = {
      {1, 2, kButtKicker}, {0, 0, kButtKicker},   {3, 4, nullptr},
      {5, 6, nullptr},     {9, 10, nullptr},      {11, 12, nullptr},
      {7, 7, nullptr},     {4, 5, "Ongeldige IEM-bestemming"}, {17, 18, "Ongeldige IEM-bestemming"},
  };
  for (const auto& [bus, right, message] : cases) {
    // A default plan is enough here, because the cases differ only in the two bus numbers.
    Plan plan;
    plan.mix.bus = static_cast<std::uint8_t>(bus);
    plan.mix.right_bus = static_cast<std::uint8_t>(right);
    if (message) {
      EXPECT_FAILS_WITH(plan.destination(), message);
    } else {
      EXPECT_OK(plan.destination());
    }
  }
}

TEST(StartmixGeneration, AllowList) {
  using startmix::ChannelFaders;
  // The numbers in a path are read as values, so "8", "+32" and "002" are accepted, while a double
  // sign, a minus, an empty part or 256 is refused. Bus 1 is refused both as a send and as a
  // fader. A missing first slash or an extra last one also fails.
  const std::pair<const char*, bool> cases[] = {
      {"/ch/17/mix/03/level", true},   {"/auxin/8/mix/16/on", true},    {"/fxrtn/04/mix/02/pan", true},
      {"/ch/+32/mix/002/level", true}, {"/bus/02/mix/fader", true},     {"/ch/17/mix/01/level", false},
      {"/ch/16/mix/03/level", false},  {"/fxrtn/5/mix/03/pan", false},  {"/ch/17/mix/03/mute", false},
      {"ch/17/mix/03/level", false},   {"/ch/17/mix/-3/level", false},  {"/ch/17/mix/17/level", false},
      {"/bus/01/mix/fader", false},    {"/main/st/mix/fader", false},   {"/config/chlink/29-30", false},
      {"/ch/17/mix/03/level/", false}, {"/ch/17/mix//level", false},    {"/ch/++17/mix/03/level", false},
      {"/ch/05/mix/fader", false},     {"/ch/0256/mix/03/level", false},
  };
  for (const auto& [path, allowed] : cases) EXPECT_EQ(startmix::allow(path, ChannelFaders::kRefused), allowed) << path;
  // kAllowed opens the faders of channels 5 and 16, the first of which is refused in the table
  // above. The fader of channel 17 stays closed even then.
  EXPECT_TRUE(startmix::allow("/ch/05/mix/fader", ChannelFaders::kAllowed));
  EXPECT_TRUE(startmix::allow("/ch/16/mix/fader", ChannelFaders::kAllowed));
  EXPECT_FALSE(startmix::allow("/ch/17/mix/fader", ChannelFaders::kAllowed));
}

}  // namespace
}  // namespace korvala_core::testing
