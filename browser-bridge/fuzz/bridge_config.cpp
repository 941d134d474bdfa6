// Feeds arbitrary text to the readers of the bridge configuration and of revocation records;
// no crash, and accepted records write and read back the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <veltra_browser_bridge/server/config.hpp>

#include "round_trip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace server = veltra_browser_bridge::server;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  veltra_browser_bridge::fuzzing::round_trip<server::Revocation>(text);
  veltra_browser_bridge::fuzzing::round_trip<server::Issued>(text);
  const auto config = server::read_config(text);
  if (config.ok()) {
    const auto written = server::write_config(*config);
    if (!written.ok()) __builtin_trap();
    const auto again = server::read_config(*written);
    if (!again.ok() || !(*again == *config)) __builtin_trap();
  }
  return 0;
}
