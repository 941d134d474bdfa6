// Fuzzes the reader of the member-profile cache file, whose documents come from the online
// service: no crash, and what it accepts writes back to a text that reads as the same documents.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <korvala_app_lib/member_profile.hpp>

namespace member_profile = korvala_app_lib::member_profile;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto documents = member_profile::parse_cache(bytes);
  if (!documents) return 0;
  for (const auto& [key, document] : documents->items()) {
    (void)member_profile::valid_envelope(document, "", std::nullopt);
    (void)member_profile::valid_envelope(document, "Velko", "veltra");
  }
  const auto text = member_profile::cache_text(*documents);
  if (!text) return 0;  // a document over the size bound once written compact
  const auto again = member_profile::parse_cache(*text);
  if (!again || *again != *documents) std::abort();
  if (member_profile::cache_text(*again) != text) std::abort();
  return 0;
}
