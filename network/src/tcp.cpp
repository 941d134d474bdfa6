/*
 * Opens, accepts and uses TCP connections on the loopback interface. A stream comes from
 * connect_loopback or from a listener's accept, and its descriptor is in blocking mode in both
 * cases. The transfer methods still do not block in recv or send: they wait in poll until an
 * absolute deadline and then move whatever is ready, so one deadline covers a whole transfer
 * however many pieces it takes. set_timeouts stores the spans from which read_deadline and
 * write_deadline make such deadlines.
 */
#include <veltra_network/tcp.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <veltra_support/clock.hpp>

namespace veltra_network {
namespace {

using veltra_support::fail;
using veltra_support::Result;
using veltra_support::UniqueFd;

std::chrono::steady_clock::time_point now() { return veltra_support::system_clock()->steady_now(); }

// Milliseconds left until `deadline` for poll(): -1 for no deadline, at least 1 while time is left.
int poll_wait_ms(TcpStream::Deadline deadline) {
  if (deadline == TcpStream::Deadline::max()) return -1;
  const auto left = deadline - now();
  if (left <= std::chrono::nanoseconds::zero()) return 0;
  // Rounding up matters: 0.4 ms left must become 1, since 0 would make poll return at once and
  // report a timeout too early.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 1'000'000 ? 1'000'000 : static_cast<int>(ms);
}

// Splits into whole seconds and the rest in microseconds: 1500 ms gives 1 s and 500000 us.
timeval to_timeval(std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  return tv;
}

// Port and host come in host byte order and are swapped here, so callers pass plain numbers.
sockaddr_in loopback_address(std::uint16_t port, std::uint32_t host = INADDR_LOOPBACK) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(host);
  return address;
}

// Waits for `events` on `fd` until `deadline`: kOk when ready, kTimeout, or kError.
IoStatus wait_for(int fd, short events, TcpStream::Deadline deadline) {
  for (;;) {
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, poll_wait_ms(deadline));
    // An error or hang-up on the socket also makes poll return a positive count. It counts as
    // ready here, and the recv, send or SO_ERROR query that follows finds out what happened.
    if (ready > 0) return IoStatus::kOk;
    if (ready == 0) return IoStatus::kTimeout;
    // A signal only restarts the wait; poll_wait_ms works out the remaining time again, so
    // interruptions do not extend the deadline.
    if (errno != EINTR) return IoStatus::kError;
  }
}

}  // namespace

Result<TcpStream> TcpStream::connect_loopback(std::uint16_t port, std::chrono::milliseconds timeout) {
  return connect_loopback(INADDR_LOOPBACK, port, timeout);
}

Result<TcpStream> TcpStream::connect_loopback(std::uint32_t host, std::uint16_t port,
                                              std::chrono::milliseconds timeout) {
  if ((host >> 24) != 127) return fail("not a loopback address");
  // Non-blocking from the start, because a blocking connect could not be held to `timeout`.
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return fail(std::string(std::strerror(errno)));
  const sockaddr_in address = loopback_address(port, host);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return fail(std::string(std::strerror(errno)));
    if (wait_for(fd.get(), POLLOUT, now() + timeout) != IoStatus::kOk) return fail("timeout");
    // POLLOUT only says that the attempt has ended, not that it succeeded; a refused connection
    // shows up in SO_ERROR.
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) return fail(std::string(std::strerror(errno)));
    if (error != 0) return fail(std::string(std::strerror(error)));
  }
  TcpStream stream(std::move(fd));
  if (!stream.set_blocking()) return fail(std::string(std::strerror(errno)));
  // Small writes go out at once instead of waiting for earlier data to be acknowledged. The result
  // is ignored, as the stream also works without it.
  const int one = 1;
  ::setsockopt(stream.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return stream;
}

// Ends both directions but keeps the descriptor open, so its number cannot be given to another
// file while a different thread still uses this stream.
void TcpStream::shutdown() {
  if (fd_.valid()) ::shutdown(fd_.get(), SHUT_RDWR);
}

bool TcpStream::set_blocking() {
  const int flags = ::fcntl(fd_.get(), F_GETFL);
  if (flags < 0) return false;
  return ::fcntl(fd_.get(), F_SETFL, flags & ~O_NONBLOCK) == 0;
}

// Zero means no limit, both for the socket options and for the deadlines made from the stored
// spans. The spans are stored only after both options were accepted.
bool TcpStream::set_timeouts(std::chrono::milliseconds read, std::chrono::milliseconds write) {
  if (read.count() < 0 || write.count() < 0) return false;
  const timeval rtv = to_timeval(read);
  const timeval wtv = to_timeval(write);
  if (::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &rtv, sizeof rtv) != 0) return false;
  if (::setsockopt(fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &wtv, sizeof wtv) != 0) return false;
  read_timeout_ = read;
  write_timeout_ = write;
  return true;
}

TcpStream::Deadline TcpStream::read_deadline() const {
  return read_timeout_.count() == 0 ? Deadline::max() : now() + read_timeout_;
}

TcpStream::Deadline TcpStream::write_deadline() const {
  return write_timeout_.count() == 0 ? Deadline::max() : now() + write_timeout_;
}

