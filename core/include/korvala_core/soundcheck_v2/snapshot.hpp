// The mixer's input state of one advice round (the guided soundcheck's input map, the aux
// inputs the steps measure and the routing switch), its JSON form in the round file, the
// comparison that notices outside changes, and the pure pieces of reading it: which inputs the
// map reader is asked for, the exchanges after it in their order, and what their replies mean.
// Plain values and pure functions; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <korvala_core/soundcheck_map/snapshot.hpp>
#include <korvala_core/soundcheck_v2/config.hpp>
#include <veltra_support/record.hpp>
#include <veltra_support/result.hpp>

namespace korvala_core::soundcheck_v2 {

struct Aux {
  double trim_db = 0.0;  // 36·v − 18 of the mixer's value v
  std::string config;    // the "config" node line, whole
  bool scale_verified = false;
  bool operator==(const Aux&) const = default;
};

struct Snapshot {
  soundcheck_map::Snapshot main;
  std::map<std::uint8_t, Aux> aux;  // by step channel 33-40
  bool play = false;                // the routing switch stands on PLAY
  bool operator==(const Snapshot&) const = default;
};

// True when `a` and `b` agree on everything the steps' channels depend on.
bool selected_equal(const Snapshot& a, const Snapshot& b, const std::vector<Step>& steps);

// ---- Reading, as data ---------------------------------------------------------------------

inline constexpr std::string_view kRoutingSwitch = "/config/routing/routswitch";

// The input channels the map reader is asked for: per step channel n <= 32, n and then n - 16.
std::vector<std::uint8_t> selected_inputs(const std::vector<Step>& steps);

// One mixer query after the input map: a single value ("scalar") or a node line ("node").
struct Exchange {
  enum class Kind { kScalar, kNode };
  Kind kind = Kind::kScalar;
  std::string address;
  std::uint8_t aux_channel = 0;  // the step channel 33-40 it belongs to; 0 for the routing switch
  bool operator==(const Exchange&) const = default;
};

// The queries after the input map, in order: the routing switch, then per aux channel of the
// steps (in step order, repeats included) its trim, its "preamp" node and its "config" node.
std::vector<Exchange> exchanges_after_map(const std::vector<Step>& steps);

// "/auxin/01" for channel 33 … "/auxin/08" for 40.
std::string aux_base(std::uint8_t channel);

// PLAY exactly when the routing switch reads 1.
bool play_from(double routing_switch);

// The aux record from its three replies: the trim value v (0 to 1), the "preamp" and "config" lines.
Aux aux_from_replies(double trim_value, std::string_view preamp_line, std::string config_line);

// The virtual trim test refuses a channel whose headamp is fed from AES50 port A:
// "Virtuele test: gebruik kaartingangen, niet een FOH-/AES50-bron".
veltra_support::Status virtual_trim_sources(const soundcheck_map::Snapshot& main);

constexpr auto record_fields(veltra_support::record::Tag<Aux>) {
  using veltra_support::record::field;
  return std::tuple{field("trim_db", &Aux::trim_db), field("config", &Aux::config),
                    field("scale_verified", &Aux::scale_verified)};
}
constexpr veltra_support::record::RecordOptions record_options(veltra_support::record::Tag<Aux>) {
  return {.exact_array = true, .name = "Aux"};
}

constexpr auto record_fields(veltra_support::record::Tag<Snapshot>) {
  using veltra_support::record::field;
  return std::tuple{field("main", &Snapshot::main), field("aux", &Snapshot::aux), field("play", &Snapshot::play)};
}
constexpr veltra_support::record::RecordOptions record_options(veltra_support::record::Tag<Snapshot>) {
  return {.exact_array = true, .name = "Snapshot"};
}

}  // namespace korvala_core::soundcheck_v2
