// Fuzzes what other apps and the update service control: a received diagnostic report (its
// check and rebuild), any text through the redaction, and a feed through the release choice.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include <veltra_network/diagnostics.hpp>
#include <veltra_network/updates.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)veltra_network::diagnostics::text(bytes);
  const auto value = nlohmann::json::parse(bytes, nullptr, false);
  if (value.is_discarded()) return 0;
  (void)veltra_network::diagnostics::validate(value);
  (void)veltra_network::diagnostics::app(value);
  for (const char* platform : {"mac", "android", "windows"}) {
    (void)veltra_network::updates::select(value, "korvala", platform, "0.8.50");
    (void)veltra_network::updates::select(value, "stavlo", platform, "1.0.0");
  }
  return 0;
}
