// The analysis of a measured step from its meter frames: completeness, signal, playing strength
// and invalid channels as results and messages, the level judgement of a basis run, and a check
// run handing its measurements to the check judgement.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <korvala_core/soundcheck_analysis/analysis.hpp>

#include "soundcheck/soundcheck_fixture.hpp"

namespace korvala_core::testing {
namespace {

using soundcheck_analysis::analyse;
using soundcheck_stats::Frame;
using soundcheck_stats::Kind;
using soundcheck_stats::kChannels;

using Level = std::function<double(std::size_t index, std::uint64_t ms)>;

// The message of a step in which every channel passed. It is also the text stored for each of
// those channels, and a remark about a small noise margin is appended to it.
constexpr const char* kMeasured = "Referentiestuk gemeten. Controleer de uitkomst en ga verder.";

// Frames every `step_ms` from `first_ms` to `last_ms`: channel 18 at `level`, all others at -80.
std::vector<Frame> frames(std::uint64_t first_ms, std::uint64_t last_ms, std::uint64_t step_ms, const Level& level) {
  // The size of `out` before the push is the index given to `level`, so the first frame has index
  // 0. From 0 to 10,000 ms in steps of 52 this makes 193 frames, the last at 9,984 ms.
  std::vector<Frame> out;
  for (std::uint64_t ms = first_ms; ms <= last_ms; ms += step_ms) {
    Frame frame;
    frame.elapsed_ms = ms;
    frame.levels_db.fill(-80.0);
    // Levels are indexed by channel minus 17: slot 0 is channel 17, slot 1 channel 18 and slot 2
    // channel 19. Tests that need a second channel overwrite its slot afterwards.
    frame.levels_db[1] = level(out.size(), ms);
    out.push_back(frame);
  }
  return out;
}

// Ignores both index and time. The level is captured by value, so the returned function stays
// valid after this call.
Level steady(double level_db) {
  return [=](std::size_t, std::uint64_t) { return level_db; };
}

// Drum hits every 15th frame of a 52 ms stream, from the frame at 1,560 ms on: `count` hits at
// -20 dB (`late_db` from 5,500 ms on) over a floor of -75 dB.
Level hits(std::size_t count, double late_db = -20.0) {
  // Frame 30 lies at 30 * 52 = 1,560 ms and hits follow every 15 * 52 = 780 ms. The index is
  // unsigned, so the test for 30 comes first: below it the subtraction would wrap round to a huge
  // number.
  return [=](std::size_t index, std::uint64_t ms) {
    const bool hit = index >= 30 && (index - 30) % 15 == 0 && (index - 30) / 15 < count;
    // With ten hits, number six falls at 5,460 ms and number seven at 6,240 ms. Six hits thus keep
    // -20 dB and the last four get `late_db`.
    return hit ? (ms < 5500 ? -20.0 : late_db) : -75.0;
  };
}

// Uses the same slots as the frames: slot 1 is channel 18 and the others stay at -80 dB, the level
// those channels have in the frames.
std::array<double, kChannels> floors(double channel_18_db) {
  std::array<double, kChannels> out{};
  out.fill(-80.0);
  out[1] = channel_18_db;
  return out;
}

// The stage map of the record tests with every head amplifier at `gain_db`; input 18 has 48V off.
soundcheck_map::Snapshot snapshot(double gain_db) {
  // The tests give the run's stored map 27 dB and the live map 30 dB, so the gain found afterwards
  // tells which of the two was kept.
  soundcheck_map::Snapshot s = stage_snapshot();
  for (auto& [channel, entry] : s.channels) entry.gain_db = gain_db;
  return s;
}

// A run with a single step at its current position. The earlier result for channel 17 is there to
// show that judging another channel leaves it alone.
soundcheck::Record basis_run(std::vector<std::uint8_t> channels, Kind kind) {
  soundcheck::Record run;
  run.mode = "basis";
  run.phase = "analysing";
  run.steps = {{std::move(channels), "Zang", "Velko", kind, "Zing couplet", 1.5}};
  run.snapshot = snapshot(27.0);
  run.results["17"] = nlohmann::json{{"state", "ok"}, {"text", "eerder"}};
  return run;
}

// Each case judges channel 18 alone and compares both outputs of analyse: the message it returns
// and the result it writes into the run.
TEST(SoundcheckAnalysis, BasisRunChannelOutcomes) {
  struct Case {
    const char* name;
    Kind kind;
    std::vector<Frame> frames;
    double noise_db;
    const char* state;  // nullptr: nothing written
    const char* text;
    // The returned message, which can differ from `text`. On a failed channel the stored text is a
    // short instruction, while the message carries the measured numbers and the 48V hint.
    std::string message;
  };
  // Both cases that use this have an evenly spaced stream, so the time missed through gaps is 0 ms
  // although the traffic is judged incomplete.
  const auto traffic = [](const char* frames_and_time) {
    return std::string("Meterverkeer onderbroken op CH 18: ") + frames_and_time +
           " s waargenomen; 0 ms gemist door gaten. 48V nu: uit, basis: niet beschikbaar (alleen lezen).";
  };
  const char* kTraffic = "Metergegevens onvolledig. Meet opnieuw; dit bewijst geen defecte ingang of verkeerde patch.";
  std::vector<Frame> holed = frames(0, 10000, 52, steady(-30.0));
  // Frames 60 to 64 go, leaving 3,068 and 3,380 ms as neighbours. The remaining frames still
  // suffice, so one gap of this size does not spoil the measurement.
  holed.erase(holed.begin() + 60, holed.begin() + 65);  // one gap of 312 ms
  // The same jump of 4 dB is judged by kind: a sustained source is refused for varying strength,
  // while drum hits with that jump pass.
  std::vector<Frame> late_louder = frames(0, 10000, 52, [](std::size_t, std::uint64_t ms) {
    return ms < 5500 ? -30.0 : -26.0;
  });
  // From 1,508 to 9,396 ms in steps of 58 there are 136 steps and so 137 frames, one short of the
  // 138 that pass. The stream starting at 1,760 ms has 149 frames and is refused all the same, so
  // its late start is what counts. Seven hits of one 52 ms frame each make 364 ms, shown as 0.4 s.
  const std::vector<Case> cases = {
      {"154 frames at -30 dB", Kind::kContinu, frames(0, 10000, 52, steady(-30.0)), -80.0, "ok", kMeasured, kMeasured},
      {"a margin of 15 dB", Kind::kContinu, frames(0, 10000, 52, steady(-30.0)), -45.0, "ok",
       "Referentiestuk gemeten. Controleer de uitkomst en ga verder. Weinig marge boven de ruis",
       "Referentiestuk gemeten. Controleer de uitkomst en ga verder. Weinig marge boven de ruis"},
      {"a hole of 312 ms", Kind::kContinu, holed, -80.0, "ok", kMeasured, kMeasured},
      {"137 window frames", Kind::kContinu, frames(1508, 9396, 58, steady(-30.0)), -80.0, "meter_traffic", kTraffic,
       traffic("137 frames; ca. 7.9/8.0")},
      {"138 window frames", Kind::kContinu, frames(1508, 9317, 57, steady(-30.0)), -80.0, "ok", kMeasured, kMeasured},
      {"first window frame at 1,760 ms", Kind::kContinu, frames(1760, 10000, 52, steady(-30.0)), -80.0,
       "meter_traffic", kTraffic, traffic("149 frames; ca. 7.7/8.0")},
      {"7 drum hits", Kind::kSlag, frames(0, 10000, 52, hits(7)), -80.0, "insufficient_signal",
       "Te weinig duidelijke slagen boven de slagdrempel. Controleer de meetwaarden en meet opnieuw.",
       "Te weinig signaal op CH 18: gem. meterniveau -72.5 dBFS, piek -20.0 dBFS, ruisvloer -80.0 dBFS, drempel -68.0 "
       "dBFS, ca. 0.4 s actief van ca. 8.0 s bruikbare meterdata (beoordelingsvenster 8.0 s); 7 van 8 vereiste tikken. "
       "48V nu: uit, basis: niet beschikbaar (alleen lezen)."},
      {"8 drum hits", Kind::kSlag, frames(0, 10000, 52, hits(8)), -80.0, "ok", kMeasured, kMeasured},
      {"silence on a sustained source", Kind::kContinu, frames(0, 10000, 52, steady(-80.0)), -80.0,
       "insufficient_signal", "Te kort boven de signaaldrempel. Controleer de meetwaarden en meet opnieuw.",
       "Te weinig signaal op CH 18: gem. meterniveau -80.0 dBFS, piek -80.0 dBFS, ruisvloer -80.0 dBFS, drempel -68.0 "
       "dBFS, ca. 0.0 s actief van ca. 8.0 s bruikbare meterdata (beoordelingsvenster 8.0 s); 0 van 77 vereiste actieve "
       "frames. 48V nu: uit, basis: niet beschikbaar (alleen lezen)."},
      {"4 dB louder after 5,500 ms, sustained", Kind::kContinu, late_louder, -80.0, nullptr, nullptr,
       "Speelsterkte wisselde; meet opnieuw"},
      {"hits 4 dB louder after 5,500 ms", Kind::kSlag, frames(0, 10000, 52, hits(10, -16.0)), -80.0, "ok", kMeasured,
       kMeasured},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    soundcheck::Record run = basis_run({18}, c.kind);
    // An empty measurement from an earlier attempt. It makes visible whether analyse replaces it,
    // removes it or leaves it in place.
    run.measurements[18] = soundcheck_stats::Measurement{};
    const auto live = snapshot(30.0);
    const soundcheck::Record before = run;
    EXPECT_EQ(analyse(run, c.frames, floors(c.noise_db), std::nullopt, live), c.message);
    EXPECT_EQ(run.results.at("17"), before.results.at("17"));
    // Varying strength is reported through the returned message alone. The run stays equal to its
    // copy, old measurement included, and has no result for channel 18 to look up, hence the
    // `continue`.
    if (c.state == nullptr) {
      EXPECT_EQ(run, before);
      continue;
    }
    const nlohmann::json& result = run.results.at("18");
    EXPECT_EQ(result.at("state"), c.state);
    EXPECT_EQ(result.at("text"), c.text);
    if (std::string(c.state) == "ok") {
      EXPECT_EQ(result.size(), 2u);
      EXPECT_EQ(run.measurements.at(18).quality, "goed");
      // A channel that passes takes its input settings from the live map, so gain and measurement
      // belong together. Channel 17 was not measured and keeps its 27 dB.
      EXPECT_EQ(run.snapshot->channels.at(18), live.channels.at(18));
      EXPECT_EQ(run.snapshot->channels.at(17), before.snapshot->channels.at(17));
    } else {
      // A channel that fails on traffic or signal loses its old measurement, so an outdated one
      // cannot pass for the new outcome.
      EXPECT_FALSE(run.measurements.contains(18));
      EXPECT_EQ(result.at("phantom"), false);
      // No basis is passed, so its 48V state is unknown and stored as null, while the live state
      // is known to be off.
      EXPECT_TRUE(result.at("reference_phantom").is_null());
      EXPECT_EQ(result.at("diagnostics").at("channel"), 18);
      EXPECT_EQ(result.at("diagnostics").at("window_ms"), 8000);
      EXPECT_EQ(run.snapshot, before.snapshot);
    }
  }
}

TEST(SoundcheckAnalysis, SteadyLevelMeasurement) {
  soundcheck::Record run = basis_run({18}, Kind::kContinu);
  ASSERT_EQ(analyse(run, frames(0, 10000, 52, steady(-30.0)), floors(-80.0), std::nullopt, snapshot(30.0)),
            kMeasured);
  const auto& m = run.measurements.at(18);
  // The mean level may carry rounding and gets a tolerance. Peak, noise floor and active ratio are
  // compared exactly.
  EXPECT_NEAR(m.level_db, -30.0, 1e-9);
  EXPECT_EQ(m.peak_db, -30.0);
  EXPECT_EQ(m.noise_db, -80.0);
  EXPECT_EQ(m.active_ratio, 1.0);
  EXPECT_EQ(m.message, "");
  ASSERT_EQ(m.bleed.size(), 16u);
  // Bleed is relative to the measured channel: its own slot gives 0 dB, and a neighbour at -80 dB
  // gives -80 - (-30) = -50 dB.
  EXPECT_NEAR(m.bleed[1], 0.0, 1e-9);
  EXPECT_NEAR(m.bleed[0], -50.0, 1e-9);
}

TEST(SoundcheckAnalysis, InvalidChannelAndPhantomHints) {
  // Channel 5 has no slot in the meter frames, so there is nothing to measure.
  soundcheck::Record run = basis_run({5}, Kind::kContinu);
  EXPECT_EQ(analyse(run, frames(0, 10000, 52, steady(-30.0)), floors(-80.0), std::nullopt, std::nullopt),
            "Ongeldig meetkanaal. 48V nu: niet beschikbaar, basis: niet beschikbaar (alleen lezen).");
  // The whole object is compared: the three extra keys must be present with null, not left out.
  // Without a live map the current 48V state is null too.
  EXPECT_EQ(run.results.at("5"), (nlohmann::json{{"state", "retry"},
                                                 {"text", "Ongeldig meetkanaal. Controleer de meetstap."},
                                                 {"diagnostics", nullptr},
                                                 {"phantom", nullptr},
                                                 {"reference_phantom", nullptr}}));

  // The first failing channel ends the step; the channel before it keeps what it had.
  soundcheck::Basis active;
  active.snapshot = snapshot(30.0);
  // Basis and live map disagree on 48V for channel 18, so the hint must show each from its own
  // source: now off, basis on.
  active.snapshot.channels[18].phantom = true;
  soundcheck::Record pair = basis_run({17, 18}, Kind::kContinu);
  pair.mode = "check";
  pair.measurements[17] = soundcheck_stats::Measurement{};
  std::vector<Frame> stream = frames(0, 10000, 52, steady(-80.0));
  // Channel 17 gets a good signal while channel 18 stays silent. The step therefore fails on its
  // second channel.
  for (Frame& frame : stream) frame.levels_db[0] = -30.0;
  const std::string message = analyse(pair, stream, floors(-80.0), active, snapshot(30.0));
  EXPECT_TRUE(message.ends_with("frames. 48V nu: uit, basis: aan (alleen lezen).")) << message;
  EXPECT_EQ(pair.results.at("17").at("text"), "eerder");
  // Channel 17 passed by itself, yet its old result and measurement are untouched: new outcomes
  // are not stored for one half of a failed step.
  EXPECT_EQ(pair.measurements.at(17), soundcheck_stats::Measurement{});
  EXPECT_EQ(pair.results.at("18").at("reference_phantom"), true);
}

// Both channels deliver enough signal here, so what is judged is whether the level is usable for a
// basis.
TEST(SoundcheckAnalysis, BasisRunLevelJudgement) {
  struct Case {
    const char* name;
    double level_18_db;
    double level_19_db;
    const char* state;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"too loud", -2.5, -30.0, "retry",
       "Signaal te sterk: verlaag de gain handmatig en meet opnieuw Weinig marge boven de ruis"},
      {"too soft", -50.0, -30.0, "retry", "Erg zacht: controleer gain en bron, meet daarna opnieuw"},
      {"both fine", -30.0, -24.0, "ok", kMeasured},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    soundcheck::Record run = basis_run({18, 19}, Kind::kContinu);
    run.measurements[18] = soundcheck_stats::Measurement{};
    const soundcheck::Record before = run;
    auto stream = frames(0, 10000, 52, steady(c.level_18_db));
    for (Frame& frame : stream) frame.levels_db[2] = c.level_19_db;
    // In the loud case the floor is raised to -20 dB, which leaves -2.5 - (-20) = 17.5 dB and adds
    // the remark about the small margin. Channel 19 keeps a floor of -80 dB.
    auto noise = floors(c.level_18_db == -2.5 ? -20.0 : -80.0);
    EXPECT_EQ(analyse(run, stream, noise, std::nullopt, snapshot(30.0)), c.message);
    // Channel 19 is fine in all cases but shares the state and text of channel 18, since the step
    // has to be repeated as a whole.
    for (const char* channel : {"18", "19"}) {
      EXPECT_EQ(run.results.at(channel).at("state"), c.state);
      EXPECT_EQ(run.results.at(channel).at("text"), c.message);
    }
    if (std::string(c.state) == "retry") {
      // Unlike a failure on traffic or signal, a level that is too high or too low leaves the
      // earlier measurement in place.
      EXPECT_EQ(run.measurements, before.measurements);
      EXPECT_EQ(run.snapshot, before.snapshot);
    } else {
      EXPECT_EQ(run.measurements.size(), 2u);
      EXPECT_EQ(run.snapshot->channels.at(19).gain_db, 30.0);
    }
  }

