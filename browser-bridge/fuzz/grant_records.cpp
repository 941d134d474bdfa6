// Feeds arbitrary text to the readers of browser grants and their claims; no crash, and
// accepted records read back the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <veltra_browser_bridge/grants.hpp>

#include "round_trip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace grants = veltra_browser_bridge::grants;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  veltra_browser_bridge::fuzzing::round_trip<grants::Grant>(text);
  veltra_browser_bridge::fuzzing::round_trip<grants::Claims>(text);
  const auto claims = grants::read_claims(text);
  if (claims.ok() && !(*grants::read_claims(*veltra_support::record::write_text(*claims)) == *claims)) __builtin_trap();
  return 0;
}
