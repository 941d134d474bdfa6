/*
 * Copies the addresses, or the entries with one exact address, out of a message log, keeping order
 * and duplicates; no match gives an empty list.
 */
#include <x32sim/message_log.hpp>

namespace x32sim {

std::vector<std::string> addresses(const std::vector<LogEntry>& log) {
  std::vector<std::string> out;
  out.reserve(log.size());
  for (const auto& entry : log) out.push_back(entry.address);
  return out;
}

std::vector<LogEntry> entries_for(const std::vector<LogEntry>& log, const std::string& address) {
  std::vector<LogEntry> out;
  for (const auto& entry : log) {
    if (entry.address == address) out.push_back(entry);
  }
  return out;
}

}  // namespace x32sim
