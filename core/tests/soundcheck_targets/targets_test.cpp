// Target settings and the correction rule: the built-in profiles, the validation texts in their
// order, effective targets with channel corrections, and the seven decision states.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <korvala_core/soundcheck_targets/settings.hpp>
#include <veltra_support/testing/matchers.hpp>

namespace korvala_core::testing {
namespace {

using namespace soundcheck_targets;
namespace record = veltra_support::record;
using nlohmann::json;

// The three flags say, in this order, that there is a signal, that it is steady and that the
// measurement is complete; the cases in Corrections turn them off one at a time.
Reading reading(double level_db, double peak_db, double noise_db = -70.0) {
  return Reading{level_db, peak_db, noise_db, true, true, true};
}

// The built-in goal for "continu": level -20 and peak ceiling -8. The result is used without a
// check, so this relies on the defaults having the profile and no limit being broken.
Target rehearsal_continu() { return Settings::defaults().effective_target("rehearsal", 17, Kind::kContinu)->target; }

TEST(SoundcheckTargets, BuiltInSettings) {
  const Settings settings = Settings::defaults();
  EXPECT_OK(settings.validate());
  const auto text = record::write_text(settings);
  ASSERT_OK(text);
  auto back = record::read_text<Settings>(*text);
  ASSERT_OK(back);
  EXPECT_EQ(*back, settings);
  EXPECT_EQ(settings.profiles.at("rehearsal").name, "Repetitie & opname");
  EXPECT_EQ(settings.profiles.at("live").name, "Optreden");
  // Live is the rehearsal profile moved down 4 dB in level and peak, with the same tolerance. For
  // "slag" that makes -14 and -12 out of -10 and -8. A change to one profile has to be made in the
  // other as well.
  for (const auto& [kind, target] : settings.profiles.at("rehearsal").types) {
    const Target& live = settings.profiles.at("live").types.at(kind);
    EXPECT_EQ(live.level_db, target.level_db - 4.0) << kind;
    EXPECT_EQ(live.peak_db, target.peak_db - 4.0) << kind;
    EXPECT_EQ(live.tolerance_db, target.tolerance_db) << kind;
  }
  EXPECT_EQ(settings.profiles.at("rehearsal").types.at("slag"), (Target{-10.0, -8.0, 2.0}));
}

TEST(SoundcheckTargets, ValidationTexts) {
  // Shared by the first five cases, since one check covers them all. A third profile also ends
  // here and not at "Beide doelprofielen zijn nodig", because the number of profiles belongs to
  // that first check.
  const std::string kLimits = "Controleer de V2-grenzen (maximaal 12 dB per stap en drie stappen)";
  // Each entry makes one change to valid settings and names the text that must come back. The
  // order of the checks matters where one change could match several texts.
  const std::vector<std::pair<std::function<void(Settings&)>, std::string>> cases = {
      {[](Settings& s) { s.profiles["extra"] = s.profiles["live"]; }, kLimits},
      {[](Settings& s) { s.max_step_db = 12.5; }, kLimits},
      {[](Settings& s) { s.max_steps = 0; }, kLimits},
      {[](Settings& s) { s.limiter_release_ms = 49; }, kLimits},
      {[](Settings& s) { s.more_me_db = std::nan(""); }, kLimits},
      {[](Settings& s) {
         // Renaming keeps the number of profiles at two, so the first check passes and the missing
         // name is what gets reported.
         s.profiles["other"] = s.profiles["live"];
         s.profiles.erase("live");
       },
       "Beide doelprofielen zijn nodig"},
      {[](Settings& s) { s.profiles["live"].name = std::string(49, 'x'); }, "Ongeldig doelprofiel"},
      {[](Settings& s) { s.profiles["live"].name = "   "; }, "Ongeldig doelprofiel"},
      {[](Settings& s) { s.profiles["live"].name = "Op\ttreden"; }, "Ongeldig doelprofiel"},
      {[](Settings& s) { s.profiles["live"].types["extra"] = Target{-20, -8, 1}; }, "Ongeldig doelprofiel"},
      {[](Settings& s) {
         // The same trick for the types: there are still four, but "Slag" is not "slag". A fifth
         // type, as in the case above, gives "Ongeldig doelprofiel" instead.
         auto& types = s.profiles["rehearsal"].types;
         types["Slag"] = types["slag"];
         types.erase("slag");
       },
       "Elk profiel heeft vier meettypen"},
      {[](Settings& s) { s.profiles["live"].types["lijn"].tolerance_db = 0.4; }, "Ongeldig doel, piekplafond of marge"},
      {[](Settings& s) { s.channels[17] = ChannelTarget{12.5, std::nullopt, std::nullopt}; }, "Ongeldige kanaalcorrectie"},
      {[](Settings& s) { s.channels[0] = ChannelTarget{}; }, "Ongeldige kanaalcorrectie"},
      {[](Settings& s) { s.channels[41] = ChannelTarget{}; }, "Ongeldige kanaalcorrectie"},
      {[](Settings& s) { s.channels[20] = ChannelTarget{0.0, -2.0, std::nullopt}; }, "Ongeldige kanaalcorrectie"},
  };
  for (const auto& [change, message] : cases) {
    // Fresh defaults each time, so that no earlier change can cause the message.
    Settings settings = Settings::defaults();
    change(settings);
    EXPECT_FAILS_WITH(settings.validate(), message);
  }
  Settings edges = Settings::defaults();
  // 48 characters but 49 bytes in UTF-8, because "é" takes two. It passes while 49 times "x"
  // fails, so the limit counts characters.
  edges.profiles["live"].name = std::string(47, 'x') + "é";
  // Channels 1 and 40, offsets of -12 and 12 and a peak of -3 are the outermost values that these
  // tests accept; 0, 41, 12.5 and -2 are refused above.
  edges.channels[1] = ChannelTarget{-12.0, std::nullopt, Kind::kSlag};
  edges.channels[40] = ChannelTarget{12.0, -3.0, std::nullopt};
  EXPECT_OK(edges.validate());
}

TEST(SoundcheckTargets, StrictReading) {
  const json settings = record::write_value(Settings::defaults());
  // An ASSERT leaves only the function it is in, so a text that is read by mistake ends this
  // lambda and the following checks still run.
  const auto fails = [](const std::string& text, const std::string& part) {
    const auto read = record::read_text<Settings>(text);
    ASSERT_FALSE(read.ok()) << text;
    EXPECT_NE(read.error().find(part), std::string::npos) << read.error();
  };
  std::string text = settings.dump();
  // Cutting off the closing brace and adding a field works on the text itself. That is needed for
  // the duplicate below, since a json object holds each key once.
  fails(text.substr(0, text.size() - 1) + R"(,"comment":1})", "unknown field `comment`");
  fails(text.substr(0, text.size() - 1) + R"(,"version":1})", "duplicate field `version`");
  json missing_tolerance = settings;
  // Strictness reaches into nested objects: a target deep inside a profile must have exactly its
  // own fields.
  missing_tolerance["profiles"]["live"]["types"]["lijn"].erase("tolerance_db");
  fails(missing_tolerance.dump(), "missing field `tolerance_db`");
  json extra_in_target = settings;
  extra_in_target["profiles"]["live"]["types"]["lijn"]["x"] = 1;
  fails(extra_in_target.dump(), "unknown field `x`");
  json bad_kind = settings;
  // Channel numbers are text keys in JSON. The integer offset is fine here; the capital letter in
  // the kind is what fails.
  bad_kind["channels"]["17"] = json{{"offset_db", 1}, {"kind", "Slag"}};
  fails(bad_kind.dump(), "unknown variant `Slag`");
  json float_version = settings;
  // 1.0 is written with its decimal point, and a fraction type is not accepted for the version
  // even when its value is whole.
  float_version["version"] = 1.0;
  fails(float_version.dump(), "invalid type");

  // Three accepted forms of a correction: an object with fields left out, an array in the order
  // offset, peak, kind that may stop early, and an object with explicit nulls. A missing field and
  // a null both read as no value.
  json corrections = settings;
  corrections["channels"]["17"] = json{{"offset_db", 2}};
  corrections["channels"]["18"] = json::array({-1.5, -6});
  corrections["channels"]["19"] = json{{"offset_db", 0.5}, {"peak_db", nullptr}, {"kind", nullptr}};
  auto read = record::read_value<Settings>(corrections);
  ASSERT_OK(read);
  EXPECT_EQ(read->channels.at(17), (ChannelTarget{2.0, std::nullopt, std::nullopt}));
  EXPECT_EQ(read->channels.at(18), (ChannelTarget{-1.5, -6.0, std::nullopt}));
  EXPECT_EQ(read->channels.at(19), (ChannelTarget{0.5, std::nullopt, std::nullopt}));
  // Writing is more uniform than reading: all three keys appear, with null for no value, and the
  // integer 2 comes back as 2.0.
  EXPECT_EQ(record::write_value(read->channels.at(17)), (json{{"kind", nullptr}, {"offset_db", 2.0}, {"peak_db", nullptr}}));
}

TEST(SoundcheckTargets, EffectiveTarget) {
  Settings settings = Settings::defaults();
  // Raised close to the upper limit, so that the two channel offsets below fall on either side of
  // it.
  settings.profiles["rehearsal"].types["lijn"].level_db = -6.0;
  settings.channels[20] = ChannelTarget{3.0, -4.0, Kind::kLijn};
  settings.channels[21] = ChannelTarget{3.5, std::nullopt, Kind::kLijn};
  auto goal = settings.effective_target("rehearsal", 20, Kind::kSlag);
  ASSERT_OK(goal);
  // The kind set for the channel wins over the one asked for, and the goal is then taken from that
  // kind.
  EXPECT_EQ(goal->kind, Kind::kLijn);
  // The offset is added to the level, -6 + 3 = -3, while the channel's peak of -4 replaces the
  // ceiling of the profile. The tolerance comes from the profile.
  EXPECT_EQ(goal->target, (Target{-3.0, -4.0, 1.0}));
  // -6 + 3.5 = -2.5 is out of range. The offset itself is valid; only the sum is refused, so this
  // shows up when the target is asked for.
  EXPECT_FAILS_WITH(settings.effective_target("rehearsal", 21, Kind::kSlag),
                    "Doel inclusief kanaalcorrectie valt buiten de grenzen");
  EXPECT_FAILS_WITH(settings.effective_target("soundcheck", 17, Kind::kSlag), "Onbekend doelprofiel");
  // Channel 17 has no correction here, so the profile's own values come back unchanged.
  EXPECT_EQ(settings.effective_target("live", 17, Kind::kBekken)->target, (Target{-26.0, -14.0, 2.0}));
}

// One row of the correction table: the input, then the expected decision. `max_step_db` stands
// last with a default, so that only rows testing the step limit have to give it.
struct Case {
  const char* what;
  std::vector<Reading> readings;
  double current_db;
  Control control;
  Need need;
  State state;
  double correction_db;
  // The current setting plus the correction; without a correction it equals `current_db`, even
  // when that is off the half-dB grid or out of range.
  double setting_db;
  // The mean level of the readings, or -120 when the decision falls before their level is
  // accepted, as with noise, silence or a left/right difference.
  double measured_db;
  std::string reason;
  double max_step_db = 12.0;
};

TEST(SoundcheckTargets, Corrections) {
  // The first flag is false: no signal. When all readings are like this, `Need` decides between
  // skipped and dead; one silent side of a pair means measuring again, even for an optional input.
  const Reading silent{-90.0, -80.0, -70.0, false, true, true};
  // A raise is the smallest of the distance to the target, the room below the peak ceiling and the
  // step limit, rounded down to half a dB. Worked example: -20 + 26.3 = 6.3 and -8 + 14 = 6.0, so
  // 6.0 and a setting of 2 + 6 = 8. "straight to the target" wants 3.2 and gets 3.0. "off the
  // grid" has only 0.3 dB of room, less than one step, so nothing is proposed. "peak 6 dB over"
  // must drop 6 dB but may move only 3, so it asks for a new measurement instead of a partial
  // step.
  const std::vector<Case> cases = {
      {"worked example", {reading(-26.3, -14.0)}, 2.0, Control::kTrim, Need::kRequired, State::kProposal, 6.0, 8.0,
       -26.3, "Piekplafond begrenst de correctie"},
      {"clipping", {reading(-20.0, -1.0)}, 0.0, Control::kTrim, Need::kRequired, State::kProposal, -10.0, -10.0, -20.0,
       "Clippen: verlagen en opnieuw meten"},
      {"clipping within 6 dB", {reading(-20.0, -1.0)}, 0.0, Control::kTrim, Need::kRequired, State::kRetry, 0.0, 0.0,
       -20.0, "Geen veilige halve-dB-stap binnen piekplafond en correctiegrens", 6.0},
      {"peak 6 dB over", {reading(-20.0, -2.0)}, 0.0, Control::kTrim, Need::kRequired, State::kRetry, 0.0, 0.0, -20.0,
       "Geen veilige halve-dB-stap binnen piekplafond en correctiegrens", 3.0},
      {"noise", {reading(-20.0, -10.0, -49.9)}, 0.0, Control::kTrim, Need::kRequired, State::kNoise, 0.0, 0.0, -120.0,
       "Ruisvloer te hoog; controleer bron en kabel"},
      {"noise at -50 passes", {reading(-20.0, -10.0, -50.0)}, 0.0, Control::kTrim, Need::kRequired, State::kOk, 0.0,
       0.0, -20.0, "Gemeten binnen doel en piekplafond"},
      {"L/R", {reading(-20.0, -10.0), reading(-22.5, -10.0)}, 0.0, Control::kTrim, Need::kRequired, State::kRetry, 0.0,
       0.0, -120.0, "L/R verschillen meer dan 2 dB; handmatig controleren"},
      {"L/R 2 dB passes", {reading(-20.0, -10.0), reading(-22.0, -10.0)}, 0.0, Control::kTrim, Need::kRequired,
       State::kOk, 0.0, 0.0, -21.0, "Gemeten binnen doel en piekplafond"},
      {"edge of tolerance and ceiling", {reading(-21.5, -8.0)}, 0.0, Control::kTrim, Need::kRequired, State::kOk, 0.0,
       0.0, -21.5, "Gemeten binnen doel en piekplafond"},
      {"optional silent", {silent, silent}, 3.0, Control::kGain, Need::kOptional, State::kSkipped, 0.0, 3.0, -120.0,
       "Optionele ingang zonder signaal overgeslagen"},
      {"required silent", {silent}, 3.0, Control::kGain, Need::kRequired, State::kDead, 0.0, 3.0, -120.0,
       "Geen signaal; controleer de bron"},
      {"one side silent", {reading(-20.0, -10.0), silent}, 3.0, Control::kGain, Need::kOptional, State::kRetry, 0.0, 3.0,
       -120.0, "Eén kant van het paar heeft geen signaal"},
      {"unstable", {Reading{-20.0, -10.0, -70.0, true, false, true}}, 3.0, Control::kGain, Need::kRequired,
       State::kRetry, 0.0, 3.0, -120.0, "Speel gelijkmatig; meet opnieuw"},
      {"incomplete", {Reading{-20.0, -10.0, -70.0, true, true, false}}, 3.0, Control::kGain, Need::kRequired,
       State::kUncertain, 0.0, 3.0, -120.0, "Onvolledige of ongeldige meting; geen correctie"},
      {"no readings", {}, 3.0, Control::kGain, Need::kRequired, State::kUncertain, 0.0, 3.0, -120.0,
       "Onvolledige of ongeldige meting; geen correctie"},
      {"weak", {reading(-60.0, -50.0)}, 0.0, Control::kGain, Need::kRequired, State::kProposal, 12.0, 12.0, -60.0,
       "Zwak actief signaal: verhogen en opnieuw meten"},
      {"trim at the top", {reading(-30.0, -20.0)}, 18.0, Control::kTrim, Need::kRequired, State::kRetry, 0.0, 18.0,
       -30.0, "Gain/trim bereikt de grens; handmatig controleren"},
      {"gain out of range", {reading(-30.0, -20.0)}, 61.0, Control::kGain, Need::kRequired, State::kUncertain, 0.0,
       61.0, -30.0, "Huidige gain/trim valt buiten de grenzen"},
      {"off the grid", {reading(-23.0, -8.3)}, 10.3, Control::kGain, Need::kRequired, State::kRetry, 0.0, 10.3, -23.0,
       "Gain/trim bereikt de grens; handmatig controleren"},
      {"straight to the target", {reading(-23.2, -12.0)}, 20.0, Control::kGain, Need::kRequired, State::kProposal, 3.0,
       23.0, -23.2, "Naar het vaste doelniveau"},
      {"raise cut by the step limit", {reading(-30.0, -25.0)}, 20.0, Control::kGain, Need::kRequired, State::kProposal,
       4.0, 24.0, -30.0, "Piekplafond begrenst de correctie", 4.0},
  };
  const Target target = rehearsal_continu();
  for (const Case& c : cases) {
    Settings settings = Settings::defaults();
    // The limit is part of the settings and not an argument of `correction`, so it is set anew for
    // each row.
    settings.max_step_db = c.max_step_db;
    const Decision d = correction(settings, c.readings, target, c.current_db, c.control, c.need);
    // Comparing names makes a failure print the state as a word.
    EXPECT_EQ(name(d.state), name(c.state)) << c.what;
    // Exact comparison works because multiples of half a dB have no rounding error in a double.
    EXPECT_EQ(d.correction_db, c.correction_db) << c.what;
    EXPECT_EQ(d.setting_db, c.setting_db) << c.what;
    EXPECT_DOUBLE_EQ(d.measured_db, c.measured_db) << c.what;
    // The target and the ceiling are reported in every state, also when nothing was measured.
    EXPECT_EQ(d.target_db, -20.0) << c.what;
    EXPECT_EQ(d.peak_ceiling_db, -8.0) << c.what;
    EXPECT_EQ(d.reason, c.reason) << c.what;
  }
  Settings broken = Settings::defaults();
  // `correction` validates the settings itself: the reading that gives a proposal with the
  // defaults gives no correction here.
  broken.version = 2;
  const std::vector<Reading> fine = {reading(-26.3, -14.0)};
  const Decision invalid = correction(broken, fine, target, 2.0, Control::kTrim, Need::kRequired);
  EXPECT_EQ(invalid.state, State::kUncertain);
  EXPECT_EQ(invalid.reason, "Onvolledige of ongeldige meting; geen correctie");
  const auto written = record::write_value(correction(Settings::defaults(), fine, target, 2.0, Control::kTrim,
                                                      Need::kRequired));
  // The full set of keys and the lower-case state name; a renamed or added field in the decision
  // breaks this comparison.
  EXPECT_EQ(written, (json{{"state", "proposal"}, {"correction_db", 6.0}, {"setting_db", 8.0}, {"target_db", -20.0},
                           {"peak_ceiling_db", -8.0}, {"measured_db", -26.3},
                           {"reason", "Piekplafond begrenst de correctie"}}));
}

}  // namespace
}  // namespace korvala_core::testing
