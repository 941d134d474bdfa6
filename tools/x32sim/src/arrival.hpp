// Receiving with the kernel's arrival time, so the log shows when a datagram reached the
// socket rather than when the simulator's thread got round to it.
#pragma once

#include <korvala_core/osc/udp_socket.hpp>
#include <veltra_support/clock.hpp>

#include <optional>
#include <span>

namespace x32sim {

struct Arrival {
  korvala_core::osc::Received received;
  veltra_support::Clock::SteadyPoint at;
};

// Asks the kernel to stamp every datagram of `fd` on arrival.
void enable_arrival_stamps(int fd);

// One waiting datagram with its arrival time on `clock`'s steady scale; nothing when none waits.
std::optional<Arrival> receive_stamped(int fd, std::span<std::uint8_t> buffer, const veltra_support::Clock& clock);

}  // namespace x32sim
