// Feeds arbitrary text to the reader of the local session store "local-web.json": no crash,
// and an accepted store writes a text that reads back to the same store and writes again byte
// for byte.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <veltra_browser_bridge/server/local.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace local = veltra_browser_bridge::server::local;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto store = local::read_store(text);
  if (!store.ok()) return 0;
  // A store whose text grows when written (escaped characters) may pass the size limit; it is
  // then refused on writing, never cut.
  const auto written = local::write_store(*store);
  if (!written.ok()) return 0;
  const auto again = local::read_store(*written);
  if (!again.ok() || !(*again == *store)) __builtin_trap();
  const auto rewritten = local::write_store(*again);
  if (!rewritten.ok() || *rewritten != *written) __builtin_trap();
  return 0;
}
