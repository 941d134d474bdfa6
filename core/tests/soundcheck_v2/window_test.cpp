// One measuring window of an advice-round step: the readings, the advice per control, the
// crosstalk check and the measure-only path, with the numbers of a trim proposal.
#include <gtest/gtest.h>

#include <korvala_core/soundcheck_v2/window.hpp>

#include "soundcheck_v2/v2_fixture.hpp"

namespace korvala_core::soundcheck_v2 {
namespace {

using korvala_core::testing::steady_frames;
using korvala_core::testing::v2_snapshot;
using korvala_core::testing::v2_step;
using soundcheck_stats::Kind;

// `count` frames spread evenly from `first_ms` to `last_ms`, channel 17 at `level_db`.
std::vector<Frame> spread(std::size_t count, std::uint64_t first_ms, std::uint64_t last_ms, double level_db) {
  std::vector<Frame> frames;
  for (std::size_t k = 0; k < count; ++k) {
    Frame frame;
    frame.levels_db.fill(-70.0);
    frame.levels_db[16] = level_db;
    // Multiplying before the integer division makes the last frame land exactly on `last_ms`.
    // `count` must be at least 2, because `count - 1` is the divisor. With 46 frames over 3000 ms
    // the second frame is at 3000 * 1 / 45 = 66 ms.
    frame.elapsed_ms = first_ms + (last_ms - first_ms) * k / (count - 1);
    frames.push_back(frame);
  }
  return frames;
}

// Each pair of calls sits directly on either side of one limit: number of frames, distance to the
// window's edges, and the gap between frames.
TEST(SoundcheckV2Measure, CompletenessOfAWindow) {
  EXPECT_TRUE(measure(spread(46, 0, 3000, -20.0), 17, Kind::kContinu, 0, 3000, -70.0).complete);
  EXPECT_FALSE(measure(spread(45, 0, 3000, -20.0), 17, Kind::kContinu, 0, 3000, -70.0).complete);
  // The required count grows with the window: 9000 ms is three times 3000 ms, and 3 * 46 = 138.
  EXPECT_TRUE(measure(spread(138, 6000, 15000, -20.0), 17, Kind::kContinu, 6000, 15000, -70.0).complete);
  EXPECT_FALSE(measure(spread(137, 6000, 15000, -20.0), 17, Kind::kContinu, 6000, 15000, -70.0).complete);
  // The first and last frame may each lie 250 ms inside the window, and one millisecond more
  // fails. Sixty frames stay well above the 46 needed, so only the edges decide.
  EXPECT_TRUE(measure(spread(60, 250, 2750, -20.0), 17, Kind::kContinu, 0, 3000, -70.0).complete);
  EXPECT_FALSE(measure(spread(60, 251, 2750, -20.0), 17, Kind::kContinu, 0, 3000, -70.0).complete);
  EXPECT_FALSE(measure(spread(60, 250, 2749, -20.0), 17, Kind::kContinu, 0, 3000, -70.0).complete);

  for (const std::uint64_t gap : {250u, 251u}) {
    // Two runs of 60 frames meet the count and both edges, leaving the pause between them as the
    // only thing that can fail: 250 ms passes, 251 does not.
    auto frames = spread(60, 0, 1500, -20.0);
    const auto later = spread(60, 1500 + gap, 3000, -20.0);
    frames.insert(frames.end(), later.begin(), later.end());
    EXPECT_EQ(measure(frames, 17, Kind::kContinu, 0, 3000, -70.0).complete, gap == 250) << gap;
  }
}

TEST(SoundcheckV2Measure, SignalStabilityAndLevelByKind) {
  // 7 active frames of 40 are too few; 10 of 41 are enough (41 / 4 = 10).
  auto frames = spread(40, 0, 3000, -70.0);
  // Every fifth frame is raised, the last at index 30, so the activity is spread over the window
  // instead of forming one block.
  for (std::size_t k = 0; k < 7; ++k) frames[k * 5].levels_db[16] = -20.0;
  EXPECT_FALSE(measure(frames, 17, Kind::kContinu, 0, 3000, -70.0).signal);
  frames = spread(41, 0, 3000, -70.0);
  for (std::size_t k = 0; k < 10; ++k) frames[k * 4].levels_db[16] = -20.0;
  EXPECT_TRUE(measure(frames, 17, Kind::kContinu, 0, 3000, -70.0).signal);

  // Halves 2.9 dB apart are stable, 3.1 dB apart not; an empty half counts as -120.
  for (const auto& [late_db, stable] : std::vector<std::pair<double, bool>>{{-22.9, true}, {-23.1, false}, {-70.0, false}}) {
    // 61 frames over 3000 ms lie 50 ms apart, so one falls exactly on the middle at 1500 ms. The
    // loop below gives it the later level.
    frames = spread(61, 0, 3000, -20.0);
    for (Frame& frame : frames) {
      if (frame.elapsed_ms >= 1500) frame.levels_db[16] = late_db;
    }
    EXPECT_EQ(measure(frames, 17, Kind::kLijn, 0, 3000, -70.0).stable, stable) << late_db;
  }

  // The loudest 2 % are left out of a continuous level (rounded up: 49 of 50 kept).
  frames = spread(50, 0, 3000, -30.0);
  // One frame at 0 dB among 50 is exactly the one left out of the level, which stays at -30. The
  // peak still reports it.
  frames[10].levels_db[16] = 0.0;
  // The noise argument is -75 here instead of the usual -70, so the check on noise_db shows that
  // the given value is passed on.
  const auto reading = measure(frames, 17, Kind::kContinu, 0, 3000, -75.0);
  EXPECT_NEAR(reading.level_db, -30.0, 1e-9);
  EXPECT_DOUBLE_EQ(reading.peak_db, 0.0);
  EXPECT_DOUBLE_EQ(reading.noise_db, -75.0);
  // Every frame lies below the noise of -70, so nothing is active and the level falls back to
  // -120.
  EXPECT_DOUBLE_EQ(measure(spread(50, 0, 3000, -80.0), 17, Kind::kBekken, 0, 3000, -70.0).level_db, -120.0);
}

TEST(SoundcheckV2Measure, StrokesNeedHitsByWindowLength) {
  // Peaks of -10 dBFS on a -60 floor at the given times.
  auto strokes = [](std::uint64_t end_ms, std::vector<std::uint64_t> at) {
    std::vector<Frame> frames = steady_frames(end_ms, -60.0, {});
    for (Frame& frame : frames) {
      // steady_frames places its frames 40 ms apart, so a stroke time must be a multiple of 40;
      // any other time matches no frame and adds no hit.
      if (std::find(at.begin(), at.end(), frame.elapsed_ms) != at.end()) frame.levels_db[16] = -10.0;
    }
    return frames;
  };
  EXPECT_TRUE(measure(strokes(3000, {400, 1200}), 17, Kind::kSlag, 0, 3000, -70.0).signal);
  EXPECT_FALSE(measure(strokes(3000, {400}), 17, Kind::kSlag, 0, 3000, -70.0).signal);
  // 120 ms apart count once.
  EXPECT_FALSE(measure(strokes(3000, {400, 520}), 17, Kind::kSlag, 0, 3000, -70.0).signal);
  // 160 ms apart counts as two strokes, just one frame step more than the 120 ms pair above.
  EXPECT_TRUE(measure(strokes(3000, {400, 560}), 17, Kind::kSlag, 0, 3000, -70.0).signal);
  const std::vector<std::uint64_t> five = {6400, 7400, 8400, 9400, 10400};
  std::vector<std::uint64_t> six = five;
  six.push_back(11400);
  // The window of 9000 ms needs six hits where 3000 ms needed two. The frames before 6000 ms lie
  // outside it.
  EXPECT_FALSE(measure(strokes(15000, five), 17, Kind::kSlag, 6000, 15000, -70.0).signal);
  const auto hit = measure(strokes(15000, six), 17, Kind::kSlag, 6000, 15000, -70.0);
  EXPECT_TRUE(hit.signal);
  EXPECT_TRUE(hit.stable);
  // The level is that of the strokes and is not pulled down by the -60 floor between them.
  EXPECT_DOUBLE_EQ(hit.level_db, -10.0);
}

// Holds one complete valid input for judge_window as members. A test changes just the member it is
// about and calls judge, which builds a new WindowInput from the current values. Changes stay in
// force for later calls in the same test, so a test that makes several calls has to restore or
// replace what it altered.
class SoundcheckV2Window : public ::testing::Test {
 protected:
  Judgement judge(const Step& step, std::uint64_t start_ms, std::uint64_t end_ms, std::uint64_t index = 0) {
    WindowInput input;
    input.frames = frames;
    // The pointers refer to the fixture's members and to the caller's step. All of them outlive
    // the call, including a step passed as a temporary, which lives until the end of the calling
    // expression.
    input.noise = &noise;
    input.step_index = index;
    input.step = &step;
    input.settings = &settings;
    input.profile = profile;
    input.mode = TrimMode::kAdvice;
    input.permit = &permit;
    input.snapshot = &snapshot;
    input.start_ms = start_ms;
    input.end_ms = end_ms;
    return judge_window(input);
  }

