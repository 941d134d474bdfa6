// A valid listen-along session of the band's wiring, for tests that need a manager holding one.
#pragma once

#include <string>

#include <korvala_core/iem/records.hpp>

namespace korvala_core::iem::testing {

inline Session session_of(const std::string& listener, const std::string& target, const std::string& phase,
                          const std::string& endpoint = "192.168.50.2:10023") {
  Session session;
  session.id = "6f1c2a4e-8b1d-4c3e-9f0a-1b2c3d4e5f60";
  session.listener = listener;
  session.target = target;
  session.endpoint = endpoint;
  session.identity = {"X32RACK-0A-1B-2C", "X32RACK", "4.06"};
  session.output = fixed_outputs(listener).value().front();
  const auto own = own_routes(bus(listener).value());
  session.before = {own[0], own[1]};
  session.phase = phase;
  return session;
}

}  // namespace korvala_core::iem::testing
