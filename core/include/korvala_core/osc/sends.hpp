// Names and small records of the send, master and whole-mix operations of the mixer client
// (declared on X32, implemented in sends.cpp): which send fields a write touches, the two
// master fader positions of a pair, and the mixer addresses of a send. Pure; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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
// "/bus/{bb}/mix/fader".
std::string master_address(unsigned bus);
// "/config/buslink/{L}-{R}" with plain decimal numbers.
std::string buslink_address(unsigned left, unsigned right);

}  // namespace korvala_core::osc
