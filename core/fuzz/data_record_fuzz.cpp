// Feeds arbitrary text to the strict record reader as a band-data record; any crash is a bug,
// and whatever reads must write and read back to the same record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <korvala_core/data.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto plain = veltra_support::record::read_text<nlohmann::ordered_json>(text);
  auto record = veltra_support::record::read_text<korvala_core::Data>(text);
  if (record.ok()) {
    auto written = veltra_support::record::write_text(*record, veltra_support::record::Layout::kIndented);
    if (!written.ok()) __builtin_trap();
    auto again = veltra_support::record::read_text<korvala_core::Data>(*written);
    if (!again.ok() || !(*again == *record)) __builtin_trap();
  }
  (void)plain;
  return 0;
}
