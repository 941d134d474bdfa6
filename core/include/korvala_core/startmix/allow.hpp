// The allow-list of mixer addresses a start mix may read or write: the sends of channels 17 to
// 32, aux inputs 1 to 8 and FX returns 1 to 4 to buses 2 to 16, the masters of buses 2 to 16 and,
// only with the channel-fader flag, the faders of input channels 1 to 16. Pure; any thread.
#pragma once

#include <string_view>

namespace korvala_core::startmix {

enum class ChannelFaders { kRefused, kAllowed };

bool allow(std::string_view path, ChannelFaders channel_faders);

}  // namespace korvala_core::startmix
