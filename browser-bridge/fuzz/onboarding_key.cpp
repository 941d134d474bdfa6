// Fuzzes the reader of the onboarding device key file: no crash, and what it accepts writes back
// to a text that reads as the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <veltra_browser_bridge/onboarding/client.hpp>

namespace onboarding = veltra_browser_bridge::onboarding;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto identity = onboarding::parse_identity(bytes);
  if (!identity) return 0;
  const std::string text = onboarding::identity_text(*identity);
  auto again = onboarding::parse_identity(text);
  if (!again || again->id != identity->id || again->key != identity->key) std::abort();
  if (onboarding::identity_text(*again) != text) std::abort();
  return 0;
}
