// The background mixer read against the simulated mixer: one result, the safety backup between
// two reads that must agree, refusals that keep the previous read, and cancelling by replacing.
#include <gtest/gtest.h>

#include <korvala_core/soundcheck/read_task.hpp>
#include <veltra_support/testing/matchers.hpp>
#include <x32sim/input_map.hpp>

#include "soundcheck/soundcheck_fixture.hpp"
#include "soundcheck_map/sim_mixer.hpp"

namespace {

using korvala_core::osc::Arg;
using korvala_core::soundcheck::BackupChoice;
using korvala_core::soundcheck::read_channels;
using korvala_core::soundcheck::read_task;
using korvala_core::soundcheck::ReadFull;
using korvala_core::soundcheck::ReadMap;
using korvala_core::soundcheck::Record;
using korvala_core::soundcheck::Task;
using korvala_core::soundcheck::TaskState;
using soundcheck_tests::stage_sim;

// Waits (real time, through the clock seam) until the read has settled.
TaskState settle(const Task& task) {
  auto clock = veltra_support::system_clock();
  const auto give_up = clock->steady_now() + std::chrono::seconds(120);
  while (task.state() == TaskState::kPending && clock->steady_now() < give_up) {
    clock->sleep_for(std::chrono::milliseconds(5));
  }
  return task.state();
}

std::size_t nodes_from(const std::vector<x32sim::LogEntry>& log, std::uint16_t port) {
  std::size_t count = 0;
  for (const auto& entry : log) count += entry.address == "/node" && entry.from.port == port;
  return count;
}

class ReadTask : public ::testing::Test {
 protected:
  void SetUp() override {
    sim = stage_sim();
    ASSERT_NE(sim, nullptr);
    mixer = sim->endpoint();
    run = korvala_core::testing::measuring_record();  // steps on 17, 29-30, 21
    run->name = "Avond";
  }
  veltra_support::Status start(BackupChoice backup) {
    return read_task(mixer, run, backup, progress, task, clock);
  }
  veltra_support::Result<korvala_core::soundcheck::ReadResult> finish() {
    EXPECT_TRUE(task.has_value());
    EXPECT_EQ(settle(*task), TaskState::kReady);
    return task->take();
  }

