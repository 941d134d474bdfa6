// The band tick's steps for the band-wide listening lock on the leading app and for an
// offered recovery share. The planning and the lock step run with the Controller lock held;
// serving a share connection runs without it.
#pragma once

#include <optional>
#include <string>

#include <korvala_core/controller.hpp>
#include <korvala_core/peer/wire.hpp>

namespace korvala_core::peer_controller {

// One waiting connection of the recovery share and what serving it needs.
struct ShareServing {
  peer::Stream stream;
  std::string code;
  std::string coordinator;
  bool include_last = false;
};

// Withdraws a share older than 600 s, else takes at most one waiting IPv4 connection.
std::optional<ShareServing> plan_share(Controller& c);
// Serves the connection with the Controller taken again for the request itself.
void serve_share(veltra_support::Guarded<Controller>& guarded, ShareServing& serving);

// Moves a preparing or securing lock on by one step (time-out, connection check, quorum,
// recovery point, writing); every failure lands in the band link's last error.
void lock_step(Controller& c);

}  // namespace korvala_core::peer_controller
