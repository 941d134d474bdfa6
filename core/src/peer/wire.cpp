/*
 * Carries JSON over TCP as frames: a four-byte length, highest byte first, followed by the
 * canonical text. `frame` and `frame_length` with `frame_value` are the two directions, usable on
 * their own for non-blocking reading, while `send` and `receive` do a whole frame on a stream
 * prepared by `timeouts`. The rest opens, accepts and listens on IPv4 sockets. Addresses and ports
 * are in host byte order throughout and are converted only at the socket calls.
 */
#include <korvala_core/peer/wire.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <korvala_core/peer/digest.hpp>
#include <veltra_support/text.hpp>

namespace korvala_core::peer {
namespace {

using veltra_support::fail;
using veltra_support::UniqueFd;

constexpr const char* kBroken = "Bandverbinding onderbroken";

std::string system_error() { return std::strerror(errno); }

sockaddr_in ipv4_address(std::uint32_t ip, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(ip);
  return address;
}

// Waits for a non-blocking connect to finish within the connect budget.
bool connected_within(int fd, std::chrono::milliseconds budget) {
  pollfd entry{fd, POLLOUT, 0};
  for (;;) {
    const int ready = ::poll(&entry, 1, static_cast<int>(budget.count()));
    if (ready > 0) break;
    // Only an interrupted wait is repeated; a result of 0 means the budget ran out.
    if (ready == 0 || errno != EINTR) return false;
  }
  // A failed connect also makes the socket ready, so SO_ERROR has to tell success from failure.
  int error = 0;
  socklen_t length = sizeof error;
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

}  // namespace

veltra_support::Result<Stream> connect(std::uint32_t ip, std::uint16_t port) {
  // Non-blocking, so `connect` returns at once and the wait is bounded by `kConnectTimeout`
  // instead of the system's own limit.
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return fail("Leidende app niet bereikbaar");
  const sockaddr_in address = ipv4_address(ip, port);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // An interrupted connect goes on in the background just like one in progress, so both are
    // waited for.
    if (errno != EINPROGRESS && errno != EINTR) return fail("Leidende app niet bereikbaar");
    if (!connected_within(fd.get(), kConnectTimeout)) return fail("Leidende app niet bereikbaar");
  }
  // The stream is still non-blocking here; `timeouts` must run before `send` or `receive` is used.
  return Stream(std::move(fd));
}

veltra_support::Status timeouts(Stream& stream) {
  // Send and receive timeouts of a socket take effect only on blocking calls, so blocking mode is
  // restored first.
  if (!stream.set_blocking()) return fail(system_error());
  const int one = 1;
  // A small frame leaves at once instead of waiting for earlier data to be acknowledged, which
  // suits short exchanges in turns.
  if (::setsockopt(stream.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) return fail(system_error());
  if (!stream.set_timeouts(kIoTimeout, kIoTimeout)) return fail(system_error());
  return {};
}

// Bytes 0, 1, 0, 2 give 65538. Each byte is widened before the shift, as a plain `int` could
// overflow at 24 bits. The limit is checked here, before a caller sets aside memory for the body.
veltra_support::Result<std::uint32_t> frame_length(const std::uint8_t (&header)[4]) {
  const std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                               (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
  if (length == 0 || length > kMaxFrameBytes) return fail("Bandbericht te groot of leeg");
  return length;
}

veltra_support::Result<nlohmann::json> frame_value(std::string_view body) {
  auto value = parse_strict(body);
  if (!value) return fail("Bandbericht ongeldig");
  return std::move(*value);
}

veltra_support::Result<std::string> frame(const nlohmann::json& value) {
  VELTRA_ASSIGN(std::string text, canonical_text(value));
  // Checked before the narrowing to 32 bits, so the header states the true length. A text of 300
  // bytes gets the header 0, 0, 1, 44.
  if (text.size() > kMaxFrameBytes) return fail("Bandgegevens te groot");
  const auto length = static_cast<std::uint32_t>(text.size());
  std::string bytes(4, '\0');
  bytes[0] = static_cast<char>(length >> 24);
  bytes[1] = static_cast<char>(length >> 16);
  bytes[2] = static_cast<char>(length >> 8);
  bytes[3] = static_cast<char>(length);
  bytes += text;
  return bytes;
}

veltra_support::Result<nlohmann::json> receive(Stream& stream) {
  std::uint8_t header[4];
  if (stream.read_exact(header, sizeof header, stream.read_deadline()) != veltra_network::IoStatus::kOk) {
    return fail(kBroken);
  }
  // A refused length leaves the body unread, so the stream is out of step and cannot carry another
  // frame.
  VELTRA_ASSIGN(const std::uint32_t length, frame_length(header));
  std::string body(length, '\0');
  if (stream.read_exact(reinterpret_cast<std::uint8_t*>(body.data()), body.size(), stream.read_deadline()) !=
      veltra_network::IoStatus::kOk) {
    return fail(kBroken);
  }
  return frame_value(body);
}

veltra_support::Status send(Stream& stream, const nlohmann::json& value) {
  // Header and text go out in one buffer, and nothing is written when the value cannot be framed.
  VELTRA_ASSIGN(const std::string bytes, frame(value));
  if (stream.write_all(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), stream.write_deadline()) !=
      veltra_network::IoStatus::kOk) {
    return fail(kBroken);
  }
  return {};
}

// Has three results: a connection, an empty optional when none is waiting, or a failure. The
// listener must be non-blocking, as `listen_any` makes it, or the call would wait for a peer.
veltra_support::Result<std::optional<Accepted>> accept_waiting(const UniqueFd& listener) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  for (;;) {
    const int fd = ::accept4(listener.get(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (fd >= 0) {
      Accepted accepted{Stream(UniqueFd(fd)), std::nullopt};
      if (peer.ss_family == AF_INET) {
        accepted.ipv4 = ntohl(reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr.s_addr);
      }
      return std::optional<Accepted>(std::move(accepted));
    }
    // A peer that gave up before it was accepted says nothing about the listener, so the next one
    // is tried.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<Accepted>();
    return fail(system_error());
  }
}

// `taken` is the message for a failed socket, bind or listen alike.
veltra_support::Result<UniqueFd> listen_any(std::uint16_t port, const std::string& taken) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fail(taken);
  // Lets the port be bound again after a restart while old connections on it are still winding
  // down.
  const int yes = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  const sockaddr_in address = ipv4_address(INADDR_ANY, port);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), SOMAXCONN) != 0) {
    return fail(taken);
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  // The new flag is added to those already set; `accept_waiting` depends on it to return when the
  // queue is empty.
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) return fail(std::string(std::strerror(errno)));
  return fd;
}

// Brings a code typed by hand to one form: "AB-cd-12" becomes "abcd12". Only A to Z are lowered,
// independent of the locale, and other bytes stay as they are.
std::string typed_code(std::string_view text) {
  std::string code;
  for (const char c : veltra_support::trim(text)) {
    if (c == '-') continue;
    code.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return code;
}

// Finds this device's address by asking the system which source address it would use for a private
// network. Without a route, the connect fails and the result is empty.
std::optional<std::uint32_t> local_ip() {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return std::nullopt;
  const sockaddr_in any = ipv4_address(INADDR_ANY, 0);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return std::nullopt;
  // A UDP connect sends nothing; it only makes the system pick the route and source address.
  const sockaddr_in probe = ipv4_address(0x0AFFFFFFu, 9);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&probe), sizeof probe) != 0) return std::nullopt;
  sockaddr_in local{};
  socklen_t length = sizeof local;
  // After the connect, the socket's own name holds the chosen source address instead of the
  // wildcard it was bound to.
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET) {
    return std::nullopt;
  }
  return ntohl(local.sin_addr.s_addr);
}

}  // namespace korvala_core::peer
