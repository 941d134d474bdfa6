// Feeds arbitrary text to the readers of local access tickets and their claims; no crash, and
// accepted records read back the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <veltra_browser_bridge/local_access.hpp>

#include "round_trip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace local_access = veltra_browser_bridge::local_access;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  veltra_browser_bridge::fuzzing::round_trip<local_access::LocalAccess>(text);
  veltra_browser_bridge::fuzzing::round_trip<local_access::LocalClaims>(text);
  const auto ticket = veltra_support::record::read_text<local_access::LocalAccess>(text);
  if (ticket.ok()) {
    // A ticket that reads always has a header value.
    if (!ticket->profile_grant_header().ok()) __builtin_trap();
  }
  return 0;
}
