/*
 * Sends and receives IPv4 datagrams. Addresses are held as 32-bit numbers in host order and change
 * byte order only where they enter or leave a socket address structure. Both receive calls run
 * through one shared loop, where an empty optional means that nothing came in and an error means
 * that the system call failed.
 */
#include <korvala_core/osc/udp_socket.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <charconv>
#include <system_error>

namespace korvala_core::osc {
namespace {

veltra_support::Failure<Error> os_error(int code) { return fail(std::system_category().message(code)); }

sockaddr_in to_sockaddr(const Endpoint& endpoint) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(endpoint.port);
  address.sin_addr.s_addr = htonl(endpoint.ip.value);
  return address;
}

}  // namespace

// Takes exactly four decimal parts; leading zeros stay decimal, so "010" counts as 10.
std::optional<Ipv4> Ipv4::parse(std::string_view text) {
  std::uint32_t value = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    // Three digits cap the number at 999, so from_chars cannot fail or overflow and its result
    // needs no check.
    if (digits == 0 || digits > 3) return std::nullopt;
    unsigned number = 0;
    std::from_chars(text.data(), text.data() + digits, number);
    if (number > 255) return std::nullopt;
    value = (value << 8) | number;
    text.remove_prefix(digits);
  }
  if (!text.empty()) return std::nullopt;
  return Ipv4{value};
}

std::string Ipv4::text() const {
  return std::to_string(value >> 24) + "." + std::to_string((value >> 16) & 0xFF) + "." +
         std::to_string((value >> 8) & 0xFF) + "." + std::to_string(value & 0xFF);
}

Result<UdpSocket> UdpSocket::bind(Ipv4 ip, std::uint16_t port) {
  veltra_support::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return os_error(errno);
  const sockaddr_in address = to_sockaddr({ip, port});
  // errno is read for the message before the return closes the descriptor, which could change it.
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return os_error(errno);
  return UdpSocket(std::move(fd));
}

Status UdpSocket::set_read_timeout(std::chrono::microseconds timeout) {
  timeval tv{};
  // 1,500,000 microseconds become 1 s and 500,000 µs. A timeout of zero makes the socket wait
  // without limit.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1'000'000);
  tv.tv_usec = static_cast<suseconds_t>(timeout.count() % 1'000'000);
  if (::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return os_error(errno);
  return {};
}

Status UdpSocket::send_to(const Endpoint& to, std::span<const std::uint8_t> datagram) {
  const sockaddr_in address = to_sockaddr(to);
  while (true) {
    const ssize_t sent = ::sendto(fd_.get(), datagram.data(), datagram.size(), 0,
                                  reinterpret_cast<const sockaddr*>(&address), sizeof address);
    // A datagram goes out whole or not at all, so there is no remainder to send.
    if (sent >= 0) return {};
    if (errno != EINTR) return os_error(errno);
  }
}

Result<std::optional<Received>> UdpSocket::receive(std::span<std::uint8_t> buffer) {
  return receive_flags(buffer, 0);
}

Result<std::optional<Received>> UdpSocket::receive_waiting(std::span<std::uint8_t> buffer) {
  // The flag holds for this call alone and leaves the socket's read timeout as it was.
  return receive_flags(buffer, MSG_DONTWAIT);
}

Result<std::optional<Received>> UdpSocket::receive_flags(std::span<std::uint8_t> buffer, int flags) {
  sockaddr_storage from{};
  while (true) {
    // recvfrom overwrites the size with the sender's actual length, so it is set again before each
    // try.
    socklen_t from_size = sizeof from;
    // A datagram larger than the buffer arrives cut to the buffer's size.
    const ssize_t got = ::recvfrom(fd_.get(), buffer.data(), buffer.size(), flags,
                                   reinterpret_cast<sockaddr*>(&from), &from_size);
    if (got < 0) {
      if (errno == EINTR) continue;
      // Both an expired read timeout and an empty queue under MSG_DONTWAIT end here.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<Received>{};
      return os_error(errno);
    }
    Received received;
    // An empty datagram gives size 0 inside a filled optional, which keeps it apart from silence.
    received.size = static_cast<std::size_t>(got);
    if (from.ss_family == AF_INET) {
      const auto& v4 = reinterpret_cast<const sockaddr_in&>(from);
      received.from.ipv4 = true;
      received.from.endpoint = {Ipv4{ntohl(v4.sin_addr.s_addr)}, ntohs(v4.sin_port)};
    }
    return std::optional<Received>(received);
  }
}

std::uint16_t UdpSocket::local_port() const {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  // After a bind to port 0 this gives the port the system picked; 0 means the lookup failed.
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
  return ntohs(address.sin_port);
}

}  // namespace korvala_core::osc
