// Doubles for the guided run's two workers and a runtime on a temporary soundcheck folder with
// a manual clock. The read double delivers only what a real read delivers (one input map, one
// map with a backup, one error text, or a thread that ended without a result); the meter
// double hands out the frames a test queued, as the real worker's channel does.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <korvala_core/soundcheck/runtime.hpp>
#include <veltra_support/testing/matchers.hpp>

#include "soundcheck_fixture.hpp"

namespace korvala_core::testing {

struct FakeMixer {
  std::vector<soundcheck::ReadJob> reads;      // every read started, in order
  std::deque<soundcheck::TakenRead> answers;   // what the running read delivers next
  std::vector<osc::Endpoint> meters;           // every meter worker started
  std::deque<soundcheck_stats::Frame> frames;  // waiting in the running meter's channel
  std::optional<std::string> meter_error;      // the next meter start fails with it
  int meters_running = 0;
  int reads_running = 0;
};

class FakeRead final : public soundcheck::ReadHandle {
 public:
  explicit FakeRead(std::shared_ptr<FakeMixer> mixer) : mixer_(std::move(mixer)) { ++mixer_->reads_running; }
  ~FakeRead() override { --mixer_->reads_running; }
  soundcheck::TakenRead take() override {
    if (mixer_->answers.empty()) return {};
    auto answer = std::move(mixer_->answers.front());
    mixer_->answers.pop_front();
    return answer;
  }

 private:
  std::shared_ptr<FakeMixer> mixer_;
};

class FakeMeter final : public soundcheck::MeterHandle {
 public:
  explicit FakeMeter(std::shared_ptr<FakeMixer> mixer) : mixer_(std::move(mixer)) { ++mixer_->meters_running; }
  ~FakeMeter() override {
    --mixer_->meters_running;
    mixer_->frames.clear();  // frames still queued go with the channel
  }
  std::size_t take(std::vector<soundcheck_stats::Frame>& out, std::size_t max) override {
    std::size_t n = 0;
    while (n < max && !mixer_->frames.empty()) {
      out.push_back(mixer_->frames.front());
      mixer_->frames.pop_front();
      ++n;
    }
    return n;
  }

 private:
  std::shared_ptr<FakeMixer> mixer_;
};

inline soundcheck::Workers fake_workers(const std::shared_ptr<FakeMixer>& mixer) {
  soundcheck::Workers workers;
  workers.read = [mixer](soundcheck::ReadJob job) -> veltra_support::Result<std::unique_ptr<soundcheck::ReadHandle>> {
    mixer->reads.push_back(std::move(job));
    return std::unique_ptr<soundcheck::ReadHandle>(std::make_unique<FakeRead>(mixer));
  };
  workers.meter = [mixer](osc::Endpoint at) -> veltra_support::Result<std::unique_ptr<soundcheck::MeterHandle>> {
    if (mixer->meter_error) return veltra_support::fail(*std::exchange(mixer->meter_error, std::nullopt));
    mixer->meters.push_back(at);
    return std::unique_ptr<soundcheck::MeterHandle>(std::make_unique<FakeMeter>(mixer));
  };
  return workers;
}

inline soundcheck::TakenRead map_answer(soundcheck_map::Snapshot map = stage_snapshot()) {
  soundcheck::TakenRead answer;
  answer.kind = soundcheck::TakenRead::Kind::kMap;
  answer.map = std::move(map);
  return answer;
}

inline soundcheck::TakenRead error_answer(std::string text) {
  soundcheck::TakenRead answer;
  answer.kind = soundcheck::TakenRead::Kind::kError;
  answer.error = std::move(text);
  return answer;
}

// A frame as the meter worker delivers it, every level at `db`.
inline soundcheck_stats::Frame frame_at(double db, veltra_support::Clock::SteadyPoint at, std::uint64_t t_ms = 0) {
  soundcheck_stats::Frame frame;
  frame.levels_db.fill(db);
  frame.elapsed_ms = t_ms;
  frame.received_at = at;
  return frame;
}

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }

  // (Re)opens the runtime on the folder, as a restarted app does.
  void reopen() {
    runtime = std::make_unique<soundcheck::Runtime>(soundcheck::Runtime::open(folder(), clock, fake_workers(mixer)));
    runtime->mixer = kMixer;
  }

  soundcheck::Runtime& r() { return *runtime; }

  // A meters-only test started as the app API starts it, then taken into "meters".
  void start_meters() {
    ASSERT_OK(r().start_run(r().new_record("Meters testen", "meters"), kMixer, "start", false));
    mixer->answers.push_back(map_answer());
    tick();
    ASSERT_EQ(r().run->phase, "meters");
  }

  void tick() { r().tick(catalog); }
  // Time passes, the page reports that it is shown (as it does before every status poll) and
  // the band tick runs.
  void page_tick(std::chrono::nanoseconds d) {
    advance(d);
    r().foreground(true);
    tick();
  }
  void advance(std::chrono::nanoseconds d) { clock->advance(d); }
  std::filesystem::path folder() const { return dir.path() / "soundcheck"; }

  static constexpr osc::Endpoint kMixer{osc::Ipv4{0xC0A83202u}, 10023};

  veltra_testing::TempDir dir;
  std::shared_ptr<veltra_support::ManualClock> clock = std::make_shared<veltra_support::ManualClock>();
  std::shared_ptr<FakeMixer> mixer = std::make_shared<FakeMixer>();
  scenes::Catalog catalog = scenes::Catalog::blocked(dir.path() / "scene-backups", "niet gebruikt");
  std::unique_ptr<soundcheck::Runtime> runtime;
};

}  // namespace korvala_core::testing
