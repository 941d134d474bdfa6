// The in-memory log history of the desktop apps: at most 30 redacted lines per app.
#include <deque>
#include <map>

#include <veltra_network/companion.hpp>
#include <veltra_network/diagnostics.hpp>
#include <veltra_support/guarded.hpp>

namespace veltra_network::diagnostics {
namespace {

using History = std::map<std::string, std::deque<std::string>, std::less<>>;

// Built on first use, so the map exists even when another file's static initialiser logs a line.
veltra_support::Guarded<History>& history() {
  static veltra_support::Guarded<History> logs;
  return logs;
}

}  // namespace

// Known app ids alone open a queue, which bounds the number of queues just as kMaxLogLines bounds
// their length.
void remember(std::string_view key, std::string_view line) {
  if (!companion::app_from_id(key)) return;
  auto held = history().lock();
  if (!held) return;
  std::string kept = text(line);
  auto& queue = (**held)[std::string(key)];
  // The comparison is with the newest line and after redaction: a, a, b, a is kept as a, b, a, and
  // two lines that differ only in a redacted part count as one.
  if (kept.empty() || (!queue.empty() && queue.back() == kept)) return;
  queue.push_back(std::move(kept));
  while (queue.size() > kMaxLogLines) queue.pop_front();
}

// Copies the lines out, so the caller can work on them after the lock is released.
std::vector<std::string> logs(std::string_view key) {
  auto held = history().lock();
  if (!held) return {};
  const auto found = (*held)->find(key);
  if (found == (*held)->end()) return {};
  return std::vector<std::string>(found->second.begin(), found->second.end());
}

}  // namespace veltra_network::diagnostics
