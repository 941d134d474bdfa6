// Which mixer control sets a step channel's input level (a headamp gain or a trim) and its value
// in the round's snapshot, and the grouping of steps that share such a control into one measured
// step. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <korvala_core/soundcheck_v2/config.hpp>
#include <korvala_core/soundcheck_v2/snapshot.hpp>
#include <veltra_support/result.hpp>

namespace korvala_core::soundcheck_v2 {

enum class TrimMode { kAdvice, kVirtualTrim };  // a virtual-trim round judges every input by its trim

struct ChannelSetting {
  std::string control_address;  // "/ch/17/preamp/trim", "/headamp/005/gain", "/auxin/01/preamp/trim"
  double value_db = 0.0;
  bool is_headamp = false;
  bool operator==(const ChannelSetting&) const = default;
};

veltra_support::Result<ChannelSetting> setting(const Snapshot& snapshot, std::uint8_t channel, TrimMode mode);

// The steps with those that share a control merged into the first of them, in order. The input
// is not changed.
veltra_support::Result<std::vector<Step>> group_steps(const std::vector<Step>& steps, const Snapshot& snapshot,
                                                      TrimMode mode);

}  // namespace korvala_core::soundcheck_v2