  std::unique_ptr<x32sim::Simulator> sim;
  std::optional<korvala_core::osc::Endpoint> mixer;
  std::optional<Record> run;
  std::shared_ptr<std::atomic<unsigned>> progress = std::make_shared<std::atomic<unsigned>>(42);
  std::optional<Task> task;
  // The backup's 5 ms pauses pass at loopback speed on a manual clock.
  std::shared_ptr<veltra_support::Clock> clock = std::make_shared<veltra_support::ManualClock>();
};

TEST_F(ReadTask, RefusalsKeepThePreviousReadAndProgress) {
  ASSERT_OK(start(BackupChoice::kMapOnly));
  progress->store(42);
  EXPECT_FAILS_WITH(read_task(std::nullopt, run, BackupChoice::kMapOnly, progress, task, clock),
                    "Verbind opnieuw met dezelfde mixer en hervat");
  EXPECT_FAILS_WITH(read_task(mixer, std::nullopt, BackupChoice::kMapOnly, progress, task, clock),
                    "Geen actieve soundcheck");
  EXPECT_EQ(progress->load(), 42u);
  auto result = finish();
  ASSERT_OK(result);
  EXPECT_TRUE(std::holds_alternative<ReadMap>(*result));
}

TEST_F(ReadTask, AMapReadDeliversExactlyOneResult) {
  ASSERT_OK(start(BackupChoice::kMapOnly));
  EXPECT_EQ(progress->load(), 0u);
  auto result = finish();
  ASSERT_OK(result);
  const auto& map = std::get<ReadMap>(*result).snapshot;
  EXPECT_EQ(map.channels.size(), 16u);
  EXPECT_EQ(map.channels.at(17).headamp, 16);
  EXPECT_EQ(task->state(), TaskState::kEnded);
  EXPECT_FAILS_WITH(task->take(), "Uitlezen is gestopt. Probeer opnieuw");
}

TEST_F(ReadTask, AFailedReadDeliversItsText) {
  sim->update_faults([](x32sim::Faults& faults) { faults.silent = true; });
  ASSERT_OK(start(BackupChoice::kWithBackup));
  EXPECT_FAILS_WITH(finish(), "Geen teruglezing van /info");
}

TEST_F(ReadTask, TheSafetyBackupSitsBetweenTwoAgreeingReads) {
  ASSERT_OK(start(BackupChoice::kWithBackup));
  auto result = finish();
  ASSERT_OK(result);
  const auto& full = std::get<ReadFull>(*result);
  EXPECT_EQ(full.backup.name, "Soundcheck Avond");
  EXPECT_OK(full.backup.validate());
  EXPECT_EQ(full.snapshot.channels.size(), 16u);
  EXPECT_EQ(progress->load(), 99u);
  // Map, scene, map: the "/info" of the second map comes after the last scene node.
  const auto addresses = x32sim::addresses(sim->log());
  EXPECT_EQ(std::count(addresses.begin(), addresses.end(), "/config/linkcfg/hadly"), 2);
  EXPECT_EQ(addresses.back(), "/config/routing/routswitch");
}

// Somebody turns a knob while the scene is copied: on a checked channel the backup is thrown
// away; on a channel no step uses it goes unnoticed.
TEST_F(ReadTask, ASettingChangedDuringTheBackupDiscardsIt) {
  struct Case {
    const char* address;
    bool discarded;
  };
  for (const Case& c : {Case{"/ch/29/preamp/trim", true}, Case{"/headamp/020/phantom", true},
                        Case{"/ch/25/preamp/trim", false}}) {
    SCOPED_TRACE(c.address);
    sim = stage_sim();
    ASSERT_NE(sim, nullptr);
    mixer = sim->endpoint();
    sim->update_faults([&](x32sim::Faults& faults) {
      faults.scene.change_after_nodes = 49 + 300;  // well inside the scene, after the first map's 49 nodes
      faults.scene.change_address = c.address;
      faults.scene.change_args = {std::string(c.address).ends_with("trim") ? Arg::Float(0.75f) : Arg::Int(1)};
    });
    ASSERT_OK(start(BackupChoice::kWithBackup));
    auto result = finish();
    if (c.discarded) {
      EXPECT_FAILS_WITH(result, "Instellingen veranderden tijdens de veiligheidskopie; begin opnieuw");
    } else {
      ASSERT_OK(result);
      EXPECT_TRUE(std::holds_alternative<ReadFull>(*result));
    }
  }
}

TEST_F(ReadTask, ANewerReadCancelsTheOlder) {
  ASSERT_OK(start(BackupChoice::kWithBackup));
  ASSERT_TRUE(sim->wait_for_log(200, std::chrono::seconds(60)));
  const std::uint16_t first_port = sim->log().front().from.port;
  ASSERT_OK(start(BackupChoice::kMapOnly));
  auto result = finish();
  ASSERT_OK(result);
  EXPECT_TRUE(std::holds_alternative<ReadMap>(*result));
  // The first read stopped before its next scene node: far from the 2117 of a whole scene.
  EXPECT_LT(nodes_from(sim->log(), first_port), 1000u);
}

TEST(ReadChannels, MetersRunsCheckEveryStageChannelOthersTheirSteps) {
  Record run = korvala_core::testing::measuring_record();
  EXPECT_EQ(read_channels(run), (std::vector<std::uint8_t>{17, 29, 30, 21}));
  run.mode = "meters";
  std::vector<std::uint8_t> stage;
  for (unsigned channel = 17; channel <= 32; ++channel) stage.push_back(static_cast<std::uint8_t>(channel));
  EXPECT_EQ(read_channels(run), stage);
}

}  // namespace
