// A Beheer Controller whose recording link talks to a REAPER double on 127.0.0.1:8080, inside a
// network namespace of the test's own, with a stepping clock that lets the test run the link's
// worker cycle by cycle (ten 50 ms slices each), so its 3 s, 15 s and 2 s rules are exact
// without waiting.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include <korvala_core/controller.hpp>
#include <nlohmann/json.hpp>
#include <veltra_network/testing/companion_doubles.hpp>
#include <veltra_support/testing/matchers.hpp>
#include <veltra_support/testing/network_namespace.hpp>

#include "recorder/fake_reaper.hpp"

namespace korvala_core::testing {

using nlohmann::json;

inline constexpr const char* kRecorderInner = "KORVALA_RECORDER_TEST_IN_NAMESPACE";

// Time moves only when a sleeper is let through one sleep at a time by the test.
class StepClock final : public veltra_support::Clock {
 public:
  SteadyPoint steady_now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  SystemPoint system_now() const override { return SystemPoint{}; }
  void sleep_for(std::chrono::nanoseconds duration) override {
    std::unique_lock lock(mutex_);
    ++entered_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return allowed_ > 0 || open_; });
    if (!open_) --allowed_;
    now_ += std::chrono::duration_cast<SteadyPoint::duration>(duration);
  }
  // Waits until some thread sleeps `count` more times (each let through at once).
  void slices(int count) {
    for (int i = 0; i < count; ++i) {
      std::unique_lock lock(mutex_);
      const std::uint64_t before = entered_;
      ++allowed_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return entered_ > before; });
    }
  }
  // Waits for the first sleep of a newly started worker.
  void first_sleep() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return entered_ > 0; });
  }
  void cycles(int count) { slices(10 * count); }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  SteadyPoint now_{};
  std::uint64_t entered_ = 0;
  int allowed_ = 0;
  bool open_ = false;
};

class RecorderWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!veltra_testing::in_network_namespace(kRecorderInner)) {
      outer_ = true;
      EXPECT_EQ(veltra_testing::rerun_in_laid_out_namespace(kRecorderInner, "ip link set lo up"), 0)
          << "the run inside the network namespace failed (output above)";
      return;
    }
    env.set("HOME", dir.path().string());  // no Quenmar: the automatic Mac search ends at once
    env.unset("KORVALA_HEADLESS");
    reaper = std::make_unique<FakeReaper>(8080);
    ASSERT_TRUE(reaper->bound());
    auto made = Controller::create(dir.path() / "mixes.json", clock);
    ASSERT_TRUE(made.ok()) << made.error();
    controller = std::make_unique<Controller>(std::move(*made));
    controller->data.device_role = "admin";
    controller->data.songs = {"Intro", "Opener"};
    controller->data.song = "Opener";
    ASSERT_OK(controller->save());
    auto paired = controller->api("pair", json{{"pin", "admin"}}, std::nullopt, std::nullopt);
    ASSERT_OK(paired);
    token = (*paired)["token"].get<std::string>();
    ASSERT_OK(call("recorder/host", json{{"host", "127.0.0.1"}}));  // starts the worker
    clock->first_sleep();
  }
  void TearDown() override {
    if (outer_) return;
    controller.reset();  // stops the worker
    clock->open();
  }

  veltra_support::Result<json> call(const std::string& path, json body = json::object()) {
    return controller->api(path, std::move(body), token, std::nullopt);
  }
  json state() {
    auto answer = call("recorder/state");
    EXPECT_TRUE(answer.ok());
    return answer.ok() ? *answer : json();
  }
  json start_command() {
    const json shown = state();
    auto answer = call("recorder/control", json{{"action", "start"}, {"song", "Opener"}, {"context", shown["context"]}});
    EXPECT_TRUE(answer.ok()) << (answer.ok() ? "" : answer.error());
    return shown;
  }
  json settings() const {
    return json::parse(veltra_testing::read_file(dir.path() / "recorder-link.json"));
  }

  bool outer_ = false;
  veltra_network::testing::EnvGuard env;
  veltra_testing::TempDir dir;
  std::shared_ptr<StepClock> clock = std::make_shared<StepClock>();
  std::unique_ptr<FakeReaper> reaper;
  std::unique_ptr<Controller> controller;
  std::string token;
};

}  // namespace korvala_core::testing
