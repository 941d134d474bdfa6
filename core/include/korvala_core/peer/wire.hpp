// The band link's wire: one TCP connection per exchange, each message one frame of a 4-byte
// big-endian length (1 to 2,097,152) and the canonical JSON text. Streams are blocking with
// TCP no-delay, and every read and every write of a frame ends within 750 ms in total, so a
// peer that drips its bytes cannot stretch one. One thread uses a stream at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include <veltra_network/tcp.hpp>
#include <veltra_support/files.hpp>
#include <veltra_support/result.hpp>

namespace korvala_core::peer {

using Stream = veltra_network::TcpStream;

inline constexpr std::size_t kMaxFrameBytes = 2097152;
inline constexpr std::chrono::milliseconds kConnectTimeout{500};
inline constexpr std::chrono::milliseconds kIoTimeout{750};

// Connects to ip:port (host byte order) within 500 ms: "Leidende app niet bereikbaar".
veltra_support::Result<Stream> connect(std::uint32_t ip, std::uint16_t port);
// Blocking, TCP no-delay, 750 ms per read and per write; the system's text on failure.
veltra_support::Status timeouts(Stream& stream);

// The next frame's JSON value: "Bandverbinding onderbroken", "Bandbericht te groot of leeg"
// (nothing more is read) or "Bandbericht ongeldig".
veltra_support::Result<nlohmann::json> receive(Stream& stream);
// One frame, length and body in one buffer: "Bandgegevens te groot" (nothing written) or
// "Bandverbinding onderbroken".
veltra_support::Status send(Stream& stream, const nlohmann::json& value);

// The pieces of `receive` and `send` for a side that reads and writes frames as the bytes come:
// the announced body length ("Bandbericht te groot of leeg"), the body's value ("Bandbericht
// ongeldig") and a value's whole frame ("Bandgegevens te groot").
veltra_support::Result<std::uint32_t> frame_length(const std::uint8_t (&header)[4]);
veltra_support::Result<nlohmann::json> frame_value(std::string_view body);
veltra_support::Result<std::string> frame(const nlohmann::json& value);

// A connection already waiting on a non-blocking listener, with its IPv4 peer address (host
// byte order; none for another family). None when nothing waits; the system's text when
// accepting failed.
struct Accepted {
  Stream stream;
  std::optional<std::uint32_t> ipv4;
};
veltra_support::Result<std::optional<Accepted>> accept_waiting(const veltra_support::UniqueFd& listener);

// A non-blocking TCP listener on every IPv4 interface at `port`: `taken` when the port cannot be
// bound, the system's text when it cannot be made non-blocking.
veltra_support::Result<veltra_support::UniqueFd> listen_any(std::uint16_t port, const std::string& taken);

// A band or share code as people type it: trimmed, without hyphens, in lower case.
std::string typed_code(std::string_view text);

// This machine's IPv4 address as its routing would choose it; nothing is sent.
std::optional<std::uint32_t> local_ip();

}  // namespace korvala_core::peer
