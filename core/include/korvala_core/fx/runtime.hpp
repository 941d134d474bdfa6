// The Controller's cache of the FX sends of the personal mixes (FX1 = FX returns 1/2, FX2 =
// FX returns 3/4, USB samples = aux inputs 7/8) and of the names the band gave the FX returns.
// In memory only; used under the Controller lock.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include <korvala_core/mix.hpp>
#include <korvala_core/osc/udp_socket.hpp>
#include <veltra_support/clock.hpp>

namespace korvala_core::fx {

using Instant = veltra_support::Clock::SteadyPoint;

// One member's sends of the three slots, left before right.
using Sends = std::array<Send, 6>;

// Every send at -90 dB and on, left sends panned -100, right sends +100.
Sends default_sends();

// The larger of a slot's two levels (when one is not a number, the other).
double louder(double left, double right);

// The two mixer sources (FX return or aux input number) of slot 0, 1 or 2.
struct SlotSources {
  unsigned left;
  unsigned right;
  bool usb;  // aux inputs rather than FX returns
};
SlotSources slot_sources(std::size_t slot);

// The text shown for FX slot `index` (0 or 1) from its left and right return names.
std::string display_name(std::size_t index, const std::optional<std::string>& left,
                         const std::optional<std::string>& right);

// A return name as the mixer gave it: one text of at most 48 characters without control
// characters, trimmed; none otherwise.
std::optional<std::string> return_name(const std::vector<korvala_core::osc::Arg>& reply);

struct Runtime {
  std::array<std::optional<std::string>, 4> names;  // FX returns 1 to 4
  std::optional<Instant> names_read_at;
  std::optional<korvala_core::osc::Endpoint> names_mixer;
  bool names_current = false;
  std::map<std::string, Sends> sends;
  std::map<std::string, Instant> read_at;
  std::map<std::string, std::string> errors;      // failed FX return reads
  std::map<std::string, std::string> usb_errors;  // failed aux input reads

  void clear_names();
  // The FX panel of `member` from the cache; `live` when a mixer is connected (or simulated).
  nlohmann::json panel(const std::string& member, bool live) const;
};

}  // namespace korvala_core::fx
