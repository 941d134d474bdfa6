/*
 * Sets up the state of one band link, with a listening socket only when the configuration is that
 * of a host.
 */
#include <korvala_core/peer/runtime.hpp>

#include <atomic>

#include <korvala_core/peer/wire.hpp>

namespace korvala_core::peer {

namespace {
// Gives each constructed runtime its own number, so a contact planned under an earlier one can be
// recognised.
std::atomic<std::uint64_t> next_generation{1};
}  // namespace

// The last attempt is set ten seconds back, so the first contact need not wait.
Runtime::Runtime(const veltra_support::Clock& clock)
    : last_attempt(clock.steady_now() - std::chrono::seconds(10)), generation(next_generation.fetch_add(1)) {}

veltra_support::Result<Runtime> Runtime::configured(const std::optional<Config>& config,
                                                    const veltra_support::Clock& clock) {
  Runtime runtime(clock);
  if (!config || !config->is_host()) return runtime;
  VELTRA_ASSIGN(veltra_support::UniqueFd fd,
                listen_any(std::get<Host>(config->mode).port, "Bandpoort is al in gebruik"));
  runtime.listener = std::move(fd);
  return runtime;
}

}  // namespace korvala_core::peer
