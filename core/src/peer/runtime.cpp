#include <korvala_core/peer/runtime.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace korvala_core::peer {

namespace {
std::atomic<std::uint64_t> next_generation{1};
}  // namespace

Runtime::Runtime(const veltra_support::Clock& clock)
    : last_attempt(clock.steady_now() - std::chrono::seconds(10)), generation(next_generation.fetch_add(1)) {}

veltra_support::Result<Runtime> Runtime::configured(const std::optional<Config>& config,
                                                    const veltra_support::Clock& clock) {
  Runtime runtime(clock);
  if (!config || !config->is_host()) return runtime;
  const auto port = std::get<Host>(config->mode).port;
  veltra_support::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return veltra_support::fail("Bandpoort is al in gebruik");
  const int yes = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), 128) != 0) {
    return veltra_support::fail("Bandpoort is al in gebruik");
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return veltra_support::fail(std::string(std::strerror(errno)));
  }
  runtime.listener = std::move(fd);
  return runtime;
}

}  // namespace korvala_core::peer
