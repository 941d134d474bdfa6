// The soundcheck folder's files: the capped reader, the crash-safe writer, the run store with its
// pointer, and the loading of an interrupted run as a paused one.
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include <korvala_core/soundcheck/files.hpp>
#include <veltra_support/files.hpp>
#include <veltra_support/testing/matchers.hpp>

#include "soundcheck/soundcheck_fixture.hpp"

namespace korvala_core::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using soundcheck::Record;

// Writes raw bytes without going through write_json, so a test can plant what the writer would not
// produce, such as an oversized file or a pointer with a malformed id.
void put(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

class SoundcheckFiles : public ::testing::Test {
 protected:
  fs::path folder() const { return dir_.path() / "soundcheck"; }
  // Mirrors the path store_run writes to. The id goes in as given, so an id in another case yields
  // another file name.
  fs::path run_file(const std::string& id) const { return folder() / "runs" / (id + ".json"); }

 private:
  // GoogleTest builds a new fixture for each test, so no test sees a run or pointer stored by
  // another.
  veltra_testing::TempDir dir_;
};

TEST_F(SoundcheckFiles, ReadCapAndCompactWrites) {
  const soundcheck::Basis basis = sealed_basis();
  const fs::path path = soundcheck::basis_path(folder(), basis.id);
  EXPECT_EQ(path.filename(), "basis-3f2b8c1e-6a7d-4e5f-9b0a-1c2d3e4f5a6b.json");
  ASSERT_OK(soundcheck::write_json(path, basis));
  EXPECT_EQ(veltra_testing::read_file(path), soundcheck::to_text(basis));
  auto back = soundcheck::read_json<soundcheck::Basis>(path);
  ASSERT_OK(back);
  EXPECT_OK(back->validate());

  // Exactly 2 MiB is read (trailing white space is allowed); one byte more is refused unread.
  const std::string text = soundcheck::to_text(basis);
  // The padding brings the total to exactly the cap: text.size() + (kMaxFileBytes - text.size()).
  // This needs a text shorter than the cap, since the unsigned subtraction would wrap otherwise.
  put(path, text + std::string(soundcheck::kMaxFileBytes - text.size(), '\n'));
  EXPECT_OK(soundcheck::read_json<soundcheck::Basis>(path));
  put(path, text + std::string(soundcheck::kMaxFileBytes + 1 - text.size(), '\n'));
  EXPECT_FAILS_WITH(soundcheck::read_json<soundcheck::Basis>(path), "Soundcheckbestand te groot");
  // The refusal leaves the file as it was, neither truncated nor removed.
  EXPECT_EQ(fs::file_size(path), soundcheck::kMaxFileBytes + 1);
  EXPECT_FAILS_WITH(soundcheck::read_json<json>(folder() / "missing.json"), veltra_support::os_error_text(ENOENT));

  // nlohmann::json keeps object keys sorted, so "current" comes out before "through" although it
  // was given second. The value 1714550400000 does not fit in 32 bits and must come back as a
  // plain integer, without exponent or fraction.
  ASSERT_OK(soundcheck::write_json(folder() / "check-cycle.json",
                                   json{{"through", std::uint64_t{1714550400000}}, {"current", "c"}}));
  EXPECT_EQ(veltra_testing::read_file(folder() / "check-cycle.json"), R"({"current":"c","through":1714550400000})");
}

TEST_F(SoundcheckFiles, StoreThenPointer) {
  const Record run = measuring_record();
  ASSERT_OK(soundcheck::store_run(folder(), run));
  EXPECT_EQ(veltra_testing::read_file(run_file(run.id)), soundcheck::to_text(run));
  EXPECT_EQ(veltra_testing::read_file(folder() / "run.json"), R"({"id":"0b1c2d3e-4f5a-4b6c-8d7e-9f0a1b2c3d4e"})");

  // The disk refuses the next run's record file: the pointer still names the run before.
  Record next = run;
  next.id = "5d6e7f80-1a2b-4c3d-9e4f-a5b6c7d8e9f0";
  // A directory standing where the record file belongs makes the write fail with EISDIR, whatever
  // rights the test runs with.
  fs::create_directories(run_file(next.id));
  const auto refused = soundcheck::store_run(folder(), next);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), veltra_support::os_error_text(EISDIR));
  EXPECT_EQ(soundcheck::storage_failed(refused.error()), "Soundcheckopslag mislukt: " + refused.error());
  // This pins the order inside store_run: record first, pointer second. The other way round, a
  // failed record write would leave a pointer to a run that cannot be loaded, and the earlier run
  // would be out of reach.
  EXPECT_EQ(veltra_testing::read_file(folder() / "run.json"), R"({"id":"0b1c2d3e-4f5a-4b6c-8d7e-9f0a1b2c3d4e"})");
}

