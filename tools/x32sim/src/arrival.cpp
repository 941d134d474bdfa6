/*
 * Reads one waiting datagram and works out when it reached the socket. The kernel's stamp comes
 * beside the payload as a control message on the wall clock, while the result is on the steady
 * scale, so the stamp only serves to find the datagram's age. Stamping has to be turned on for a
 * socket before its reads can use it; with no usable stamp the time of the read stands in.
 */
#include "arrival.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace x32sim {

void enable_arrival_stamps(int fd) {
  const int on = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
}

std::optional<Arrival> receive_stamped(int fd, std::span<std::uint8_t> buffer, const veltra_support::Clock& clock) {
  sockaddr_storage from{};
  iovec io{buffer.data(), buffer.size()};
  // Room for one timespec control message, aligned because the CMSG macros read cmsghdr structures
  // straight from these bytes.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
  msghdr message{};
  message.msg_name = &from;
  message.msg_namelen = sizeof from;
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t got = -1;
  do {
    got = ::recvmsg(fd, &message, MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  // Comes back empty both when nothing waits and when the read fails; only an interrupting signal
  // is retried.
  if (got < 0) return std::nullopt;

  Arrival arrival;
  arrival.received.size = static_cast<std::size_t>(got);
  if (from.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(from);
    arrival.received.from.ipv4 = true;
    arrival.received.from.endpoint = {korvala_core::osc::Ipv4{ntohl(v4.sin_addr.s_addr)}, ntohs(v4.sin_port)};
  }
  const auto steady_now = clock.steady_now();
  arrival.at = steady_now;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_TIMESTAMPNS) continue;
    timespec stamp{};
    std::memcpy(&stamp, CMSG_DATA(header), sizeof stamp);
    const auto kernel = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(stamp.tv_sec) +
                                                                        std::chrono::nanoseconds(stamp.tv_nsec)));
    // A stamp 3 ms old gives steady_now minus 3 ms. An age of zero or less, or of a second or
    // more, as after a wall clock jump, keeps the read time.
    const auto age = clock.system_now() - kernel;
    // The stamp is on the wall clock; move it onto the steady scale by its age.
    if (age > std::chrono::system_clock::duration::zero() && age < std::chrono::seconds(1)) {
      arrival.at = steady_now - std::chrono::duration_cast<veltra_support::Clock::SteadyPoint::duration>(age);
    }
  }
  return arrival;
}

}  // namespace x32sim