// Returns kOk only when all `size` bytes have arrived. On another status the start of `data` may
// already be overwritten, and the number of bytes received is not reported.
IoStatus TcpStream::read_exact(std::uint8_t* data, std::size_t size, Deadline deadline) {
  if (!fd_.valid()) return IoStatus::kError;
  std::size_t done = 0;
  while (done < size) {
    const IoStatus ready = wait_for(fd_.get(), POLLIN, deadline);
    if (ready != IoStatus::kOk) return ready;
    // MSG_DONTWAIT is needed because readiness can be gone by the time recv runs; on this blocking
    // socket a plain recv could then wait past the deadline. EAGAIN leads back to poll instead.
    const ssize_t n = ::recv(fd_.get(), data + done, size - done, MSG_DONTWAIT);
    if (n == 0) return IoStatus::kClosed;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return errno == ECONNRESET ? IoStatus::kClosed : IoStatus::kError;
    }
    done += static_cast<std::size_t>(n);
  }
  return IoStatus::kOk;
}

// Appends to `out`. kClosed is the normal end here, while kOk means that the limit was reached
// first. Bytes received before a timeout or error stay in `out`.
IoStatus TcpStream::read_until_closed(std::string& out, std::size_t max_bytes, Deadline deadline) {
  if (!fd_.valid()) return IoStatus::kError;
  char buffer[4096];
  while (out.size() < max_bytes) {
    const IoStatus ready = wait_for(fd_.get(), POLLIN, deadline);
    if (ready != IoStatus::kOk) return ready;
    // The limit includes what `out` held on entry: with 5000 bytes present and a limit of 8192, at
    // most 3192 more are asked for.
    const std::size_t want = std::min(sizeof buffer, max_bytes - out.size());
    const ssize_t n = ::recv(fd_.get(), buffer, want, MSG_DONTWAIT);
    if (n == 0) return IoStatus::kClosed;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return errno == ECONNRESET ? IoStatus::kClosed : IoStatus::kError;
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return IoStatus::kOk;
}

IoStatus TcpStream::write_all(const std::uint8_t* data, std::size_t size, Deadline deadline) {
  if (!fd_.valid()) return IoStatus::kError;
  std::size_t done = 0;
  while (done < size) {
    const IoStatus ready = wait_for(fd_.get(), POLLOUT, deadline);
    if (ready != IoStatus::kOk) return ready;
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE; without it SIGPIPE would end the
    // process by default. send may take only part of the data, so the loop goes on from `done`.
    const ssize_t n = ::send(fd_.get(), data + done, size - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return (errno == EPIPE || errno == ECONNRESET) ? IoStatus::kClosed : IoStatus::kError;
    }
    done += static_cast<std::size_t>(n);
  }
  return IoStatus::kOk;
}

bool TcpStream::peer_is_loopback() const {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  if (::getpeername(fd_.get(), reinterpret_cast<sockaddr*>(&peer), &length) != 0) return false;
  if (peer.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&peer);
    return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
  }
  if (peer.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&peer);
    return IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr);
  }
  return false;
}

// With port 0 the kernel picks a free port, which local_port then reports.
Result<TcpListener> TcpListener::bind_loopback(std::uint16_t port) {
  TcpListener listener;
  listener.fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.fd_.valid()) return fail(std::string(std::strerror(errno)));
  // Connections this side closed first linger in TIME_WAIT on the port; without this flag the
  // port could not be bound again (after waking) until they expire. On Linux the flag never lets
  // a second listener share a port that one is listening on.
  const int on = 1;
  if (::setsockopt(listener.fd_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return fail(std::string(std::strerror(errno)));
  }
  const sockaddr_in address = loopback_address(port);
  if (::bind(listener.fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.fd_.get(), SOMAXCONN) != 0) {
    return fail(std::string(std::strerror(errno)));
  }
  return listener;
}

// Needed when several threads accept from one listener: the thread that loses the race after poll
// then gets EAGAIN instead of blocking in accept4.
bool TcpListener::set_nonblocking() {
  const int flags = ::fcntl(fd_.get(), F_GETFL);
  if (flags < 0) return false;
  return ::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK) == 0;
}

std::optional<std::uint16_t> TcpListener::local_port() const {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return std::nullopt;
  if (address.sin_family != AF_INET) return std::nullopt;
  return ntohs(address.sin_port);
}

// An empty optional means that nothing came within `wait` or that a signal cut the wait short, so
// callers can simply try again. A negative `wait` has no time limit.
Result<std::optional<TcpStream>> TcpListener::accept(std::chrono::milliseconds wait) {
  pollfd entry{fd_.get(), POLLIN, 0};
  const int ready = ::poll(&entry, 1, static_cast<int>(wait.count()));
  if (ready == 0 || (ready < 0 && errno == EINTR)) return std::optional<TcpStream>();
  if (ready < 0) return fail(std::string(std::strerror(errno)));
  // On Linux the new socket does not inherit O_NONBLOCK from the listener, so the stream starts in
  // blocking mode even after set_nonblocking.
  UniqueFd fd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!fd.valid()) {
    // Another thread took the connection, or the peer gave up first: nothing to accept.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::optional<TcpStream>();
    return fail(std::string(std::strerror(errno)));
  }
  return std::optional<TcpStream>(TcpStream(std::move(fd)));
}

}  // namespace veltra_network
