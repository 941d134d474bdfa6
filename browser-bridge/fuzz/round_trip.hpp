// The check every record fuzz target of the bridge runs: text that reads as a record must
// write and read back to the same record.
#pragma once

#include <string_view>

#include <veltra_support/record.hpp>

namespace veltra_browser_bridge::fuzzing {

template <class T>
void round_trip(std::string_view text) {
  auto record = veltra_support::record::read_text<T>(text);
  if (!record.ok()) return;
  auto written = veltra_support::record::write_text(*record);
  if (!written.ok()) __builtin_trap();
  auto again = veltra_support::record::read_text<T>(*written);
  if (!again.ok() || !(*again == *record)) __builtin_trap();
}

}  // namespace veltra_browser_bridge::fuzzing
