// A run action whose phase change cannot be stored (the run record's pointer "run.json" cannot
// be replaced) pauses the run with the storage failure and starts nothing: no mixer read, no
// safety backup. The answer is the storage failure.
#include <gtest/gtest.h>

#include <filesystem>

#include "soundcheck/api_run_fixture.hpp"

namespace korvala_core::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class StoreFailure : public GuidedApiRun {
 protected:
  // Running as root, permission bits stop no write: a folder where the file belongs does.
  void break_store() {
    std::filesystem::remove_all(folder() / "run.json");
    std::filesystem::create_directories(folder() / "run.json");
  }
  void repair_store() { std::filesystem::remove_all(folder() / "run.json"); }

  // `path` answers the storage failure, the run pauses with it and nothing reads the mixer, also
  // over the band ticks that follow.
  void refused_by_store(const std::string& path, json body = json::object()) {
    const std::size_t reads_before = reads->size();
    const std::size_t backups_before = backup_files();
    sim->clear_log();
    auto answer = api(path, std::move(body));
    ASSERT_FALSE(answer.ok()) << answer->dump();
    EXPECT_EQ(answer.error().rfind("Soundcheckopslag mislukt: ", 0), 0u) << answer.error();
    EXPECT_EQ(phase(), "paused");
    EXPECT_EQ(status()["message"], answer.error());
    EXPECT_FALSE(c().soundcheck.task);
    for (int i = 0; i < 3; ++i) page_tick();
    EXPECT_EQ(reads->size(), reads_before);
    EXPECT_EQ(read_queries(), 0u);
    EXPECT_EQ(backup_files(), backups_before);
  }

  // With the store repaired the paused run resumes and reads the mixer again.
  void resumes(const std::string& into) {
    repair_store();
    sim->clear_log();
    auto resumed = api("soundcheck/resume");
    ASSERT_OK(resumed);
    EXPECT_EQ((*resumed)["phase"], into);
    leave(into);
    EXPECT_GT(read_queries(), 0u);
  }
};

TEST_F(StoreFailure, AStartReadsNothing) {
  break_store();
  refused_by_store("soundcheck/basis/start", basis_start({channel_step(17, "Zang", "Velko")}));
  resumes("preparing");
  EXPECT_EQ(phase(), "silence");
  EXPECT_TRUE(reads->back().with_backup);
}

TEST_F(StoreFailure, AMeasurementReadsNothing) {
  start_basis({channel_step(17, "Zang", "Velko")});
  break_store();
  refused_by_store("soundcheck/measure", json{{"allow_offline", true}});
  resumes("reading");
  EXPECT_EQ(phase(), "get_ready");
}

TEST_F(StoreFailure, TheEndOfAMeasurementReadsNothing) {
  start_basis({channel_step(17, "Zang", "Velko")});
  ASSERT_OK(api("soundcheck/measure", json{{"allow_offline", true}}));
  leave("reading");
  run_clock->advance(3s);
  page_tick();
  ASSERT_EQ(phase(), "measuring");
  const std::size_t reads_before = reads->size();
  break_store();
  sim->clear_log();
  run_clock->advance(10s);
  page_tick();
  EXPECT_EQ(phase(), "paused");
  EXPECT_EQ(c().soundcheck.message.rfind("Soundcheckopslag mislukt: ", 0), 0u) << c().soundcheck.message;
  EXPECT_FALSE(c().soundcheck.task);
  page_tick();
  EXPECT_EQ(reads->size(), reads_before);
  EXPECT_EQ(read_queries(), 0u);
}

TEST_F(StoreFailure, AnAcceptTakesNoBackup) {
  start_basis({channel_step(17, "Zang", "Velko")});
  ASSERT_OK(api("soundcheck/measure", json{{"allow_offline", true}}));
  measure_to_result(-20.0);
  ASSERT_OK(api("soundcheck/next"));
  ASSERT_EQ(phase(), "summary");
  break_store();
  refused_by_store("soundcheck/basis/accept");
  EXPECT_FALSE(std::filesystem::exists(folder() / "active.json"));
}

TEST_F(StoreFailure, AResumeAfterARestartTakesNoBackup) {
  start_basis({channel_step(17, "Zang", "Velko")});
  ASSERT_OK(api("soundcheck/pause"));
  open();  // the app restarted: the run is back, paused, with nothing read yet
  ASSERT_EQ(phase(), "paused");
  break_store();
  refused_by_store("soundcheck/resume");
  resumes("preparing");
  EXPECT_TRUE(reads->back().with_backup);
}

}  // namespace
}  // namespace korvala_core::testing
