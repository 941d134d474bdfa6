/*
 * Decides whether a band lock's data is well formed, both for a lock made here and for one that
 * arrives from elsewhere, and supplies the wall-clock milliseconds for its start time.
 */
#include <korvala_core/global/lock.hpp>

#include <cmath>

#include <veltra_support/address_text.hpp>

namespace korvala_core::global {

veltra_support::Status Lock::validate(const Lock& lock) {
  const auto invalid = [] { return veltra_support::fail("Gezamenlijke herstelgegevens ongeldig"); };
  if (!veltra_support::is_uuid_text(lock.id) || !veltra_support::is_uuid_text(lock.coordinator)) return invalid();
  if (lock.phase != "preparing" && lock.phase != "securing" && lock.phase != "writing" && lock.phase != "active" &&
      lock.phase != "recovery") {
    return invalid();
  }
  // NaN fails both range comparisons and would slip through without the finite check.
  if (!std::isfinite(lock.attenuation) || lock.attenuation < -40.0 || lock.attenuation > -12.0) return invalid();
  if (lock.live) {
    // Only a live lock needs a mixer address, which must be private or loopback IPv4.
    if (!lock.host) return invalid();
    const auto address = veltra_support::parse_ipv4(*lock.host);
    if (!address || !veltra_support::is_private_or_loopback_ipv4(*address)) return invalid();
  }
  return {};
}

std::uint64_t now_ms(const veltra_support::Clock& clock) {
  const auto since = clock.system_now().time_since_epoch();
  // A clock set before 1970 would otherwise wrap to a huge unsigned number.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace korvala_core::global
