// Doubles of the companion link for tests of every library: environment changes undone at the
// end of a test, and a hand-written listener that answers whatever a test wants. Test code only.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <veltra_network/companion.hpp>
#include <veltra_network/tcp.hpp>
#include <veltra_network/wire.hpp>

namespace veltra_network::testing {

// Sets or unsets environment variables for one test and restores them afterwards.
class EnvGuard {
 public:
  EnvGuard() = default;
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  ~EnvGuard() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }
  void set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
  }
  // No data folder override and no test-environment marker: the state of an installed app.
  void clear_app_environment() {
    for (const char* name : {"VELTRA_SHOW_DATA", "KORVALA_NATIVE_DATA", "VELTRA_QUENMAR_DATA", "VELTRA_RUVO_DEV_ORIGIN",
                             "VELTRA_BACKGROUND"}) {
      unset(name);
    }
  }

 private:
  void remember(const std::string& name) {
    const char* old = ::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A listener that runs the responder's handshake for each connection and answers each request
// with `answer(request)`; nothing when the function returns null.
class FakeListener {
 public:
  using Answer = std::function<nlohmann::json(const nlohmann::json&)>;

  explicit FakeListener(Answer answer, std::vector<std::uint8_t> key = std::vector<std::uint8_t>(32, 0x42))
      : key_(std::move(key)), answer_(std::move(answer)) {
    auto listener = TcpListener::bind_loopback(0);
    EXPECT_TRUE(listener.ok());
    port_ = *listener->local_port();
    thread_ = std::thread([this, l = std::move(listener).value()]() mutable {
      while (!stop_.load()) {
        auto stream = l.accept(std::chrono::milliseconds(20));
        if (!stream.ok() || !*stream) continue;
        auto channel = wire::Wire::connect_domain(std::move(**stream), key_, wire::Side::kResponder,
                                                  companion::kDomain);
        if (!channel) continue;
        auto request = channel->read();
        if (!request) continue;
        {
          std::lock_guard lock(mutex_);
          requests_.push_back(*request);
        }
        auto reply = answer_(*request);
        if (!reply.is_null()) (void)channel->send(reply);
      }
    });
  }
  ~FakeListener() {
    stop_.store(true);
    thread_.join();
  }

  companion::Endpoint endpoint(companion::App app) const {
    companion::Endpoint e;
    e.app = app;
    e.port = port_;
    std::copy(key_.begin(), key_.end(), e.key.begin());
    return e;
  }
  std::vector<nlohmann::json> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  std::vector<std::uint8_t> key_;
  Answer answer_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<nlohmann::json> requests_;
  std::thread thread_;
};

}  // namespace veltra_network::testing
