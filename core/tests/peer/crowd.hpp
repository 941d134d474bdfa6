// A host without a band code, on 127.0.0.2, crowding a leading app's band port on 127.0.0.1:
// peers that drip a byte every half second and idle connections that send nothing, each dialled
// again as soon as the leading app closes it. Runs on a thread of its own from construction to
// destruction; for the band tests and the band benchmark, inside their own network namespace.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include <veltra_support/clock.hpp>
#include <veltra_support/files.hpp>

namespace korvala_core::testing {

inline constexpr int kDrippers = 8;
inline constexpr int kIdle = 200;

// The crowd's connections, kept up on a thread of their own.
class Crowd {
 public:
  explicit Crowd(std::uint16_t port) : port_(port), thread_([this] { run(); }) {}
  ~Crowd() {
    stop_.store(true);
    thread_.join();
  }
  int connections() const { return connections_.load(); }

 private:
  struct Peer {
    veltra_support::UniqueFd fd;
    bool drips = false;
    veltra_support::Clock::SteadyPoint next_drip{};
  };

  // From 127.0.0.2, the crowding host's own address: the member apps dial from 127.0.0.1.
  veltra_support::UniqueFd dial() const {
    veltra_support::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1);
    (void)::bind(fd.get(), reinterpret_cast<const sockaddr*>(&source), sizeof source);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    return fd;
  }

  void run() {
    const auto clock = veltra_support::system_clock();
    std::vector<Peer> peers(kDrippers + kIdle);
    for (int i = 0; i < kDrippers; ++i) peers[static_cast<std::size_t>(i)].drips = true;
    for (auto& p : peers) p.fd = dial();
    std::vector<pollfd> entries(peers.size());
    while (!stop_.load()) {
      for (std::size_t i = 0; i < peers.size(); ++i) entries[i] = pollfd{peers[i].fd.get(), POLLIN, 0};
      ::poll(entries.data(), entries.size(), 50);
      const auto now = clock->steady_now();
      int open = 0;
      for (std::size_t i = 0; i < peers.size(); ++i) {
        Peer& p = peers[i];
        bool ended = (entries[i].revents & (POLLERR | POLLHUP)) != 0;
        if ((entries[i].revents & POLLIN) != 0) {
          char buffer[512];
          const ssize_t n = ::recv(p.fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
          ended = ended || n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
        }
        if (!ended && p.drips && now >= p.next_drip) {
          const char byte = 0;
          const ssize_t n = ::send(p.fd.get(), &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
          ended = n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTCONN;
          p.next_drip = now + std::chrono::milliseconds(500);
        }
        if (ended) {
          p.fd = dial();
          p.next_drip = now + std::chrono::milliseconds(500);
        }
        open += p.fd.valid() ? 1 : 0;
      }
      connections_.store(open);
    }
  }

  std::uint16_t port_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

}  // namespace korvala_core::testing
