// Feeds arbitrary text to the readers of the bridge identity, its certificate bundle and the
// certificate rights, and to the PEM reader; no crash, and accepted records read back the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <veltra_browser_bridge/identity.hpp>

#include "round_trip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace identity = veltra_browser_bridge::identity;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  veltra_browser_bridge::fuzzing::round_trip<identity::Identity>(text);
  veltra_browser_bridge::fuzzing::round_trip<identity::Bundle>(text);
  veltra_browser_bridge::fuzzing::round_trip<identity::CertificateScope>(text);
  const auto scope = identity::read_scope(text);
  if (scope.ok() && !(*identity::read_scope(*veltra_support::record::write_text(*scope)) == *scope)) __builtin_trap();
  (void)identity::der(text);
  (void)identity::actual_expiry(text);
  return 0;
}
