// The mixer's input map as the soundcheck reads it (model, firmware, input routing and, per input
// channel, source, head amplifier, gain, trim, switches and link), with its JSON forms: the
// compact text inside soundcheck bases and run records, and the value in the status. Plain values;
// any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <veltra_support/record.hpp>

namespace korvala_core::soundcheck_map {

struct Channel {
  std::uint8_t source = 0;          // the mixer's source code, 0 to 64
  std::string input;                // routing block ("AN1-8", "A9-16", "CARD1-8") or "digital:<n>"
  std::optional<std::uint8_t> headamp;
  std::optional<double> gain_db;    // present when the head amplifier was read
  double trim_db = 0.0;
  std::optional<bool> phantom;      // present exactly with gain_db
  bool gate_on = false;
  bool dyn_on = false;
  bool scale_verified = false;
  bool linked = false;
  bool link_hadly = false;
  bool operator==(const Channel&) const = default;
};

struct Snapshot {
  std::string model;
  std::string firmware;
  std::string routing;
  std::map<std::uint8_t, Channel> channels;
  bool operator==(const Snapshot&) const = default;
};

constexpr auto record_fields(veltra_support::record::Tag<Channel>) {
  using veltra_support::record::field;
  using veltra_support::record::Absent;
  return std::tuple{field("source", &Channel::source),
                    field("input", &Channel::input),
                    field("headamp", &Channel::headamp, Absent::kDefault),
                    field("gain_db", &Channel::gain_db, Absent::kDefault),
                    field("trim_db", &Channel::trim_db),
                    field("phantom", &Channel::phantom, Absent::kDefault),
                    field("gate_on", &Channel::gate_on),
                    field("dyn_on", &Channel::dyn_on),
                    field("scale_verified", &Channel::scale_verified),
                    field("linked", &Channel::linked),
                    field("link_hadly", &Channel::link_hadly)};
}
constexpr veltra_support::record::RecordOptions record_options(veltra_support::record::Tag<Channel>) {
  return {.exact_array = true, .name = "Channel"};
}

constexpr auto record_fields(veltra_support::record::Tag<Snapshot>) {
  using veltra_support::record::field;
  return std::tuple{field("model", &Snapshot::model), field("firmware", &Snapshot::firmware),
                    field("routing", &Snapshot::routing), field("channels", &Snapshot::channels)};
}
constexpr veltra_support::record::RecordOptions record_options(veltra_support::record::Tag<Snapshot>) {
  return {.exact_array = true, .name = "Snapshot"};
}

}  // namespace korvala_core::soundcheck_map