TEST_F(SoundcheckFiles, InterruptedRunOpensPaused) {
  Record run = measuring_record();
  ASSERT_OK(soundcheck::store_run(folder(), run));
  const std::string stored = veltra_testing::read_file(run_file(run.id));
  // The clock value 1000 lies below the stored revision, so the revision expected further down
  // comes from the record: run.rev + 1.
  const auto last = soundcheck::load_last_run(folder(), 1000);
  ASSERT_TRUE(last.run);
  EXPECT_EQ(last.run->phase, "paused");
  EXPECT_EQ(last.message,
            "Onderbroken soundcheck. Hervatten leest alles opnieuw; er worden geen mixerinstellingen automatisch "
            "herhaald.");
  EXPECT_EQ(last.rev, run.rev + 1);
  // The whole record is compared, so phase is the one field that loading may alter. The record's
  // own rev stays at run.rev; the raised revision is found in last.rev alone.
  Record expected = run;
  expected.phase = "paused";
  EXPECT_EQ(*last.run, expected);
  // Loading does not write: the paused phase exists in memory while the file keeps the phase it
  // was stored with.
  EXPECT_EQ(veltra_testing::read_file(run_file(run.id)), stored);
  // The wall clock ahead of the stored revision wins.
  EXPECT_EQ(soundcheck::load_last_run(folder(), run.rev + 50).rev, run.rev + 50);
}

TEST_F(SoundcheckFiles, WhatIsNotLoaded) {
  // A rejected run looks just like no run at all: no record, no message, and the revision equal to
  // the clock value passed in. The rev of the rejected record is not taken over.
  const auto nothing = [&](const std::string& what) {
    const auto last = soundcheck::load_last_run(folder(), 777);
    EXPECT_FALSE(last.run) << what;
    EXPECT_EQ(last.message, "") << what;
    EXPECT_EQ(last.rev, 777u) << what;
  };
  nothing("empty folder");
  for (const char* phase : {"done", "aborted"}) {
    Record run = measuring_record();
    run.phase = phase;
    ASSERT_OK(soundcheck::store_run(folder(), run));
    nothing(phase);
  }
  Record past = measuring_record();
  // The index may run up to steps.size(), which means every step has been dealt with. One beyond
  // that is refused.
  past.index = past.steps.size() + 1;
  ASSERT_OK(soundcheck::store_run(folder(), past));
  nothing("index past the steps");
  Record at_end = measuring_record();
  // The accepted side of the same boundary. It also shows that the refusals around it come from
  // the changed field and not from the way the run is stored.
  at_end.index = at_end.steps.size();
  ASSERT_OK(soundcheck::store_run(folder(), at_end));
  EXPECT_TRUE(soundcheck::load_last_run(folder(), 0).run);
  Record bad_steps = measuring_record();
  // store_run writes this record without complaint, so the steps are validated at loading time.
  bad_steps.steps[0].player = "Niemand";
  ASSERT_OK(soundcheck::store_run(folder(), bad_steps));
  nothing("steps that fail validation");

  // An upper-case id leads to the file of that exact name, whose lower-case record is not taken.
  const Record run = measuring_record();
  std::string upper = run.id;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF. Digits and hyphens pass through unchanged.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  put(run_file(upper), soundcheck::to_text(run));
  put(folder() / "run.json", R"({"id":")" + upper + R"("})");
  nothing("upper-case pointer");
  // The record is placed exactly where "../runs/x" would lead from the runs folder, so the refusal
  // cannot be put down to a missing file; the id itself has to be rejected.
  put(folder() / "runs" / "x.json", soundcheck::to_text(run));
  put(folder() / "run.json", R"({"id":"../runs/x"})");
  nothing("a path for an id");
  put(folder() / "run.json", R"({"id":7})");
  nothing("a number for an id");
  Record unreadable = measuring_record();
  // JSON has no notation for NaN, so the stored text cannot give this level back as a number.
  // Storing still succeeds and the record is dropped on loading.
  unreadable.measurements[17].level_db = std::nan("");
  ASSERT_OK(soundcheck::store_run(folder(), unreadable));
  nothing("a float that is not finite");
}

}  // namespace
}  // namespace korvala_core::testing
