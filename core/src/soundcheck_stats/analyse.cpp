// The analysis of one channel over the evaluation window of a measured step, and the texts of
// its failures.
#include <korvala_core/soundcheck_stats/stats.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

#include <veltra_support/numbers.hpp>

#include "energy.hpp"

namespace korvala_core::soundcheck_stats {
namespace {

// The window is closed at both ends and lasts 8000 ms. Its middle, 5500 ms, is written out in
// analyse where the halves are split, so changing these bounds means changing that number and the
// edge limits there too.
constexpr std::uint64_t kWindowStartMs = 1500;
constexpr std::uint64_t kWindowEndMs = 9500;
constexpr std::uint64_t kWindowMs = kWindowEndMs - kWindowStartMs;
// The longest time one frame may stand for. A gap of 200 ms counts as 80 ms observed and 120 ms
// missing.
constexpr std::uint64_t kFrameCapMs = 80;

// A timestamp that runs backwards gives 0; the plain unsigned difference would wrap to a huge
// step.
std::uint64_t step_ms(std::uint64_t earlier, std::uint64_t later) { return later < earlier ? 0 : later - earlier; }

std::string seconds(std::uint64_t ms) { return veltra_support::fixed_text(static_cast<double>(ms) / 1000.0, 1); }
std::string decibels(double value) { return veltra_support::fixed_text(value, 1); }

}  // namespace

// Picks the text by cause and by whether figures exist. analyse leaves diagnostics empty for an
// invalid channel and for a window without a single frame, so those cases must return before the
// optional is read.
std::string AnalysisError::message() const {
  if (cause == Cause::kInvalidChannel) return "Ongeldig meetkanaal";
  if (!diagnostics) {
    return cause == Cause::kIncomplete ? "Geen metergegevens ontvangen in het beoordelingsvenster; meet opnieuw"
                                       : "Onvoldoende signaaldiagnostiek; meet opnieuw";
  }
  const SignalDiagnostics& d = *diagnostics;
  const std::string channel = std::to_string(d.channel);
  if (cause == Cause::kIncomplete) {
    return "Meterverkeer onderbroken op CH " + channel + ": " + std::to_string(d.frames) + " frames; ca. " +
           seconds(d.observed_ms) + "/" + seconds(d.window_ms) + " s waargenomen; " + std::to_string(d.missing_ms) +
           " ms gemist door gaten";
  }
  std::string text = "Te weinig signaal op CH " + channel + ": gem. meterniveau " + decibels(d.level_db) +
                     " dBFS, piek " + decibels(d.peak_db) + " dBFS, ruisvloer " + decibels(d.noise_db) +
                     " dBFS, drempel " + decibels(d.threshold_db) + " dBFS, ca. " + seconds(d.active_ms) +
                     " s actief van ca. " + seconds(d.observed_ms) + " s bruikbare meterdata (beoordelingsvenster " +
                     seconds(d.window_ms) + " s); ";
  // analyse sets required_hits for kSlag alone, so a nonzero value selects the wording about
  // strokes instead of active frames.
  if (d.required_hits != 0) {
    text += std::to_string(d.hits) + " van " + std::to_string(d.required_hits) + " vereiste tikken";
  } else {
    text += std::to_string(d.active_frames) + " van " + std::to_string(d.required_frames) + " vereiste actieve frames";
  }
  return text;
}

// Tests the channel, then the completeness of the data, then the amount of signal, and computes a
// Measurement after that. Completeness comes before signal so that interrupted meter traffic is
// not reported as a source that is too quiet. Drift is no failure: it still returns a Measurement,
// marked "onzeker".
veltra_support::Result<Measurement, AnalysisError> analyse(std::span<const Frame> frames, std::uint8_t channel,
                                                           Kind kind, const std::array<double, kChannels>& noise) {
  using Cause = AnalysisError::Cause;
  if (channel < 17 || channel > 32) return veltra_support::fail(AnalysisError{Cause::kInvalidChannel, std::nullopt});
  const std::size_t i = channel - 17u;

  // Points into the caller's frames, which must therefore stay in place for the whole call;
  // nothing returned refers to them.
  std::vector<const Frame*> window;
  for (const Frame& frame : frames) {
    if (frame.elapsed_ms >= kWindowStartMs && frame.elapsed_ms <= kWindowEndMs) window.push_back(&frame);
  }
  const std::size_t n = window.size();
  if (n == 0) return veltra_support::fail(AnalysisError{Cause::kIncomplete, std::nullopt});

  std::uint64_t missing_ms = 0;
  std::vector<std::uint64_t> steps;
  for (std::size_t k = 1; k < n; ++k) {
    const std::uint64_t dt = step_ms(window[k - 1]->elapsed_ms, window[k]->elapsed_ms);
    if (dt > kFrameCapMs) missing_ms += dt - kFrameCapMs;
    // Equal or backward timestamps are left out, so they cannot pull the typical step towards
    // zero.
    if (dt > 0) steps.push_back(dt);
  }
  // A frame is active from 12 dB above the channel's noise, but never below -70 dB: noise of -60
  // gives -48, while noise of -90 would give -78 and is raised to -70.
  const double threshold = std::fmax(noise[i] + 12.0, -70.0);
  std::uint64_t active_frames = 0;
  for (const Frame* frame : window) {
    if (frame->levels_db[i] > threshold) ++active_frames;
  }
  const Metric whole = metric(window, i, kind, threshold);
  const bool slag = kind == Kind::kSlag;
  const std::uint64_t required_frames = slag ? 0 : 77;
  const std::uint64_t required_hits = slag ? 8 : 0;

  std::sort(steps.begin(), steps.end());
  const std::uint64_t typical_ms = steps.empty() ? 0 : steps[steps.size() / 2];
  std::uint64_t observed_ms = 0;
  std::uint64_t active_ms = 0;
  for (std::size_t k = 0; k < n; ++k) {
    // A frame lasts until the next one arrives. The last frame has no successor, so it lasts until
    // the end of the window but no longer than the typical step: at 9480 ms with a typical step of
    // 50 it counts for 20 ms.
    std::uint64_t duration = k + 1 < n ? step_ms(window[k]->elapsed_ms, window[k + 1]->elapsed_ms)
                                       : std::min(step_ms(window[k]->elapsed_ms, kWindowEndMs), typical_ms);
    duration = std::min(duration, kFrameCapMs);
    observed_ms += duration;
    if (window[k]->levels_db[i] > threshold) active_ms += duration;
  }

  std::vector<double> levels(n);
  for (std::size_t k = 0; k < n; ++k) levels[k] = window[k]->levels_db[i];
  // Gathers the figures for a failure text. Its level is the plain mean of the decibel values over
  // the whole window, quiet frames included, and so differs from the level that metric computes
  // for the kind.
  const auto diagnostics = [&] {
    SignalDiagnostics d;
    d.channel = channel;
    d.kind = kind;
    double sum = 0.0;
    double peak = -std::numeric_limits<double>::infinity();
    for (const double level : levels) {
      sum += level;
      if (!std::isnan(level)) peak = std::max(peak, level);
    }
    d.level_db = sum / static_cast<double>(n);
    d.peak_db = peak;
    d.noise_db = noise[i];
    d.threshold_db = threshold;
    d.active_ms = active_ms;
    d.observed_ms = observed_ms;
    d.window_ms = kWindowMs;
    d.frames = n;
    d.active_frames = active_frames;
    d.required_frames = required_frames;
    d.hits = whole.hits;
    d.required_hits = required_hits;
    d.missing_ms = missing_ms;
    return d;
  };

  // missing_ms covers gaps between frames only, so the first and last frame are tested separately:
  // each must lie within 250 ms of its end of the window. The count of 138 frames over 8 seconds
  // allows an average spacing of about 58 ms.
  if (n < 138 || missing_ms > 800 || window.front()->elapsed_ms > 1750 || window.back()->elapsed_ms < 9250) {
    return veltra_support::fail(AnalysisError{Cause::kIncomplete, diagnostics()});
  }
  const bool sufficient = slag ? whole.hits >= 8 : whole.count >= 77;
  if (!sufficient) return veltra_support::fail(AnalysisError{Cause::kInsufficient, diagnostics()});

  std::vector<const Frame*> first_half;
  std::vector<const Frame*> second_half;
  // A frame at exactly 5500 ms belongs to the second half, so no frame is counted twice or lost.
  for (const Frame* frame : window) (frame->elapsed_ms < 5500 ? first_half : second_half).push_back(frame);
  // Both halves use the threshold of the whole window, so the difference reflects the playing and
  // not a shifted limit. For kSlag a half without strokes reads as the floor level and so exceeds
  // the drift limit.
  const double drift = std::fabs(metric(first_half, i, kind, threshold).level_db -
                                 metric(second_half, i, kind, threshold).level_db);
  const double drift_limit = slag ? 4.0 : 3.0;

  Measurement m;
  m.level_db = whole.level_db;
  const double p95 = percentile(levels, 0.95);
  m.peak_db = kFloorDb;
  for (const double level : levels) {
    // Levels more than 10 dB above the 95th percentile don't count for the peak. With p95 at -20,
    // a single frame at -5 is skipped because it lies above -10.
    if (!std::isnan(level) && level <= p95 + 10.0) m.peak_db = std::max(m.peak_db, level);
  }
  m.p50_db = percentile(levels, 0.5);
  m.p90_db = percentile(levels, 0.9);
  m.noise_db = noise[i];
  m.active_ratio = static_cast<double>(whole.count) / static_cast<double>(n);
  m.hits = whole.hits;
  m.bleed.reserve(kChannels);
  std::vector<double> other(n);
  for (std::size_t j = 0; j < kChannels; ++j) {
    for (std::size_t k = 0; k < n; ++k) other[k] = window[k]->levels_db[j];
    // The energy mean of each channel over all window frames, relative to the measured channel's
    // level: -50 against -20 gives -30. The measured channel has an entry too, so index j always
    // means channel 17 + j.
    m.bleed.push_back(detail::energy_mean(other) - m.level_db);
  }
  // Only one message is given, in order of weight: drift first, then a peak at or above -1 dB,
  // then a margin over the noise below 20 dB.
  if (drift > drift_limit) {
    m.quality = "onzeker";
    m.message = "Speelsterkte wisselde; meet opnieuw";
  } else {
    m.quality = "goed";
    if (m.peak_db >= -1.0) {
      m.message = "Signaal te sterk; lager ingangsniveau nodig";
    } else if (m.level_db - noise[i] < 20.0) {
      m.message = "Weinig marge boven de ruis";
    }
  }
  return m;
}

}  // namespace korvala_core::soundcheck_stats
