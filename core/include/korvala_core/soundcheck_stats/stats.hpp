// Level statistics of both soundchecks: the measurement kinds, the guided soundcheck's meter
// frame, percentiles, the noise floor of a silence measurement, the level metric per kind with
// hit detection, and the analysis of one channel of a measured step. Pure functions; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <veltra_support/clock.hpp>
#include <veltra_support/record.hpp>
#include <veltra_support/result.hpp>

namespace korvala_core::soundcheck_stats {

// How the level of a source is judged; the order is part of the format.
enum class Kind { kContinu, kLijn, kSlag, kBekken };

inline constexpr std::array<Kind, 4> kKinds = {Kind::kContinu, Kind::kLijn, Kind::kSlag, Kind::kBekken};
// "continu", "lijn", "slag", "bekken".
std::string_view name(Kind kind);
// Exactly one of the four names (case-sensitive).
std::optional<Kind> kind_named(std::string_view text);

inline constexpr std::size_t kChannels = 16;  // stage inputs 17 to 32
inline constexpr double kFloorDb = -120.0;

// One frame of the guided soundcheck's meter stream; element i is input channel 17 + i.
struct Frame {
  std::array<double, kChannels> levels_db{};
  std::uint64_t elapsed_ms = 0;  // since the meter worker started
  veltra_support::Clock::SteadyPoint received_at{};
};

struct Measurement {
  double level_db = kFloorDb;
  double peak_db = kFloorDb;
  double p50_db = kFloorDb;
  double p90_db = kFloorDb;
  double noise_db = kFloorDb;
  double active_ratio = 0.0;
  std::uint64_t hits = 0;
  std::vector<double> bleed;  // one per meter channel 17 to 32
  std::string quality;        // "goed" or "onzeker"
  std::string message;
  bool operator==(const Measurement&) const = default;
};

struct SignalDiagnostics {
  std::uint8_t channel = 0;
  Kind kind = Kind::kContinu;
  double level_db = kFloorDb;
  double peak_db = kFloorDb;
  double noise_db = kFloorDb;
  double threshold_db = kFloorDb;
  std::uint64_t active_ms = 0;
  std::uint64_t observed_ms = 0;
  std::uint64_t window_ms = 0;
  std::uint64_t frames = 0;
  std::uint64_t active_frames = 0;
  std::uint64_t required_frames = 0;
  std::uint64_t hits = 0;
  std::uint64_t required_hits = 0;
  std::uint64_t missing_ms = 0;
  bool operator==(const SignalDiagnostics&) const = default;
};

struct AnalysisError {
  enum class Cause { kInvalidChannel, kIncomplete, kInsufficient };
  Cause cause = Cause::kInvalidChannel;
  std::optional<SignalDiagnostics> diagnostics;
  // The Dutch sentence shown for the failed measurement.
  std::string message() const;
};

// -120 for an empty list; else linear interpolation between the ranks around (n - 1) × fraction
// of the values sorted by the total order of floats, the fraction limited to 0..1.
double percentile(std::span<const double> values, double fraction);

// The 16 noise floors (medians of the frames from 1000 to 5000 ms), or
// "Stiltemeting onvolledig; meet opnieuw" with fewer than 60 such frames.
veltra_support::Result<std::array<double, kChannels>> noise(std::span<const Frame> frames);

struct Metric {
  double level_db = kFloorDb;
  std::uint64_t count = 0;  // levels strictly above the floor
  std::uint64_t hits = 0;   // "slag" only
};
// The level of one meter channel (index 0 to 15) under `kind`, over `frames`.
Metric metric(std::span<const Frame* const> frames, std::size_t index, Kind kind, double floor_db);

// The measurement of `channel` (17 to 32) from every frame the meter delivered for a measured
// step, judged over the window from 1500 to 9500 ms against that channel's noise floor.
veltra_support::Result<Measurement, AnalysisError> analyse(std::span<const Frame> frames, std::uint8_t channel,
                                                           Kind kind, const std::array<double, kChannels>& noise);

}  // namespace korvala_core::soundcheck_stats

namespace veltra_support::record {

template <>
struct Codec<korvala_core::soundcheck_stats::Kind> {
  static Status read(const Node& node, korvala_core::soundcheck_stats::Kind& out);
  static nlohmann::ordered_json write(korvala_core::soundcheck_stats::Kind kind);
};

}  // namespace veltra_support::record

namespace korvala_core::soundcheck_stats {

constexpr auto record_fields(veltra_support::record::Tag<Measurement>) {
  using veltra_support::record::field;
  return std::tuple{field("level_db", &Measurement::level_db),   field("peak_db", &Measurement::peak_db),
                    field("p50_db", &Measurement::p50_db),       field("p90_db", &Measurement::p90_db),
                    field("noise_db", &Measurement::noise_db),   field("active_ratio", &Measurement::active_ratio),
                    field("hits", &Measurement::hits),           field("bleed", &Measurement::bleed),
                    field("quality", &Measurement::quality),     field("message", &Measurement::message)};
}
constexpr veltra_support::record::RecordOptions record_options(veltra_support::record::Tag<Measurement>) {
  return {.exact_array = true, .name = "Measurement"};
}

constexpr auto record_fields(veltra_support::record::Tag<SignalDiagnostics>) {
  using veltra_support::record::field;
  using D = SignalDiagnostics;
  return std::tuple{field("channel", &D::channel),         field("kind", &D::kind),
                    field("level_db", &D::level_db),       field("peak_db", &D::peak_db),
                    field("noise_db", &D::noise_db),       field("threshold_db", &D::threshold_db),
                    field("active_ms", &D::active_ms),     field("observed_ms", &D::observed_ms),
                    field("window_ms", &D::window_ms),     field("frames", &D::frames),
                    field("active_frames", &D::active_frames), field("required_frames", &D::required_frames),
                    field("hits", &D::hits),               field("required_hits", &D::required_hits),
                    field("missing_ms", &D::missing_ms)};
}
constexpr veltra_support::record::RecordOptions record_options(veltra_support::record::Tag<SignalDiagnostics>) {
  return {.exact_array = true, .name = "SignalDiagnostics"};
}

}  // namespace korvala_core::soundcheck_stats
