// Every datagram the simulated mixer received, decoded, with the time it arrived, so tests can
// assert exact query order and pacing. Filled on the simulator's thread; read through
// Simulator::log(), which copies under the state lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <korvala_core/osc/message.hpp>
#include <korvala_core/osc/udp_socket.hpp>
#include <veltra_support/clock.hpp>

namespace x32sim {

struct LogEntry {
  veltra_support::Clock::SteadyPoint at;
  korvala_core::osc::Endpoint from;
  std::string address;                         // empty when the datagram did not decode
  std::vector<korvala_core::osc::Arg> args;
  std::string decode_error;                    // the decoder's text for an undecodable datagram
};

// The addresses of the entries, in order (a query for "/node" is listed as "/node").
std::vector<std::string> addresses(const std::vector<LogEntry>& log);

// The entries whose address is `address`, in order.
std::vector<LogEntry> entries_for(const std::vector<LogEntry>& log, const std::string& address);

}  // namespace x32sim
