// Quenmar's sample-player producer port as the reference-tone link sees it: one UDP socket on
// 127.0.0.1 that records every datagram and answers each request once, as the recording app
// does ({"protocol", "id", "value": status} or {"protocol", "id", "error"}), unless a test holds
// or silences its answers. Test code only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <veltra_support/clock.hpp>

namespace korvala_core::testing {

// Waits, on the real clock, until `done` holds (true) or 20 s have passed (false).
template <class Done>
bool eventually(Done done) {
  const auto clock = veltra_support::system_clock();
  const auto until = clock->steady_now() + std::chrono::seconds(20);
  while (clock->steady_now() < until) {
    if (done()) return true;
    clock->sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

class FakeQuenmar {
 public:
  // The answer to one request; nothing leaves the request unanswered.
  using Answer = std::function<std::optional<nlohmann::json>(const nlohmann::json& request, nlohmann::json& status)>;

  explicit FakeQuenmar(std::uint16_t port = 0) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    status_ = nlohmann::json{{"connected", true},
                             {"can_play", true},
                             {"reference_playing", false},
                             {"producer_confirmation_required", false},
                             {"mixer", {{"host", "192.168.50.2:10023"}, {"model", "X32"}}},
                             {"host", "Opname-Mac"},
                             {"error", nullptr}};
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeQuenmar() {
    stop_.store(true);
    thread_.join();
    ::close(fd_);
  }

  bool bound() const { return bound_; }
  std::uint16_t port() const { return port_; }

  // Quenmar as built: answers every request, and plays or stops the tone on command.
  static std::optional<nlohmann::json> as_quenmar(const nlohmann::json& request, nlohmann::json& status) {
    const std::string action = request.value("action", "");
    if (action == "reference") status["reference_playing"] = true;
    if (action == "reference_stop") status["reference_playing"] = false;
    return nlohmann::json{{"protocol", request["protocol"]}, {"id", request["id"]}, {"value", status}};
  }
  void answer_with(Answer answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }
  // Answers nothing until `hold(false)`.
  void hold(bool held) {
    std::lock_guard lock(mutex_);
    held_ = held;
  }
  void change(const std::function<void(nlohmann::json&)>& edit) {
    std::lock_guard lock(mutex_);
    edit(status_);
  }
  // Every datagram received, as its text.
  std::vector<std::string> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }
  std::vector<nlohmann::json> requests(const std::string& action) {
    std::vector<nlohmann::json> out;
    for (const auto& text : received()) {
      auto request = nlohmann::json::parse(text, nullptr, false);
      if (request.is_object() && request.value("action", "") == action) out.push_back(std::move(request));
    }
    return out;
  }
  // Waits until `count` datagrams have arrived (true) or `limit` of real time passed.
  bool wait_received(std::size_t count, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, limit, [&] { return received_.size() >= count; });
  }

 private:
  void serve() {
    char buffer[65536];
    while (!stop_.load()) {
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 20) <= 0) continue;
      sockaddr_in from{};
      socklen_t size = sizeof from;
      const ssize_t got = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &size);
      if (got < 0) continue;
      std::optional<nlohmann::json> reply;
      {
        std::lock_guard lock(mutex_);
        received_.emplace_back(buffer, static_cast<std::size_t>(got));
        arrived_.notify_all();
        if (held_) continue;
        const auto request = nlohmann::json::parse(received_.back(), nullptr, false);
        if (request.is_object()) reply = answer_(request, status_);
      }
      if (reply) {
        const std::string text = reply->dump();
        (void)::sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&from), size);
      }
    }
  }

  int fd_ = -1;
  bool bound_ = false;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::condition_variable arrived_;
  nlohmann::json status_;
  Answer answer_ = as_quenmar;
  std::vector<std::string> received_;
  bool held_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Moves `clock` until a status poll sent after this call has been answered and `shown()` holds.
// The fake counts a poll when it arrives, before the link has read the answer; the link sends its
// next poll only after that, so the second poll from here proves the first answer is shown.
template <class Shown>
bool poll_answered(FakeQuenmar& quenmar, veltra_support::ManualClock& clock, Shown shown) {
  const std::size_t before = quenmar.requests("status").size();
  return eventually([&] {
    if (quenmar.requests("status").size() > before + 1 && shown()) return true;
    clock.advance(std::chrono::milliseconds(100));
    return false;
  });
}

}  // namespace korvala_core::testing
