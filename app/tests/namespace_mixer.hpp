// The app tests that need a mixer run inside a network namespace of their own: there the
// simulated mixer listens at 192.168.50.2:10023, and nothing the app sends leaves the machine.
#pragma once

#include <gtest/gtest.h>

#include <korvala_core/osc/udp_socket.hpp>
#include <veltra_support/testing/network_namespace.hpp>
#include <x32sim/simulator.hpp>

namespace korvala_app_tests {

inline constexpr const char* kMixerHost = "192.168.50.2";

// True inside the test's own namespace. Outside it the test case runs again inside one, its
// outcome is checked here, and the caller returns at once.
inline bool in_mixer_namespace(const char* marker) {
  if (veltra_testing::in_network_namespace(marker)) return true;
  EXPECT_EQ(veltra_testing::rerun_in_network_namespace(marker, kMixerHost), 0)
      << "the run inside the network namespace failed (output above)";
  return false;
}

// The simulated mixer at 192.168.50.2:10023 on `clock`, inside the namespace.
inline auto start_namespace_mixer(std::shared_ptr<veltra_support::Clock> clock = veltra_support::system_clock()) {
  x32sim::Options options;
  options.bind = *korvala_core::osc::Ipv4::parse(kMixerHost);
  options.port = 10023;
  options.clock = std::move(clock);
  return x32sim::Simulator::start(options);
}

}  // namespace korvala_app_tests
