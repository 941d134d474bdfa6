// What the relay's tests share: a clock whose time only the test moves (sleeps wait for it), a
// browser connection's queue that records the stream frames, grant claims of the band's members
// and a relay on a fresh data folder.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <veltra_browser_bridge/stream.hpp>
#include <veltra_ruvo/web/relay.hpp>
#include <veltra_support/clock.hpp>
#include <veltra_support/testing/matchers.hpp>

namespace veltra_ruvo::web::testing {

inline constexpr auto kLimit = std::chrono::seconds(60);

// Time moves only by advance(); a sleeping thread wakes once the time it waits for has come.
class StepClock final : public veltra_support::Clock {
 public:
  SteadyPoint steady_now() const override {
    std::lock_guard held(mutex_);
    return steady_;
  }
  SystemPoint system_now() const override {
    std::lock_guard held(mutex_);
    return system_;
  }
  bool is_manual() const override { return true; }
  void sleep_for(std::chrono::nanoseconds duration) override {
    std::unique_lock held(mutex_);
    const auto until = steady_ + duration;
    ++sleepers_;
    ++sleeps_;
    changed_.notify_all();
    changed_.wait(held, [&] { return released_ || steady_ >= until; });
    --sleepers_;
  }
  void advance(std::chrono::nanoseconds duration) {
    std::lock_guard held(mutex_);
    steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(duration);
    system_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(duration);
    changed_.notify_all();
  }
  // Moves on by `duration` once a thread sleeps, and waits until it sleeps again: one step of
  // the maintenance thread, the only thread of the relay that sleeps.
  void step(std::chrono::nanoseconds duration) {
    std::uint64_t before = 0;
    {
      std::unique_lock held(mutex_);
      changed_.wait_for(held, kLimit, [&] { return sleepers_ > 0; });
      before = sleeps_;
    }
    advance(duration);
    std::unique_lock held(mutex_);
    changed_.wait_for(held, kLimit, [&] { return sleeps_ > before; });
  }
  void release() {
    std::lock_guard held(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  SteadyPoint steady_{std::chrono::hours(1000)};
  SystemPoint system_{std::chrono::seconds(1'800'000'000)};
  int sleepers_ = 0;
  std::uint64_t sleeps_ = 0;
  bool released_ = false;
};

// A browser connection's outbound queue: keeps every frame, wakes waiters, can be closed.
class Frames final : public veltra_browser_bridge::stream::Outbound {
 public:
  bool send(nlohmann::json frame) override {
    std::lock_guard held(mutex_);
    if (closed_) return false;
    frames_.push_back(std::move(frame));
    changed_.notify_all();
    return true;
  }
  bool closed() const override {
    std::lock_guard held(mutex_);
    return closed_;
  }
  void close() {
    std::lock_guard held(mutex_);
    closed_ = true;
  }
  // The frames of `stream` once its "end" or "failed" arrived (empty after the wait limit).
  std::vector<nlohmann::json> finished(const std::string& stream) const {
    std::unique_lock held(mutex_);
    std::vector<nlohmann::json> found;
    changed_.wait_for(held, kLimit, [&] {
      found.clear();
      for (const auto& frame : frames_) {
        if (frame["stream"] == stream) found.push_back(frame);
      }
      return !found.empty() && (found.back()["event"] == "end" || found.back()["event"] == "failed");
    });
    return found;
  }
  std::vector<nlohmann::json> all() const {
    std::lock_guard held(mutex_);
    return frames_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<nlohmann::json> frames_;
  bool closed_ = false;
};

inline veltra_browser_bridge::grants::Claims claims(const std::string& service, std::optional<std::string> member,
                                                    bool writable, const std::string& id = "grant-1") {
  veltra_browser_bridge::grants::Claims c;
  c.id = id;
  c.service = service;
  c.member = std::move(member);
  c.writable = writable;
  c.namespace_ = "band-1";
  c.issuer = "bridge-1";
  c.issued = 1'700'000'000;
  c.expires = 0;
  return c;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() /
              ("ruvo-web-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override {
    std::weak_ptr<Relay> left = relay_;
    relay_.reset();
    clock_->release();
    // Request threads keep the relay until they are done and the maintenance thread while it
    // works; both read this fixture's members, so the fixture outlives them.
    EXPECT_TRUE(veltra_testing::eventually([&] { return left.expired(); }));
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  std::filesystem::path store_path() const { return folder_ / "ruvo-web.json"; }

  Target target() const { return Target{origin_, "dev-token", "Korvala test"}; }
  TargetSource target_source() {
    return [this]() -> veltra_support::Result<Target> {
      if (!target_error_.empty()) return veltra_support::fail(target_error_);
      return target();
    };
  }

  veltra_support::Result<std::shared_ptr<Relay>> create(const std::string& namespace_ = "mix") {
    return Relay::create(folder_, namespace_, target_source(), Options{clock_});
  }

  std::shared_ptr<Relay>& relay(const std::string& namespace_ = "mix") {
    if (!relay_) {
      auto made = create(namespace_);
      EXPECT_TRUE(made.ok()) << made.error();
      if (made.ok()) relay_ = *made;
    }
    return relay_;
  }

  // Starts one request of the browser `browser` on its own connection queue.
  veltra_support::Status start(const std::string& stream, const std::string& kind, nlohmann::json body,
                               veltra_browser_bridge::grants::Claims c) {
    return relay()->start(veltra_browser_bridge::stream::RuvoRequest{std::move(c), "Zaaltablet", kind, std::move(body)},
                          veltra_browser_bridge::stream::RuvoSink(stream, closed_, frames_));
  }
  veltra_support::Status start(const std::string& stream, const std::string& kind, nlohmann::json body = nlohmann::json::object()) {
    return start(stream, kind, std::move(body), claims("mix", "Velko", true));
  }

  std::shared_ptr<StepClock> clock_ = std::make_shared<StepClock>();
  std::string origin_ = "http://127.0.0.1:9";
  std::shared_ptr<Frames> frames_ = std::make_shared<Frames>();
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Relay> relay_;
  std::filesystem::path folder_;
  std::string target_error_;
};

}  // namespace veltra_ruvo::web::testing
