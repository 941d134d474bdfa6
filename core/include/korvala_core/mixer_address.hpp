// The mixer address the app API accepts: strict dotted-decimal IPv4 text and the private and
// link-local ranges a mixer on the band's own network lives in. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <korvala_core/osc/udp_socket.hpp>

namespace korvala_core {

// The mixer's OSC port; the app API connects to no other.
inline constexpr std::uint16_t kMixerPort = 10023;

// At most 15 characters: four groups of one to three decimal digits joined by dots, each at
// most 255 and without a leading zero ("0" itself is a group). Nothing before or after, no
// octal, hexadecimal or shortened forms.
std::optional<osc::Ipv4> parse_strict_ipv4(std::string_view text);

// 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16 or 169.254.0.0/16.
bool is_local_mixer_address(osc::Ipv4 address);

}  // namespace korvala_core
