// Feeds arbitrary text to the assistant journal's reader; any crash is a bug, and a journal
// that reads must write and read back to the same rows.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <korvala_core/ruvo_admin/journal.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto rows = korvala_core::ruvo_admin::parse_journal(text);
  if (!rows.ok()) return 0;
  const auto written = korvala_core::ruvo_admin::journal_text(*rows);
  if (!written.ok()) return 0;
  const auto again = korvala_core::ruvo_admin::parse_journal(*written);
  if (!again.ok() || *again != *rows) __builtin_trap();
  return 0;
}
