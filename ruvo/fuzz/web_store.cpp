// Feeds arbitrary text to the reader of the web relay's store "ruvo-web.json": no crash, and an
// accepted store writes a text that reads back to the same store.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <veltra_ruvo/web/store.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace web = veltra_ruvo::web;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto store = web::parse_store(text);
  if (!store.ok()) return 0;
  const auto written = veltra_support::record::write_text(*store);
  if (!written.ok()) __builtin_trap();  // every accepted store can be saved
  // Written text may grow past the file limit (escapes, filled-in members); only the content
  // must survive the round trip.
  const auto again = veltra_support::record::read_text<web::Store>(*written);
  if (!again.ok() || !(*again == *store)) __builtin_trap();
  return 0;
}
