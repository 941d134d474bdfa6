// What the relay's source files share.
#pragma once

#include <algorithm>
#include <cstdint>

#include <veltra_support/clock.hpp>

namespace veltra_ruvo::web {

inline constexpr const char* kBusyLock = "Ruvo tijdelijk bezet";
// Requests of any kind in flight on one app, the maintenance cleanup counting as one.
inline constexpr unsigned kMaxInFlight = 3;

// Whole seconds since the Unix epoch, never negative.
inline std::uint64_t unix_seconds(const veltra_support::Clock& clock) {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, clock.unix_seconds()));
}

}  // namespace veltra_ruvo::web
