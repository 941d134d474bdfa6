// Level statistics: percentiles, the silence noise floor, the kind metrics with hit detection
// and the analysis of one channel's evaluation window, with its Dutch failure texts.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include <korvala_core/soundcheck_stats/stats.hpp>
#include <veltra_support/record.hpp>
#include <veltra_support/testing/matchers.hpp>

namespace korvala_core::testing {
namespace {

using namespace soundcheck_stats;
namespace record = veltra_support::record;

// Noise floor of -70 dBFS on every channel for the analysis tests. The activity threshold lies 12
// dB above it, at -58 dBFS, as the "Te weinig signaal" text below spells out. `fill` works in
// place, so the lambda lets the array be built at compile time.
constexpr std::array<double, kChannels> kQuiet = [] {
  std::array<double, kChannels> floors{};
  floors.fill(-70.0);
  return floors;
}();

// Frames every `step_ms` from `first_ms` to `last_ms`, each channel at `level(index, ms)`.
std::vector<Frame> frames(std::uint64_t first_ms, std::uint64_t last_ms, std::uint64_t step_ms,
                          const std::function<double(std::size_t, std::uint64_t)>& level) {
  std::vector<Frame> out;
  // `last_ms` is included when a step lands on it: 1500 to 9500 by 50 gives 161 frames. A step of
  // 0 would never end.
  for (std::uint64_t ms = first_ms; ms <= last_ms; ms += step_ms) {
    Frame frame;
    frame.elapsed_ms = ms;
    // The first argument is the number of the frame, not of the channel, so all channels of one
    // frame get the same level.
    for (std::size_t k = 0; k < kChannels; ++k) frame.levels_db[k] = level(out.size(), ms);
    out.push_back(frame);
  }
  return out;
}

// The text of a failed analysis, or "(ok)".
std::string failure(const veltra_support::Result<Measurement, AnalysisError>& result) {
  return result.ok() ? "(ok)" : result.error().message();
}

// The default times fill the 8 s evaluation window from edge to edge, so a test that passes its
// own times does so to leave part of it empty.
std::vector<Frame> steady(double level_db, std::uint64_t first_ms = 1500, std::uint64_t last_ms = 9500) {
  return frames(first_ms, last_ms, 50, [=](std::size_t, std::uint64_t) { return level_db; });
}

TEST(SoundcheckStats, PercentileInterpolatesBetweenRanks) {
  const std::vector<double> pair = {3.0, 1.0};
  const std::vector<double> one = {5.0};
  EXPECT_EQ(percentile({}, 0.5), -120.0);
  EXPECT_EQ(percentile(pair, 0.5), 2.0);
  // Fractions outside 0 to 1 are clamped to the largest or smallest value, and an empty input
  // gives -120.
  EXPECT_EQ(percentile(pair, 1.5), 3.0);
  EXPECT_EQ(percentile(pair, -1.0), 1.0);
  for (const double fraction : {0.0, 0.3, 1.0}) EXPECT_EQ(percentile(one, fraction), 5.0);
  const std::vector<double> ten = {10, 1, 9, 2, 8, 3, 7, 4, 6, 5};
  // The input is unsorted on purpose. The rank is 0.9 * (10 - 1) = 8.1, so the result lies a tenth
  // of the way from 9 to 10.
  EXPECT_DOUBLE_EQ(percentile(ten, 0.9), 9.1);
}

TEST(SoundcheckStats, NoiseNeedsSixtyFramesBetweenOneAndFiveSeconds) {
  // 58 frames strictly inside, many outside: too few.
  auto silence = frames(1050, 3900, 50, [](std::size_t, std::uint64_t) { return -80.0; });
  ASSERT_EQ(silence.size(), 58u);
  // These 60 frames would reach the required count by themselves if the time limits were not
  // applied; 999 and 5001 lie just outside them.
  for (std::uint64_t ms : {0u, 500u, 999u, 5001u, 6000u, 7000u}) {
    for (int i = 0; i < 10; ++i) silence.push_back(Frame{{}, ms, {}});
  }
  // A frame at exactly 1000 ms counts, but brings the total only to 59.
  Frame at_start{{}, 1000, {}};
  at_start.levels_db.fill(-80.0);
  silence.push_back(at_start);
  EXPECT_FAILS_WITH(noise(silence), "Stiltemeting onvolledig; meet opnieuw");
  // The frame at exactly 5000 ms is the sixtieth, so both limits are inclusive.
  Frame at_end{{}, 5000, {}};
  at_end.levels_db.fill(-80.0);
  // One loud frame among 60 must not lift the floor of its channel. A plain mean would give about
  // -79.3 instead of -80.
  at_end.levels_db[3] = -40.0;
  silence.push_back(at_end);
  auto floors = noise(silence);
  ASSERT_OK(floors);
  EXPECT_EQ((*floors)[0], -80.0);
  EXPECT_EQ((*floors)[3], -80.0);
}

TEST(SoundcheckStats, MetricPerKind) {
  // The pointers that `make` returns point into this vector, so it has to outlive them. The next
  // call of `make` clears it, which makes earlier pointers invalid: use each result before
  // building another.
  std::vector<Frame> store;
  const auto make = [&](std::vector<std::pair<std::uint64_t, double>> points) {
    store.clear();
    for (const auto& [ms, level] : points) {
      Frame frame;
      frame.elapsed_ms = ms;
      frame.levels_db[0] = level;
      store.push_back(frame);
    }
    std::vector<const Frame*> refs;
    // Pointers are taken only after the store is full, because growing the vector could move the
    // frames.
    for (const Frame& frame : store) refs.push_back(&frame);
    return refs;
  };
  // Two peaks 149 ms apart count once, 150 ms apart twice; a peak exactly at floor + 8 counts.
  for (const auto& [gap, hits] : {std::pair{149u, 1u}, std::pair{150u, 2u}}) {
    // The peaks are at 10 ms and 10 + gap ms. The first one sits at -60 + 8 = -52.
    const auto refs = make({{0, -100}, {10, -52}, {20, -100}, {10 + gap, -10}, {20 + gap, -100}});
    const Metric m = metric(refs, 0, Kind::kSlag, -60.0);
    EXPECT_EQ(m.hits, hits) << gap;
    // Both raised frames stay in the count, even when the second is too close to be a hit of its
    // own.
    EXPECT_EQ(m.count, 2u);
    // With one hit the earlier peak is kept, although the later one is louder. With two hits the
    // level lies midway: (-52 - 10) / 2 = -31.
    EXPECT_EQ(m.level_db, hits == 1 ? -52.0 : -31.0);
  }
  // A plateau peaks on its second frame only when the next value is lower.
  EXPECT_EQ(metric(make({{0, -100}, {10, -10}, {20, -10}, {30, -100}}), 0, Kind::kSlag, -60.0).hits, 1u);
  // Without a following frame there is no drop to confirm the peak, so a peak on the last frame is
  // not a hit.
  EXPECT_EQ(metric(make({{0, -100}, {10, -10}, {20, -10}}), 0, Kind::kSlag, -60.0).hits, 0u);
  // "continu": one active level is the level; with none -120.
  EXPECT_DOUBLE_EQ(metric(make({{0, -30}, {10, -90}}), 0, Kind::kContinu, -60.0).level_db, -30.0);
  const Metric none = metric(make({{0, -90}}), 0, Kind::kLijn, -60.0);
  EXPECT_EQ(none.level_db, -120.0);
  EXPECT_EQ(none.count, 0u);
  // 100 active levels: the two loudest are left out.
  std::vector<std::pair<std::uint64_t, double>> hundred;
  // 98 frames at -20 and two at 0. If the loud pair took part, even a plain average of the dB
  // values would rise to -19.6.
  for (std::uint64_t i = 0; i < 98; ++i) hundred.push_back({i, -20.0});
  hundred.push_back({98, 0.0});
  hundred.push_back({99, 0.0});
  const Metric loud = metric(make(hundred), 0, Kind::kContinu, -60.0);
  EXPECT_NEAR(loud.level_db, -20.0, 1e-9);
  // The two loudest are left out of the level only; they still count as active.
  EXPECT_EQ(loud.count, 100u);
  // "bekken": the 90th percentile of the active levels.
  EXPECT_DOUBLE_EQ(metric(make({{0, -40}, {1, -30}, {2, -90}}), 0, Kind::kBekken, -60.0).level_db, -31.0);
}

TEST(SoundcheckStats, AnalyseFailsWithItsTexts) {
  // Channels 16 and 33 are refused before the frames matter: these frames are good enough to pass
  // on channel 17.
  EXPECT_EQ(failure(analyse(steady(-20.0), 16, Kind::kContinu, kQuiet)), "Ongeldig meetkanaal");
  EXPECT_EQ(failure(analyse(steady(-20.0), 33, Kind::kContinu, kQuiet)), "Ongeldig meetkanaal");
  // All frames end before the window opens at 1500 ms, so this is reported as no data and not as
  // an interruption.
  EXPECT_EQ(failure(analyse(steady(-20.0, 0, 1400), 17, Kind::kContinu, kQuiet)),
                    "Geen metergegevens ontvangen in het beoordelingsvenster; meet opnieuw");

  // 137 frames 50 ms apart span 6.8 s and stop at 8300 ms. The missing 1.2 s lies at the end and
  // not between frames, hence "0 ms gemist door gaten".
  const auto short_window = steady(-20.0, 1500, 1500 + 136 * 50);
  ASSERT_EQ(short_window.size(), 137u);
  const auto incomplete = analyse(short_window, 17, Kind::kContinu, kQuiet);
  ASSERT_FALSE(incomplete.ok());
  EXPECT_EQ(incomplete.error().cause, AnalysisError::Cause::kIncomplete);
  EXPECT_EQ(incomplete.error().message(),
            "Meterverkeer onderbroken op CH 17: 137 frames; ca. 6.8/8.0 s waargenomen; 0 ms gemist door gaten");
  EXPECT_EQ(incomplete.error().message().rfind("Meterverkeer onderbroken op CH 17: 137 frames; ca. ", 0), 0u);

  // "bekken" with 76 active frames of 161: too little signal.
  const auto bekken = [](std::size_t active) {
    // The first `active` frames are at -20, the rest at -100, far below the threshold.
    return frames(1500, 9500, 50, [=](std::size_t i, std::uint64_t) { return i < active ? -20.0 : -100.0; });
  };
  // The mean in the text runs over all 161 frames: (76 * -20 + 85 * -100) / 161 = -62.2. The
  // active time is 76 * 50 ms = 3.8 s.
  const auto weak = analyse(bekken(76), 17, Kind::kBekken, kQuiet);
  ASSERT_FALSE(weak.ok());
  EXPECT_EQ(weak.error().cause, AnalysisError::Cause::kInsufficient);
  EXPECT_EQ(weak.error().message(),
            "Te weinig signaal op CH 17: gem. meterniveau -62.2 dBFS, piek -20.0 dBFS, ruisvloer -70.0 dBFS, drempel "
            "-58.0 dBFS, ca. 3.8 s actief van ca. 8.0 s bruikbare meterdata (beoordelingsvenster 8.0 s); 76 van 77 "
            "vereiste actieve frames");
  ASSERT_TRUE(weak.error().diagnostics);
  EXPECT_EQ(weak.error().diagnostics->window_ms, 8000u);
  EXPECT_EQ(failure(analyse(bekken(77), 17, Kind::kBekken, kQuiet)), "(ok)");

  // "slag" without hits says how many hits were needed.
  const auto flat = analyse(steady(-20.0), 20, Kind::kSlag, kQuiet);
  ASSERT_FALSE(flat.ok());
  EXPECT_NE(flat.error().message().find("; 0 van 8 vereiste tikken"), std::string::npos) << flat.error().message();
  // Without diagnostics there are no figures to fill in, so the message falls back to a fixed
  // text.
  EXPECT_EQ((AnalysisError{AnalysisError::Cause::kInsufficient, std::nullopt}.message()),
            "Onvoldoende signaaldiagnostiek; meet opnieuw");
}

TEST(SoundcheckStats, AnalyseCoverageLimits) {
  // The first frame may come up to 250 ms after the window opens; 1751 is one millisecond too
  // late.
  EXPECT_EQ(failure(analyse(steady(-20.0, 1750, 9500), 17, Kind::kContinu, kQuiet)), "(ok)");
  const auto late = analyse(steady(-20.0, 1751, 9500), 17, Kind::kContinu, kQuiet);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().cause, AnalysisError::Cause::kIncomplete);
  // The same 250 ms holds at the end. On the 50 ms grid the next earlier last frame is 9200, which
  // is 300 ms short.
  EXPECT_EQ(failure(analyse(steady(-20.0, 1500, 9250), 17, Kind::kContinu, kQuiet)), "(ok)");
  EXPECT_FALSE(analyse(steady(-20.0, 1500, 9200), 17, Kind::kContinu, kQuiet).ok());
  // A 900 ms gap loses 820 ms: more than 800 ms missing.
  auto gap = steady(-20.0, 1500, 4000);
  for (const Frame& frame : steady(-20.0, 4900, 9500)) gap.push_back(frame);
  const auto gapped = analyse(gap, 17, Kind::kContinu, kQuiet);
  ASSERT_FALSE(gapped.ok());
  // 80 ms of the 900 ms gap are not charged as missing, which is also why the normal 50 ms spacing
  // loses nothing.
  EXPECT_EQ(gapped.error().diagnostics->missing_ms, 820u);
}

TEST(SoundcheckStats, AnalyseMeasurement) {
  const auto loud = analyse(steady(-1.0), 17, Kind::kContinu, kQuiet);
  ASSERT_EQ(failure(loud), "(ok)");
  // Too strong a signal is advice in the message; the measurement still succeeds and its quality
  // stays good.
  EXPECT_EQ(loud->quality, "goed");
  EXPECT_EQ(loud->message, "Signaal te sterk; lager ingangsniveau nodig");
  EXPECT_EQ(loud->peak_db, -1.0);
  EXPECT_NEAR(loud->level_db, -1.0, 1e-9);
  EXPECT_EQ(loud->active_ratio, 1.0);
  ASSERT_EQ(loud->bleed.size(), 16u);
  // Every channel carries the same level here, so the difference to the measured channel is 0 dB.
  EXPECT_NEAR(loud->bleed[5], 0.0, 1e-9);

  // A margin of exactly 20 dB above the noise is fine; less is not.
  EXPECT_EQ(analyse(steady(-50.0), 17, Kind::kContinu, kQuiet)->message, "");
  EXPECT_EQ(analyse(steady(-50.5), 17, Kind::kContinu, kQuiet)->message, "Weinig marge boven de ruis");

  // A small step between the halves is still steady, more than 3 dB is not.
  const auto halves = [](double second) {
    // 5500 ms is the middle of the window, and the frame at that time already has the second
    // level.
    return frames(1500, 9500, 50, [=](std::size_t, std::uint64_t ms) { return ms < 5500 ? -20.0 : second; });
  };
  EXPECT_EQ(analyse(halves(-22.5), 17, Kind::kLijn, kQuiet)->quality, "goed");
  // A drift of 3.5 dB does not fail the analysis: it returns a measurement marked as uncertain.
  const auto drifting = analyse(halves(-23.5), 17, Kind::kLijn, kQuiet);
  EXPECT_EQ(drifting->quality, "onzeker");
  EXPECT_EQ(drifting->message, "Speelsterkte wisselde; meet opnieuw");
}

TEST(SoundcheckStats, RecordsInJson) {
  const auto loud = analyse(steady(-1.0), 17, Kind::kContinu, kQuiet);
  ASSERT_EQ(failure(loud), "(ok)");
  auto back = record::read_value<Measurement>(record::write_value(*loud));
  ASSERT_OK(back);
  EXPECT_EQ(*back, *loud);
  // The other fields are required, so a level alone is refused.
  EXPECT_FALSE(record::read_text<Measurement>(R"({"level_db":1})").ok());
  auto kind = record::read_text<Kind>(R"("Continu")");
  ASSERT_FALSE(kind.ok());
  // Variant names are case-sensitive. Column 9 is the closing quote of the nine characters read.
  EXPECT_EQ(kind.error(), "unknown variant `Continu`, expected one of `continu`, `lijn`, `slag`, `bekken` at line 1 column 9");
  EXPECT_EQ(*record::read_text<Kind>(R"("bekken")"), Kind::kBekken);
  // -100 lies below the threshold of -58, which gives an insufficient result whose diagnostics can
  // be written and read back.
  const auto weak = analyse(steady(-100.0), 17, Kind::kSlag, kQuiet);
  ASSERT_FALSE(weak.ok());
  const auto diagnostics = record::write_value(*weak.error().diagnostics);
  EXPECT_EQ(diagnostics["kind"], "slag");
  EXPECT_EQ(diagnostics["required_hits"], 8);
  EXPECT_EQ(*record::read_value<SignalDiagnostics>(diagnostics), *weak.error().diagnostics);
}

}  // namespace
}  // namespace korvala_core::testing
