// Fuzzes the reader of the band identity file, which sibling apps and the disk control: no crash,
// and what it accepts writes back to a text that reads as the same profile.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <veltra_network/suite.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto profile = veltra_network::suite::parse(bytes);
  if (!profile) return 0;
  (void)profile->validate();
  auto text = veltra_network::suite::to_text(*profile);
  if (!text) std::abort();  // a read text is UTF-8, so it writes
  auto again = veltra_network::suite::parse(*text);
  if (!again || !(*again == *profile)) std::abort();
  auto twice = veltra_network::suite::to_text(*again);
  if (!twice || *twice != *text) std::abort();
  return 0;
}
