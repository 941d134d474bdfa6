// Loopback TCP for the app-to-app links: an owned stream whose reads and writes are bounded in
// total time (a peer that drips one byte at a time cannot hold a thread beyond the timeout),
// and a non-blocking listener. Writes never raise SIGPIPE; descriptors are close-on-exec.
// One thread uses a stream at a time; the listener's accept may run on its own thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <veltra_support/files.hpp>
#include <veltra_support/result.hpp>

namespace veltra_network {

enum class IoStatus { kOk, kClosed, kTimeout, kError };

class TcpStream {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  TcpStream() = default;
  explicit TcpStream(veltra_support::UniqueFd fd) : fd_(std::move(fd)) {}

  // Connects to 127.0.0.1:`port`, waiting at most `timeout`; errno text on failure.
  static veltra_support::Result<TcpStream> connect_loopback(std::uint16_t port, std::chrono::milliseconds timeout);
  // The same for any address of 127.0.0.0/8 (host byte order); other addresses are refused.
  static veltra_support::Result<TcpStream> connect_loopback(std::uint32_t address, std::uint16_t port,
                                                           std::chrono::milliseconds timeout);

  bool valid() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  void close() { fd_.reset(); }
  // Ends both directions without closing the descriptor (wakes a thread blocked on it).
  void shutdown();

  bool set_blocking();
  // Sets the socket's receive and send timeouts and the budgets of read_exact / write_all.
  // Zero means no limit.
  bool set_timeouts(std::chrono::milliseconds read, std::chrono::milliseconds write);
  std::chrono::milliseconds read_timeout() const { return read_timeout_; }
  std::chrono::milliseconds write_timeout() const { return write_timeout_; }

  // The instant by which a read (or write) begun now must end.
  Deadline read_deadline() const;
  Deadline write_deadline() const;

  // Reads exactly `size` bytes by `deadline`.
  IoStatus read_exact(std::uint8_t* data, std::size_t size, Deadline deadline);
  // Appends what arrives to `out` until the peer closes (kClosed), `max_bytes` are held (kOk)
  // or `deadline` passes (kTimeout).
  IoStatus read_until_closed(std::string& out, std::size_t max_bytes, Deadline deadline);
  // Writes all bytes by `deadline`, without SIGPIPE.
  IoStatus write_all(const std::uint8_t* data, std::size_t size, Deadline deadline);

  // True when the peer's address is 127.0.0.0/8 or ::1.
  bool peer_is_loopback() const;

 private:
  veltra_support::UniqueFd fd_;
  std::chrono::milliseconds read_timeout_{0};
  std::chrono::milliseconds write_timeout_{0};
};

class TcpListener {
 public:
  // Binds 127.0.0.1:`port` (0: the system picks) and listens. The port binds again at once after
  // a listener on it closed, even while its closed connections wait out TIME_WAIT.
  static veltra_support::Result<TcpListener> bind_loopback(std::uint16_t port = 0);

  bool set_nonblocking();
  std::optional<std::uint16_t> local_port() const;
  // Waits up to `wait` for a connection; nothing when none arrived, the errno text when
  // accepting failed (for example with no descriptor left). A failed accept leaves the
  // connection pending, so the listener stays readable: pause before trying again.
  veltra_support::Result<std::optional<TcpStream>> accept(std::chrono::milliseconds wait);
  int fd() const { return fd_.get(); }

 private:
  veltra_support::UniqueFd fd_;
};

}  // namespace veltra_network
