// The local song input: a UDP socket on 127.0.0.1 that takes one OSC song message per datagram
// from a program on the same machine. The Controller owns one Input and uses it only under its
// lock; the socket is non-blocking, so reading never waits.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <korvala_core/bandhelper/display.hpp>
#include <korvala_core/osc/udp_socket.hpp>
#include <veltra_support/clock.hpp>

namespace korvala_core::bandhelper {

inline constexpr std::uint16_t kSongPort = 17767;
inline constexpr std::size_t kSongBufferBytes = 16'385;  // one more than the largest datagram
inline constexpr std::size_t kSongReadsPerPass = 32;

// A datagram that passed every check.
struct Accepted {
  std::string title;  // trimmed
  bool extended = false;  // came on "/veltra/song"
  Display display;
  osc::Endpoint from;
};

// One datagram's outcome: the accepted message or the Dutch refusal.
using Reading = std::variant<Accepted, std::string>;

// The checks of one received datagram, in their fixed order (size, sender, bundle, decoding,
// address, arguments, canonical form, title).
Reading check_datagram(std::span<const std::uint8_t> datagram, const osc::Sender& from);

struct Input {
  std::optional<std::string> last_song;
  std::optional<std::string> error;
  std::optional<veltra_support::Clock::SteadyPoint> last_bind_attempt;
  std::uint64_t received = 0;  // stops at the largest value instead of wrapping
  std::uint64_t accepted = 0;
  std::optional<osc::UdpSocket> socket;

  // Reads up to 32 waiting datagrams and answers each one's outcome in arrival order; nothing
  // without a socket.
  std::vector<Reading> messages();
};

}  // namespace korvala_core::bandhelper
