// Fuzzes the reader of the hand-off endpoint file, which another app writes: no crash, and what
// it accepts writes back to a text that reads as the same endpoint.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <veltra_browser_bridge/onboarding_local.hpp>

namespace onboarding_local = veltra_browser_bridge::onboarding_local;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto endpoint = onboarding_local::parse_endpoint(bytes);
  if (!endpoint) return 0;
  if (endpoint->key.size() != 32) std::abort();
  const std::string text = onboarding_local::endpoint_text(*endpoint);
  auto again = onboarding_local::parse_endpoint(text);
  if (!again || again->port != endpoint->port || again->key != endpoint->key) std::abort();
  if (onboarding_local::endpoint_text(*again) != text) std::abort();
  (void)onboarding_local::validate(nlohmann::json::parse(bytes, nullptr, false));
  return 0;
}
