// The live state of the band link: one per Controller, replaced whole (never patched) when the
// band link is configured, at start, pause and wake-up. Used only under the Controller lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include <korvala_core/peer/config.hpp>
#include <korvala_core/peer/reception.hpp>
#include <veltra_support/clock.hpp>
#include <veltra_support/files.hpp>
#include <veltra_support/result.hpp>

namespace korvala_core::peer {

// What one member app reported in its latest request to this leading app.
struct Presence {
  std::string device;
  veltra_support::Clock::SteadyPoint seen{};
  std::optional<std::string> lock_ack;
  bool live = false;
  std::optional<std::string> mixer;
  std::optional<std::string> recovery_ack;
  bool soundcheck_protocol = false;
  std::optional<std::pair<std::string, std::uint64_t>> soundcheck_seen;
  bool recovery_protocol = false;
};

struct Leader {
  std::uint32_t ip = 0;  // host byte order
  std::uint16_t port = 0;
  std::string coordinator;
};

class Runtime {
 public:
  // The idle runtime: no listener, its last attempt ten seconds before `clock`'s now, so that
  // the first band tick acts at once.
  explicit Runtime(const veltra_support::Clock& clock);

  // A fresh runtime for `config`; for a leading app with its band port bound (non-blocking)
  // on every IPv4 interface: "Bandpoort is al in gebruik" when the bind fails.
  static veltra_support::Result<Runtime> configured(const std::optional<Config>& config,
                                                    const veltra_support::Clock& clock);

  bool listening() const { return listener.valid(); }

  std::optional<std::string> last_error;
  std::optional<std::string> profiles_digest;
  std::optional<Leader> leader;
  veltra_support::Clock::SteadyPoint last_attempt;
  std::optional<veltra_support::Clock::SteadyPoint> last_exchange;
  std::map<std::string, Presence> presence;
  std::uint64_t rotation = 0;
  veltra_support::UniqueFd listener;
  // The leading app's accepted connections still waiting for (or holding) their request.
  Reception reception;
  bool exchanged = false;
  // Tells this runtime from every other one of the process (a replaced runtime gets a new one).
  std::uint64_t generation = 0;
};

}  // namespace korvala_core::peer
