// A blocking IPv4 UDP socket for OSC traffic with the mixer: bind, send to an endpoint, receive
// one datagram with a read timeout or without waiting. One thread at a time per socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <korvala_core/osc/message.hpp>
#include <veltra_support/files.hpp>

namespace korvala_core::osc {

// An IPv4 address in host byte order.
struct Ipv4 {
  std::uint32_t value = 0;

  static Ipv4 loopback() { return Ipv4{0x7F000001u}; }
  // Dotted decimal, four parts of 0 to 255 without anything around them.
  static std::optional<Ipv4> parse(std::string_view text);
  std::string text() const;

  friend bool operator==(const Ipv4&, const Ipv4&) = default;
};

struct Endpoint {
  Ipv4 ip;
  std::uint16_t port = 0;

  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// Where a datagram came from. Only IPv4 senders have an endpoint; any other family is kept as
// "not IPv4" so that callers can ignore it.
struct Sender {
  bool ipv4 = false;
  Endpoint endpoint;

  bool is(const Endpoint& expected) const { return ipv4 && endpoint == expected; }
};

struct Received {
  std::size_t size = 0;  // bytes placed at the start of the buffer
  Sender from;
};

class UdpSocket {
 public:
  // Binds on `ip`:`port`; port 0 picks an ephemeral port. Errors carry the system's own text.
  static Result<UdpSocket> bind(Ipv4 ip, std::uint16_t port);

  Status set_read_timeout(std::chrono::microseconds timeout);
  Status send_to(const Endpoint& to, std::span<const std::uint8_t> datagram);

  // Waits for one datagram up to the read timeout. Nothing when the timeout ran out.
  Result<std::optional<Received>> receive(std::span<std::uint8_t> buffer);
  // Takes one waiting datagram without blocking. Nothing when none is waiting.
  Result<std::optional<Received>> receive_waiting(std::span<std::uint8_t> buffer);

  std::uint16_t local_port() const;
  int fd() const { return fd_.get(); }
  bool valid() const { return fd_.valid(); }

 private:
  explicit UdpSocket(veltra_support::UniqueFd fd) : fd_(std::move(fd)) {}
  Result<std::optional<Received>> receive_flags(std::span<std::uint8_t> buffer, int flags);

  veltra_support::UniqueFd fd_;
};

}  // namespace korvala_core::osc
