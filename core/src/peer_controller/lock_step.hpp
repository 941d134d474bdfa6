// The band tick's steps for the band-wide listening lock on the leading app and for an
// offered recovery share. The planning and the lock step run with the app core's lock held;
// serving a share connection runs without it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <korvala_core/peer/wire.hpp>
#include <korvala_core/peer_controller/tick.hpp>

namespace korvala_core::peer_controller {

// The recovery share's new connections, its reception and what serving them needs.
struct ShareServing {
  std::vector<peer::Accepted> accepted;
  peer::Reception reception;
  std::string code;
  std::string coordinator;
  bool include_last = false;
};

// Withdraws a share older than 600 s, else takes the waiting IPv4 connections.
std::optional<ShareServing> plan_share(const Parts& p);
// Serves at most one request with the core's lock taken again for the request itself, then hands
// the reception back to the share while it is still offered.
void serve_share(Core& core, ShareServing& serving);

// Moves a preparing or securing lock on by one step (time-out, connection check, quorum,
// recovery point, writing); every failure lands in the band link's last error.
void lock_step(const Parts& p, Host& host);

}  // namespace korvala_core::peer_controller
