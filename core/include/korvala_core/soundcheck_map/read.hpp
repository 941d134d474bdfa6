// Reading the mixer's input map over OSC into a Snapshot: identity, routing switch, the active
// routing node, and per input channel its source, head amplifier, gain, trim, phantom power,
// gate and dynamics switches and stereo link. Only queries are sent, nothing is written. The
// reader runs on the worker thread that owns the mixer client; the helpers are pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <korvala_core/soundcheck_map/snapshot.hpp>
#include <veltra_support/result.hpp>

namespace korvala_core::osc {
class X32;
}

namespace korvala_core::soundcheck_map {

// What one read covers and allows.
struct ReadScope {
  // The channels the coming measurement uses (decides which AES50 head amplifiers matter).
  std::vector<std::uint8_t> measured_channels;
  // AES50 sources are a stagebox whose preamps may be read.
  bool stagebox_preamps = false;
  // Channels 1 to 32 instead of 17 to 32.
  bool all_channels = false;
  // The routing switch may stand on PLAY (the virtual trim test).
  bool virtual_trim = false;
};

// The complete input map, or the Dutch text of the first failing step (a mixer-client error as
// its message alone). Blocks for the whole read: 4 + 7..10 per channel + 2 requests.
veltra_support::Result<Snapshot> read_inner(osc::X32& mixer, const ReadScope& scope);

// Where a source comes from: the routing block's text (or "digital:<n>") and the mixer's
// head-amplifier index of its preamp, when it has one on this model.
struct SourceInput {
  std::string input;
  std::optional<std::uint8_t> headamp;
  bool operator==(const SourceInput&) const = default;
};
veltra_support::Result<SourceInput> headamp(std::uint8_t source, std::string_view routing, std::string_view model);

// The node's first value in dB: the second white-space word of a node text, when it is a
// finite decimal number.
std::optional<double> node_db(std::string_view node_text);

}  // namespace korvala_core::soundcheck_map
