// Turning start mixes into mixer commands, and the mixer access that a journal's preparation
// reads through (`Transport`). `Journal::prepare`, `Journal::load` and `Journal::recoverable`
// are declared with the records. Runs on the caller's thread under the Controller lock.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <korvala_core/startmix/records.hpp>
#include <veltra_support/result.hpp>

namespace korvala_core::startmix {

// A journal file larger than this is never parsed.
inline constexpr std::size_t kMaxJournalBytes = 2097152;
inline constexpr std::size_t kMaxJournalEntries = 600;

class Transport {
 public:
  virtual ~Transport() = default;
  // The current normalised value (0 to 1) of an address.
  virtual veltra_support::Result<double> read(std::string_view address) = 0;
  // The fingerprint text of the mixer.
  virtual veltra_support::Result<std::string> fence() = 0;
};

// "/config/buslink/A-B" of the pair that holds `bus`.
std::string bus_link(int bus);

// The mixer writes of 1 to 5 plans (and, with `room`, the faders of channels 1 to 16).
veltra_support::Result<std::vector<Command>> commands(const std::vector<Plan>& plans, const Topology& topology,
                                                      bool room);

}  // namespace korvala_core::startmix
