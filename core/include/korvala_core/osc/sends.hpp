// Names and small records of the send, master and whole-mix operations of the mixer client
// (declared on X32, implemented in sends.cpp): which send fields a write touches, the two
// master fader positions of a pair, the mixer addresses of a send, and where a send stands on
// the mixer's grids. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <korvala_core/mix.hpp>

namespace korvala_core::osc {

// The send fields one write touches, in the order they are written: level, pan, on.
struct SendFields {
  bool level = true;
  bool pan = true;
  bool on = true;

  static SendFields all() { return {}; }
  static SendFields none() { return {false, false, false}; }
  static SendFields only_level() { return {true, false, false}; }
  static SendFields only_pan() { return {false, true, false}; }
  static SendFields only_on() { return {false, false, true}; }
};

// The two stereo master fader positions (0 to 1) of a bus pair.
struct MasterPair {
  double left = 0.0;
  double right = 0.0;
};

// One source's send to one bus, as a read of several sends names it: a source prefix (below)
// and the bus.
struct SendSource {
  std::string prefix;
  unsigned bus = 0;
};

// A number with at least two digits, zero-padded: 1 gives "01", 17 gives "17".
std::string two_digits(unsigned number);

// Source prefixes: "/ch/{nn}", "/fxrtn/{nn}", "/auxin/{nn}".
std::string channel_prefix(unsigned channel);
std::string fx_prefix(unsigned fx_return);
std::string aux_prefix(unsigned aux_input);

// "{prefix}/mix/{bb}/{field}", field being "level", "pan" or "on".
std::string send_address(std::string_view prefix, unsigned bus, std::string_view field);
// "{prefix}/mix/{bb}": the scene node whose line holds a send's on, level and pan.
std::string send_node(std::string_view prefix, unsigned bus);
// "/bus/{bb}/mix/fader".
std::string master_address(unsigned bus);
// "/config/buslink/{L}-{R}" with plain decimal numbers.
std::string buslink_address(unsigned left, unsigned right);

// Where a send stands on the mixer's grids: its level's position of 160, its pan's of 100, on.
struct SendGrid {
  long level = 0;
  long pan = 0;
  bool on = false;
  bool operator==(const SendGrid&) const = default;
};
SendGrid send_grid(const Send& send);
// The grid places a send node's line shows ("/ch/17/mix/05 ON -10.0 +0 POST 0": the node, on or
// off, the level in dB or "-oo", the pan from -100 to +100, then words not read here), or none
// when its words do not read so. The line gives the level to a tenth of a dB, finer than the
// level grid's smallest step of a quarter dB.
std::optional<SendGrid> send_line_grid(std::string_view line);

}  // namespace korvala_core::osc
