/*
 * Turns meter frames into figures per channel: a noise floor from a silent recording and a level
 * computed in a way that depends on the measurement kind. noise and metric pick one channel's
 * levels out of the frames and reduce them with percentile or energy_mean, which give the floor
 * level for empty input. analyse calls metric with its own threshold, for the whole window and for
 * each half. The functions keep no state between calls and sort copies, so the caller's frames
 * stay as they were. The codec at the end stores a kind by its name.
 */
#include <korvala_core/soundcheck_stats/stats.hpp>

#include <algorithm>
#include <bit>
#include <cmath>

#include "energy.hpp"

namespace korvala_core::soundcheck_stats {
namespace {

// The order must match both the values of Kind and the order of kKinds: name uses the enum value
// as index, kind_named uses the position found here in kKinds. The texts are also the stored form
// and the keys of the target profiles.
constexpr std::array<std::string_view, 4> kNames = {"continu", "lijn", "slag", "bekken"};

// The total order of 64-bit floats: -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
std::int64_t total_order_key(double value) {
  auto bits = std::bit_cast<std::int64_t>(value);
  // For a negative value the shifts yield a mask of ones below the sign bit, for a positive one
  // zero. Flipping those bits reverses the order of the negatives, so that -2.0 comes before -1.0
  // when compared as integers.
  bits ^= static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
  return bits;
}

// A plain < is no valid ordering once a NaN is present, and the standard sort requires one; the
// integer key orders every value.
void sort_total(std::vector<double>& values) {
  std::stable_sort(values.begin(), values.end(),
                   [](double a, double b) { return total_order_key(a) < total_order_key(b); });
}

}  // namespace

// Averages power and not decibels, so loud levels dominate: 0 and -10 give 10·log10(0.55), about
// -2.6, where the plain mean is -5.
double detail::energy_mean(std::span<const double> levels) {
  if (levels.empty()) return kFloorDb;
  double sum = 0.0;
  for (const double level : levels) sum += std::pow(10.0, level / 10.0);
  return 10.0 * std::log10(sum / static_cast<double>(levels.size()));
}

std::string_view name(Kind kind) { return kNames[static_cast<std::size_t>(kind)]; }

std::optional<Kind> kind_named(std::string_view text) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == text) return kKinds[i];
  }
  return std::nullopt;
}

// Interpolates between the two nearest ranks. For -40, -30, -20, -10 and 0.9 the rank is 3 * 0.9 =
// 2.7, which gives -20 + 0.7 * 10 = -13. Clamping the fraction keeps both indexes within the
// vector.
double percentile(std::span<const double> values, double fraction) {
  if (values.empty()) return kFloorDb;
  std::vector<double> sorted(values.begin(), values.end());
  sort_total(sorted);
  const double p = std::isnan(fraction) ? 0.0 : std::clamp(fraction, 0.0, 1.0);
  const double rank = static_cast<double>(sorted.size() - 1) * p;
  const auto lo = static_cast<std::size_t>(std::floor(rank));
  const auto hi = static_cast<std::size_t>(std::ceil(rank));
  return sorted[lo] + (rank - std::trunc(rank)) * (sorted[hi] - sorted[lo]);
}

// Takes the median per channel over 1000 to 5000 ms, both included, so a short sound during the
// silence hardly moves the floor. Fewer than 60 frames in that span is a failure.
veltra_support::Result<std::array<double, kChannels>> noise(std::span<const Frame> frames) {
  std::vector<const Frame*> kept;
  for (const Frame& frame : frames) {
    if (frame.elapsed_ms >= 1000 && frame.elapsed_ms <= 5000) kept.push_back(&frame);
  }
  if (kept.size() < 60) return veltra_support::fail("Stiltemeting onvolledig; meet opnieuw");
  std::array<double, kChannels> floors{};
  std::vector<double> levels(kept.size());
  for (std::size_t k = 0; k < kChannels; ++k) {
    for (std::size_t i = 0; i < kept.size(); ++i) levels[i] = kept[i]->levels_db[k];
    floors[k] = percentile(levels, 0.5);
  }
  return floors;
}

Metric metric(std::span<const Frame* const> frames, std::size_t index, Kind kind, double floor_db) {
  Metric out;
  std::vector<double> active;
  for (const Frame* frame : frames) {
    const double level = frame->levels_db[index];
    if (level > floor_db) active.push_back(level);
  }
  out.count = active.size();
  switch (kind) {
    case Kind::kBekken:
      out.level_db = percentile(active, 0.9);
      break;
    case Kind::kSlag: {
      std::vector<double> hits;
      std::optional<std::uint64_t> last_hit_ms;
      // A peak needs a neighbour on both sides, so the first and last frame are never one. Writing
      // i + 1 < size also avoids an unsigned wrap for an empty span.
      for (std::size_t i = 1; i + 1 < frames.size(); ++i) {
        const double level = frames[i]->levels_db[index];
        // At least as loud as the frame before but strictly louder than the one after, so a flat
        // top counts once, at its last frame.
        const bool peak = level >= floor_db + 8.0 && level >= frames[i - 1]->levels_db[index] &&
                          level > frames[i + 1]->levels_db[index];
        if (!peak) continue;
        const std::uint64_t at = frames[i]->elapsed_ms;
        // Within 150 ms of the last counted stroke a new peak is taken as part of it, even if it
        // is louder.
        if (last_hit_ms && (at < *last_hit_ms ? 0 : at - *last_hit_ms) < 150) continue;
        hits.push_back(level);
        last_hit_ms = at;
      }
      out.level_db = percentile(hits, 0.5);
      out.hits = hits.size();
      break;
    }
    case Kind::kContinu:
    case Kind::kLijn: {
      if (active.empty()) break;
      sort_total(active);
      // Leaves out the loudest 2 percent, which the sort has put at the end: 100 active levels
      // keep 98. A single level would round down to 0, so at least one is kept.
      const auto kept = std::clamp<std::size_t>(static_cast<std::size_t>(std::floor(static_cast<double>(active.size()) * 0.98)),
                                                1, active.size());
      out.level_db = detail::energy_mean(std::span<const double>(active.data(), kept));
      break;
    }
  }
  return out;
}

}  // namespace korvala_core::soundcheck_stats

namespace veltra_support::record {

Status Codec<korvala_core::soundcheck_stats::Kind>::read(const Node& node, korvala_core::soundcheck_stats::Kind& out) {
  if (node.kind != Node::Kind::kString) return type_error(node, "a measurement kind");
  const auto kind = korvala_core::soundcheck_stats::kind_named(node.text);
  if (!kind) {
    return fail(at("unknown variant `" + node.text + "`, expected one of `continu`, `lijn`, `slag`, `bekken`",
                   node.position));
  }
  // Written only after the name is recognised, so a failed read leaves the caller's value alone.
  out = *kind;
  return {};
}

nlohmann::ordered_json Codec<korvala_core::soundcheck_stats::Kind>::write(korvala_core::soundcheck_stats::Kind kind) {
  return std::string(korvala_core::soundcheck_stats::name(kind));
}

}  // namespace veltra_support::record