  // Covers all three windows up to 15000 ms, with channel 17 as the only source above the noise.
  std::vector<Frame> frames = steady_frames(15000, -70.0, {{17, -26.3}});
  // The level array needs a fill call, so a lambda that runs at once serves as the initializer.
  Levels noise = [] {
    Levels levels;
    levels.fill(-70.0);
    return levels;
  }();
  soundcheck_targets::Settings settings = soundcheck_targets::Settings::defaults();
  std::string profile = "rehearsal";
  // The permit names the same model as the default snapshot, so advice is given unless a test
  // replaces it.
  ModelPermit permit{std::nullopt, std::nullopt, "X32"};
  Snapshot snapshot = v2_snapshot();
};

TEST_F(SoundcheckV2Window, TrimProposalInEveryWindow) {
  // The target is -20.0 and the reading -26.3, a difference of 6.3 dB that becomes a correction of
  // 6.5 in half-dB steps. Added to the trim of 2.0, this gives the new setting of 8.5.
  const Step step = v2_step({17});
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> windows = {{0, 3000}, {3000, 6000}, {6000, 15000}};
  for (const auto& [start, end] : windows) {
    SCOPED_TRACE(start);
    // The index 2 has no influence on the decision; it must return unchanged as "step" in the
    // advice.
    const Judgement judgement = judge(step, start, end, 2);
    EXPECT_EQ(judgement.next, Next::kStore);
    EXPECT_EQ(judgement.message, "Advies +6.5 dB; gemeten -26.3, doel -20.0 dBFS. NIET toegepast.");
    ASSERT_TRUE(judgement.advice.has_value());
    const nlohmann::json& advice = *judgement.advice;
    EXPECT_EQ(advice["window_ms"], nlohmann::json::array({start, end}));
    EXPECT_EQ(advice["step"], 2);
    EXPECT_EQ(advice["applied"], false);
    EXPECT_EQ(advice["decision"]["state"], "proposal");
    EXPECT_EQ(advice["decision"]["correction_db"], 6.5);
    EXPECT_EQ(advice["decision"]["setting_db"], 8.5);
    EXPECT_EQ(advice["decision"]["reason"], "Naar het vaste doelniveau");
    // Comparing the whole array also catches an extra control or an extra key.
    EXPECT_EQ(advice["controls"], nlohmann::json::parse(
                                      R"([{"after_db":8.5,"before_db":2.0,"correction_db":6.5,"path":"/ch/17/preamp/trim"}])"));
    EXPECT_FALSE(advice.contains("model_permitted"));
    EXPECT_EQ(judgement.results.at("17"),
              nlohmann::json({{"state", "proposal"},
                              {"text", "Advies +6.5 dB; gemeten -26.3, doel -20.0 dBFS. NIET toegepast."}}));
  }
}

TEST_F(SoundcheckV2Window, ProposalTextRoundsToOneDecimal) {
  // The difference of 1.54 dB becomes +1.5, and the reading is shown as -21.5, both with one
  // decimal.
  frames = steady_frames(3000, -70.0, {{17, -21.54}});
  EXPECT_EQ(judge(v2_step({17}), 0, 3000).message, "Advies +1.5 dB; gemeten -21.5, doel -20.0 dBFS. NIET toegepast.");
  frames = steady_frames(3000, -70.0, {{17, -15.0}});
  EXPECT_EQ(judge(v2_step({17}), 0, 3000).message, "Advies -5.0 dB; gemeten -15.0, doel -20.0 dBFS. NIET toegepast.");
  // Half a decibel under the target counts as on target. The result is still stored, so kStore
  // does not imply a proposal.
  frames = steady_frames(3000, -70.0, {{17, -20.5}});
  const Judgement ok = judge(v2_step({17}), 0, 3000);
  EXPECT_EQ(ok.next, Next::kStore);
  EXPECT_EQ(ok.message, "Gemeten binnen doel en piekplafond");
  EXPECT_EQ(ok.results.at("17")["state"], "ok");
}

TEST_F(SoundcheckV2Window, AnotherLoudChannelPausesWithoutRecord) {
  // Channel 21 is louder than the source being measured and does not belong to the step. The
  // window is then discarded: there is neither advice nor a result per channel.
  frames = steady_frames(15000, -70.0, {{17, -26.3}, {21, -15.0}});
  const Judgement judgement = judge(v2_step({17}), 6000, 15000);
  EXPECT_EQ(judgement.next, Next::kPause);
  EXPECT_EQ(judgement.message, "Ook kanaal 21 speelt sterk mee; meet opnieuw met alleen de aangegeven bron.");
  EXPECT_FALSE(judgement.advice.has_value());
  EXPECT_TRUE(judgement.results.empty());

  // More than 20 loud frames in the window count; 20 do not. Aux inputs are examined too.
  for (const auto& [loud, pauses] : std::vector<std::pair<std::size_t, bool>>{{20, false}, {21, true}}) {
    frames = steady_frames(3000, -70.0, {{17, -26.3}});
    // 3000 ms gives 76 frames, and the highest index used is 20 * 3 = 60. Index 39 is channel 40,
    // the last aux input.
    for (std::size_t k = 0; k < loud; ++k) frames[k * 3].levels_db[39] = -15.0;
    const Judgement counted = judge(v2_step({17}), 0, 3000);
    EXPECT_EQ(counted.next == Next::kPause, pauses) << loud;
    if (pauses) {
      EXPECT_EQ(counted.message, "Ook kanaal 40 speelt sterk mee; meet opnieuw met alleen de aangegeven bron.");
    }
  }
  // A channel of the step itself is no crosstalk.
  frames = steady_frames(3000, -70.0, {{17, -26.3}, {18, -26.3}});
  EXPECT_EQ(judge(v2_step({17, 18}), 0, 3000).next, Next::kStore);
}

// Each part triggers one refusal that comes before the decision, so none of them may leave an
// advice behind.
TEST_F(SoundcheckV2Window, PausesBeforeAnyDecision) {
  profile = "studio";
  EXPECT_EQ(judge(v2_step({17}), 0, 3000).message, "Onbekend doelprofiel");
  // The known profile must be back before the next checks, which would otherwise all stop at the
  // unknown profile.
  profile = "rehearsal";

  // Channel 17 has no correction and channel 18 has 1.0, so the two channels of one step would aim
  // at different levels.
  settings.channels[18] = soundcheck_targets::ChannelTarget{1.0, std::nullopt, std::nullopt};
  Judgement pair = judge(v2_step({17, 18}), 0, 3000);
  EXPECT_EQ(pair.next, Next::kPause);
  EXPECT_EQ(pair.message, "Een gedeelde ingang/stereopaar heeft verschillende doelen. Kies één doel.");
  EXPECT_FALSE(pair.advice.has_value());

  // -20.0 + 17.5 = -2.5 dBFS, beyond the permitted range. The step holds channel 18 alone, so the
  // check for differing targets cannot answer first.
  settings.channels[18] = soundcheck_targets::ChannelTarget{17.5, std::nullopt, std::nullopt};
  EXPECT_EQ(judge(v2_step({18}), 0, 3000).message, "Doel inclusief kanaalcorrectie valt buiten de grenzen");

  snapshot.main.channels[17].scale_verified = false;
  const Judgement unverified = judge(v2_step({17}), 0, 3000);
  EXPECT_EQ(unverified.message, "Gain-/trimschaal niet bevestigd");
  EXPECT_FALSE(unverified.advice.has_value());
}

TEST_F(SoundcheckV2Window, DecisionStatesDecideWhatFollows) {
  // A shared headamp: one control for both channels, advised once.
  snapshot.main.channels[17].headamp = 3;
  snapshot.main.channels[17].gain_db = 30.0;
  snapshot.main.channels[18].headamp = 3;
  snapshot.main.channels[18].gain_db = 30.0;
  frames = steady_frames(3000, -70.0, {{17, -26.3}, {18, -26.3}});
  const Judgement shared = judge(v2_step({17, 18}), 0, 3000);
  EXPECT_EQ(shared.next, Next::kStore);
  // Two channels on one headamp give a single control, so the correction cannot be applied twice.
  // The results still hold an entry for each channel.
  EXPECT_EQ((*shared.advice)["controls"].size(), 1u);
  EXPECT_EQ((*shared.advice)["controls"][0]["path"], "/headamp/003/gain");
  EXPECT_EQ(shared.results.size(), 2u);

  // Every channel is now at the noise level. A dead source pauses like crosstalk does, but it does
  // leave an advice record.
  frames = steady_frames(3000, -70.0, {});
  const Judgement dead = judge(v2_step({17}), 0, 3000);
  EXPECT_EQ(dead.next, Next::kPause);
  EXPECT_EQ(dead.message, "Geen signaal; controleer de bron");
  EXPECT_TRUE(dead.advice.has_value());
  EXPECT_EQ(dead.results.at("17")["state"], "dead");

  // The same silence lets an optional step advance instead of pausing. Each aux input has its own
  // trim, hence two controls.
  const Judgement skipped = judge(v2_step({33, 34}, "", Kind::kLijn, true), 0, 3000);
  EXPECT_EQ(skipped.next, Next::kAdvance);
  EXPECT_EQ(skipped.message, "Optionele ingang zonder signaal overgeslagen");
  EXPECT_EQ((*skipped.advice)["controls"].size(), 2u);
}

TEST_F(SoundcheckV2Window, MeasureOnlyWithoutCoveringPermit) {
  // An empty permit covers no model. The measurement is still stored, but without a decision and
  // with an empty list of controls, so nothing in the record can be taken for a gain advice.
  permit = ModelPermit{};
  const Judgement uncertain = judge(v2_step({17}), 0, 3000);
  EXPECT_EQ(uncertain.next, Next::kStore);
  EXPECT_EQ(uncertain.message, kMeasureOnlyMessage);
  ASSERT_TRUE(uncertain.advice.has_value());
  EXPECT_EQ((*uncertain.advice)["model_permitted"], false);
  EXPECT_EQ((*uncertain.advice)["controls"], nlohmann::json::array());
  EXPECT_EQ((*uncertain.advice)["applied"], false);
  EXPECT_FALSE(uncertain.advice->contains("decision"));
  ASSERT_EQ((*uncertain.advice)["readings"].size(), 1u);
  EXPECT_EQ((*uncertain.advice)["readings"][0]["signal"], true);
  EXPECT_EQ(uncertain.results.at("17"),
            nlohmann::json({{"state", "uncertain"},
                            {"text", "Ander model of geen passende basis: alleen meten, geen gainadvies"}}));

  // Another model's permit does not cover an X32 either.
  permit = ModelPermit{"X32RACK", "4.06", std::nullopt};
  EXPECT_EQ(judge(v2_step({17}), 0, 3000).message, kMeasureOnlyMessage);

  // Channel 18 has only the noise level, and one silent channel is enough to pause the whole step,
  // even though channel 17 has signal.
  const Judgement dead = judge(v2_step({17, 18}), 0, 3000);
  EXPECT_EQ(dead.next, Next::kPause);
  EXPECT_EQ(dead.message, kMeasureOnlyMessage);
  EXPECT_EQ(dead.results.at("18")["state"], "dead");

  frames = steady_frames(3000, -70.0, {});
  EXPECT_EQ(judge(v2_step({33, 34}, "", Kind::kLijn, true), 0, 3000).next, Next::kAdvance);

  // One frame below the 46 needed for 3000 ms. The message is the one for incompleteness and not
  // the measure-only text, so this check comes first.
  frames = spread(45, 0, 3000, -26.3);
  const Judgement incomplete = judge(v2_step({17}), 0, 3000);
  EXPECT_EQ(incomplete.next, Next::kPause);
  EXPECT_EQ(incomplete.message, "Onvolledige meting; alleen tonen, geen advies.");
  EXPECT_FALSE(incomplete.advice.has_value());
}

TEST(SoundcheckV2Noise, MedianFromOneSecondOn) {
  std::vector<Frame> frames = steady_frames(3000, -80.0, {});
  // Channel 40 is loud only before 1000 ms, and that part must not raise its noise floor.
  for (Frame& frame : frames) frame.levels_db[39] = frame.elapsed_ms < 1000 ? 0.0 : -60.0;
  const Levels floors = noise_floors(frames);
  EXPECT_DOUBLE_EQ(floors[0], -80.0);
  EXPECT_DOUBLE_EQ(floors[39], -60.0);
  // The frames end at 960 ms, so none is left from one second on, and the floor falls back to
  // -120.
  EXPECT_DOUBLE_EQ(noise_floors(steady_frames(960, -50.0, {}))[5], -120.0);
}

}  // namespace
}  // namespace korvala_core::soundcheck_v2
