// The band-wide listening lock stored in the band data ("band_lock"): while one is stored,
// ordinary mix changes are fenced. Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <veltra_support/clock.hpp>
#include <veltra_support/record.hpp>
#include <veltra_support/result.hpp>

namespace korvala_core::global {

struct Lock {
  std::string id;           // a UUID
  std::string coordinator;  // device id of the leading app that made it
  std::string phase;        // "preparing", "securing", "writing", "active" or "recovery"
  bool live = false;
  std::optional<std::string> host;  // mixer address of a live lock
  std::uint64_t started_ms = 0;     // ms since the Unix epoch
  double attenuation = 0.0;         // dB, -40 to -12
  bool operator==(const Lock&) const = default;

  // "Gezamenlijke herstelgegevens ongeldig" for every broken rule.
  static veltra_support::Status validate(const Lock& lock);
};

// Milliseconds since the Unix epoch on `clock`'s wall clock; 0 before the epoch.
std::uint64_t now_ms(const veltra_support::Clock& clock);

// The lock's time-out: a lock still preparing or securing this long after `started_ms` ends.
inline constexpr std::uint64_t kUnwrittenLimitMs = 20000;

constexpr auto record_fields(veltra_support::record::Tag<Lock>) {
  using veltra_support::record::Absent;
  using veltra_support::record::field;
  return std::tuple{field("id", &Lock::id),
                    field("coordinator", &Lock::coordinator),
                    field("phase", &Lock::phase),
                    field("live", &Lock::live),
                    field("host", &Lock::host, Absent::kDefault),
                    field("started_ms", &Lock::started_ms),
                    field("attenuation", &Lock::attenuation)};
}

}  // namespace korvala_core::global