  // A step without channels counts as measured even without frames, a basis or a live map, and
  // changes nothing in the run.
  soundcheck::Record empty = basis_run({}, Kind::kContinu);
  const soundcheck::Record before = empty;
  EXPECT_EQ(analyse(empty, {}, floors(-80.0), std::nullopt, std::nullopt), kMeasured);
  EXPECT_EQ(empty, before);

  // A meters-only run keeps the measurements but leaves the stored input map alone.
  soundcheck::Record meters = basis_run({18}, Kind::kContinu);
  meters.mode = "meters";
  EXPECT_EQ(analyse(meters, frames(0, 10000, 52, steady(-30.0)), floors(-80.0), std::nullopt, snapshot(30.0)),
            kMeasured);
  EXPECT_TRUE(meters.measurements.contains(18));
  // The stored gain is still 27 dB although the live map says 30 dB. Compare the basis run above,
  // where it becomes 30 dB.
  EXPECT_EQ(meters.snapshot->channels.at(18).gain_db, 27.0);
}

TEST(SoundcheckAnalysis, CheckRunProposesAgainstTheBasis) {
  soundcheck::Basis active;
  active.snapshot = snapshot(30.0);
  soundcheck_stats::Measurement reference;
  // The measured -23.2 dB is 3.2 dB below this reference. The advice is rounded to +3.0 dB and
  // counts from the live gain of 30 dB, not from the 27 dB in the run's own map, giving 33.0 dB.
  reference.level_db = -20.0;
  reference.peak_db = -18.0;
  reference.noise_db = -80.0;
  reference.bleed.assign(16, -40.0);
  reference.quality = "goed";
  active.channels[18] = reference;
  soundcheck::Record run = basis_run({18}, Kind::kContinu);
  run.mode = "check";
  const std::string proposal =
      "Afwijking -3.2 dB; advies headamp-gain (ook opname en kanalen 1–16) +3.0 dB naar 33.0 dB. Instelling = basis; "
      "controleer eerst micpositie en bronvolume";
  EXPECT_EQ(analyse(run, frames(0, 10000, 52, steady(-23.2)), floors(-80.0), active, snapshot(30.0)), proposal);
  // The returned message is complete, while the stored text is cut after 96 characters, in the
  // middle of a word.
  EXPECT_EQ(run.results.at("18"),
            (nlohmann::json{{"state", "proposal"},
                            {"text", "Afwijking -3.2 dB; advies headamp-gain (ook opname en kanalen 1–16) +3.0 dB "
                                     "naar 33.0 dB. Instel"}}));
  EXPECT_NEAR(run.measurements.at(18).level_db, -23.2, 1e-9);
  // A check run compares with the basis and leaves its own input map as it was.
  EXPECT_EQ(run.snapshot->channels.at(18).gain_db, 27.0);
}

TEST(SoundcheckAnalysis, StepBeyondTheListJudgesNothing) {
  soundcheck::Record run = basis_run({18}, Kind::kContinu);
  // The run has one step, at index 0, so index 1 points just past the list. The frames are
  // complete, so the refusal comes from the position and must leave the run unchanged.
  run.index = 1;
  const soundcheck::Record before = run;
  EXPECT_EQ(analyse(run, frames(0, 10000, 52, steady(-30.0)), floors(-80.0), std::nullopt, std::nullopt),
            "Geen meetstap op deze positie; niets beoordeeld");
  EXPECT_EQ(run, before);
}

}  // namespace
}  // namespace korvala_core::testing
