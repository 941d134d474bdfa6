// One channel's reading over a measuring window of the full-rate meter, and the noise floors of
// the silence phase.
#include <korvala_core/soundcheck_v2/window.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace korvala_core::soundcheck_v2 {
namespace {

using soundcheck_stats::Kind;

constexpr double kFloorDb = -120.0;
constexpr std::int64_t kMaxLateMs = 250;
constexpr std::uint64_t kHitSpacingMs = 150;

// Averages power, not decibels: -10 and -20 dB become 0.1 and 0.01, whose mean 0.055 is about
// -12.6 dB. An empty list gives the floor, which avoids dividing by zero.
double energy_mean(std::span<const double> levels) {
  if (levels.empty()) return kFloorDb;
  double sum = 0.0;
  for (const double level : levels) sum += std::pow(10.0, level / 10.0);
  return 10.0 * std::log10(sum / static_cast<double>(levels.size()));
}

bool complete(std::span<const Frame* const> window, std::uint64_t start_ms, std::uint64_t end_ms) {
  // A 52 ms frame period at 80 % coverage.
  const auto expected = static_cast<std::size_t>(static_cast<double>(end_ms - start_ms) / 52.0 * 0.8);
  // A window of 10000 ms needs 153 frames. A very short one can round down to zero expected
  // frames, hence the separate check for empty.
  if (window.empty() || window.size() < expected) return false;
  // Signed values keep the subtraction below from wrapping when the window ends before 250 ms.
  const auto first = static_cast<std::int64_t>(window.front()->elapsed_ms);
  const auto last = static_cast<std::int64_t>(window.back()->elapsed_ms);
  if (first > static_cast<std::int64_t>(start_ms) + kMaxLateMs) return false;
  if (last < static_cast<std::int64_t>(end_ms) - kMaxLateMs) return false;
  for (std::size_t k = 1; k < window.size(); ++k) {
    const std::uint64_t before = window[k - 1]->elapsed_ms;
    const std::uint64_t after = window[k]->elapsed_ms;
    // The order is tested first because the unsigned difference would wrap for a frame that is not
    // later than the one before.
    if (after > before && after - before > static_cast<std::uint64_t>(kMaxLateMs)) return false;
  }
  return true;
}

// A hit is a local peak more than 8 dB above the threshold. The first and last frame lack a
// neighbour and cannot count. Of several equal levels in a row only the last can be the peak,
// since the next frame must be lower.
std::vector<double> hit_levels(std::span<const Frame* const> window, std::size_t i, double threshold_db) {
  std::vector<double> hits;
  std::optional<std::uint64_t> last_hit_ms;
  for (std::size_t k = 1; k + 1 < window.size(); ++k) {
    const double level = window[k]->levels_db[i];
    const bool peak = level > threshold_db + 8.0 && level >= window[k - 1]->levels_db[i] &&
                      level > window[k + 1]->levels_db[i];
    if (!peak) continue;
    const std::uint64_t at = window[k]->elapsed_ms;
    // The distance runs from the last accepted hit: with peaks at 1000, 1104 and 1156 ms, the
    // second is dropped and the third counts.
    if (last_hit_ms && !(at >= *last_hit_ms && at - *last_hit_ms >= kHitSpacingMs)) continue;
    hits.push_back(level);
    last_hit_ms = at;
  }
  return hits;
}

// Takes its own copy because it sorts. Of 60 levels 59 are kept; of 20 all are kept.
double continuous_level(std::vector<double> active) {
  if (active.empty()) return kFloorDb;
  std::sort(active.begin(), active.end());
  // The loudest 2 % are left out, rounding the kept share up.
  const auto kept = std::min(active.size(), static_cast<std::size_t>(std::ceil(active.size() * 0.98)));
  return energy_mean(std::span<const double>(active.data(), kept));
}

}  // namespace

soundcheck_targets::Reading measure(std::span<const Frame> frames, std::uint8_t channel, Kind kind,
                                    std::uint64_t start_ms, std::uint64_t end_ms, double noise_db) {
  std::vector<const Frame*> window;
  for (const Frame& frame : frames) {
    if (frame.elapsed_ms >= start_ms && frame.elapsed_ms <= end_ms) window.push_back(&frame);
  }
  // Channels count from 1, so 0 would wrap to a huge index; the caller must pass a channel the
  // meter has.
  const std::size_t i = channel - 1u;
  // Twelve dB above the noise, but not below -90: noise of -70 gives -58, noise of -120 gives -90.
  const double threshold_db = std::max(noise_db + 12.0, -90.0);

  std::vector<double> active;
  std::vector<double> early;
  std::vector<double> late;
  const std::uint64_t middle_ms = start_ms + (end_ms - start_ms) / 2;
  double peak_db = kFloorDb;
  for (const Frame* frame : window) {
    const double level = frame->levels_db[i];
    if (!std::isnan(level)) peak_db = std::max(peak_db, level);
    // Written as a negation so that NaN, which fails every comparison, is skipped too.
    if (!(level > threshold_db)) continue;
    active.push_back(level);
    (frame->elapsed_ms < middle_ms ? early : late).push_back(level);
  }
  const std::vector<double> hits = hit_levels(window, i, threshold_db);

  soundcheck_targets::Reading reading;
  reading.peak_db = peak_db;
  reading.noise_db = noise_db;
  reading.complete = complete(window, start_ms, end_ms);
  if (kind == Kind::kSlag) {
    reading.level_db = soundcheck_stats::percentile(hits, 0.5);
    // Windows from 6001 ms need six hits, shorter ones two.
    reading.signal = hits.size() >= (end_ms - start_ms >= 6001 ? 6u : 2u);
    reading.stable = true;
  } else {
    reading.level_db = kind == Kind::kBekken ? soundcheck_stats::percentile(active, 0.9) : continuous_level(active);
    // At least a quarter of the frames and no fewer than eight must be active: 200 frames need 50,
    // 20 frames need 8.
    reading.signal = active.size() >= window.size() / 4 && active.size() >= 8;
    // Compares the two halves of the window. A source that sounds in only one half is unstable,
    // because the silent half counts as -120 dB.
    reading.stable = std::fabs(energy_mean(early) - energy_mean(late)) <= 3.0;
  }
  return reading;
}

// Takes each channel's median, so a short noise during the silence hardly moves the floor. The
// first second of frames is left out.
Levels noise_floors(std::span<const Frame> frames) {
  Levels floors{};
  std::vector<double> levels;
  for (std::size_t i = 0; i < kMeterChannels; ++i) {
    levels.clear();
    for (const Frame& frame : frames) {
      if (frame.elapsed_ms >= 1000) levels.push_back(frame.levels_db[i]);
    }
    floors[i] = soundcheck_stats::percentile(levels, 0.5);
  }
  return floors;
}

}  // namespace korvala_core::soundcheck_v2
