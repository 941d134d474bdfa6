// An offered recovery share of this app: the listener on which a replacement leading app
// fetches the hand-over packet, open at most 600 s. Held by the Controller (never stored) and
// used only under its lock; a pause drops it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <korvala_core/peer/reception.hpp>
#include <veltra_support/clock.hpp>
#include <veltra_support/files.hpp>

namespace korvala_core::takeover {

inline constexpr std::uint16_t kSharePort = 17766;
inline constexpr std::chrono::seconds kShareLifetime{600};

struct Share {
  std::string code;  // 32 lower-case hexadecimal digits; shown, never stored
  veltra_support::Clock::SteadyPoint started{};
  veltra_support::UniqueFd listener;  // non-blocking, on every IPv4 interface
  std::uint16_t port = 0;
  bool include_last = false;
  peer::Reception reception;  // its connections still waiting for (or holding) their request
};

}  // namespace korvala_core::takeover
