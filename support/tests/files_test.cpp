/*
 * Exercises atomic writing, capped reading and the choice of data folder against the real file
 * system, with a fresh temporary folder for the tests that touch files. A write goes to a
 * temporary name and is then renamed over the target, so the checks look at both names afterwards.
 * Reads are judged by the kind of error as well as by content. The data folder test changes the
 * process environment and puts HOME back at the end.
 */
#include <veltra_support/files.hpp>

#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <veltra_support/testing/matchers.hpp>

namespace {

using veltra_support::FileError;
using veltra_support::read_capped;
using veltra_support::write_atomic;
using veltra_testing::TempDir;

TEST(WriteAtomic, ReplacesContentAndKeepsModeFromTheStart) {
  TempDir dir;
  const auto target = dir.path() / "mixes.json";
  ASSERT_OK(write_atomic(target, "old", {.mode = 0600, .temp = dir.path() / "mixes.tmp"}));
  ASSERT_OK(write_atomic(target, "new", {.mode = 0600, .temp = dir.path() / "mixes.tmp"}));
  EXPECT_EQ(veltra_testing::read_file(target), "new");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "mixes.tmp"));
}

TEST(WriteAtomic, StaleTempFileIsReplacedButAFolderInItsPlaceFails) {
  TempDir dir;
  const auto target = dir.path() / "data.json";
  const auto temp = dir.path() / "data.tmp";
  // Leaves a file under the temporary name, as an interrupted write would; it must not block the
  // next write.
  veltra_support::write_exclusive(temp, "stale", 0600).ok();
  EXPECT_OK(write_atomic(target, "fresh", {.temp = temp}));
  EXPECT_EQ(veltra_testing::read_file(target), "fresh");

  // The name is free again because the write above renamed its temporary file onto the target.
  std::filesystem::create_directory(temp);
  auto failed = write_atomic(target, "lost", {.temp = temp});
  ASSERT_FALSE(failed.ok());
  // The failure comes before the rename, so the old content is untouched.
  EXPECT_EQ(veltra_testing::read_file(target), "fresh");
}

// After the rename the new content is in place: a failing folder flush is reported with the
// written result, never as a failed write that a caller would undo.
TEST(WriteAtomic, AFailedFolderFlushAfterTheRenameIsACommittedWrite) {
  TempDir dir;
  const auto target = dir.path() / "mixes.json";
  ASSERT_OK(write_atomic(target, "old"));
  // The lambda confines the simulated flush failure to one write; the later write must flush
  // normally.
  auto written = [&] {
    veltra_testing::FailingFolderFlush failing;
    return write_atomic(target, "new", {.mode = 0600, .temp = dir.path() / "mixes.tmp"});
  }();
  ASSERT_OK(written);
  // The write counts as successful and carries the flush error as extra information, so callers
  // have to look at this field to notice it.
  EXPECT_EQ(written->folder_not_flushed, "Input/output error");
  EXPECT_EQ(veltra_testing::read_file(target), "new");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "mixes.tmp"));

  auto flushed = write_atomic(target, "newer");
  ASSERT_OK(flushed);
  EXPECT_FALSE(flushed->folder_not_flushed);
}

TEST(WriteAtomic, RandomTempNamesLeaveNothingBehind) {
  TempDir dir;
  // No temporary name is given here, so one is chosen by the writer; a leftover would raise the
  // entry count below to 2.
  ASSERT_OK(write_atomic(dir.path() / "a.json", "{}"));
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(ReadCapped, ReportsMissingTooLargeAndFolders) {
  TempDir dir;
  auto missing = read_capped(dir.path() / "none", 10);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, FileError::Kind::kNotFound);
  EXPECT_EQ(veltra_support::os_error_text(missing.error().code), "No such file or directory (os error 2)");

  ASSERT_OK(write_atomic(dir.path() / "f", "0123456789A"));
  // The file holds 11 bytes. A cap of 10 refuses it instead of returning a shortened text, and a
  // cap of 11 accepts it, so the cap itself is still allowed.
  auto large = read_capped(dir.path() / "f", 10);
  ASSERT_FALSE(large.ok());
  EXPECT_EQ(large.error().kind, FileError::Kind::kTooLarge);
  auto fits = read_capped(dir.path() / "f", 11);
  ASSERT_OK(fits);
  EXPECT_EQ(*fits, "0123456789A");

  auto folder = read_capped(dir.path(), 10);
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().kind, FileError::Kind::kNotRegular);
  // A folder shares its error kind with FIFOs and devices; the code tells it apart.
  EXPECT_EQ(veltra_support::os_error_text(folder.error().code), "Is a directory (os error 21)");
}

TEST(ReadCapped, AFifoOrDeviceInPlaceOfTheFileIsRefusedWithoutWaitingForAWriter) {
  // A FIFO without a writer would hold a plain open for good; the reader must not block on it,
  // nor on a link to it.
  TempDir dir;
  const auto fifo = dir.path() / "endpoint.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_symlink(fifo, dir.path() / "link.json");
  // Covers a FIFO, a link to it and a character device. A reader that waited for a writer would
  // hang this test rather than fail it.
  for (const auto& path : {fifo, dir.path() / "link.json", std::filesystem::path("/dev/null")}) {
    auto read = read_capped(path, 2048);
    ASSERT_FALSE(read.ok()) << path;
    EXPECT_EQ(read.error().kind, FileError::Kind::kNotRegular) << path;
  }
  // A regular file behind a link still reads.
  ASSERT_OK(write_atomic(dir.path() / "f", "{}"));
  std::filesystem::create_symlink(dir.path() / "f", dir.path() / "to-f");
  auto linked = read_capped(dir.path() / "to-f", 10);
  ASSERT_OK(linked);
  EXPECT_EQ(*linked, "{}");
}

TEST(DataFolder, EnvironmentWinsOverHome) {
  const char* saved_home = std::getenv("HOME");
  // Copied into a string because the setenv calls below may invalidate the pointer from getenv. An
  // empty optional records that HOME was not set at all, which differs from being set to nothing.
  const std::optional<std::string> home = saved_home ? std::optional<std::string>(saved_home) : std::nullopt;
  ::setenv("VELTRA_TEST_FOLDER", "/tmp/x", 1);
  EXPECT_EQ(veltra_support::data_folder("VELTRA_TEST_FOLDER", "app.id"), std::filesystem::path("/tmp/x"));
  ::setenv("VELTRA_TEST_FOLDER", "", 1);
  ::setenv("HOME", "/home/band", 1);
  // A variable set to an empty string counts as unset, so the folder under HOME is used.
  EXPECT_EQ(veltra_support::data_folder("VELTRA_TEST_FOLDER", "app.id"),
            std::filesystem::path("/home/band/Library/Application Support/app.id"));
  ::setenv("VELTRA_TEST_FOLDER", "/tmp/x", 1);
  // The override variable is set again here, yet this function looks only at HOME.
  EXPECT_EQ(veltra_support::platform_data_folder("app.id"),
            std::filesystem::path("/home/band/Library/Application Support/app.id"));
  ::unsetenv("VELTRA_TEST_FOLDER");
  ::setenv("HOME", "", 1);
  // With neither the variable nor a usable HOME there is no folder, rather than a relative path.
  EXPECT_EQ(veltra_support::data_folder("VELTRA_TEST_FOLDER", "app.id"), std::nullopt);
  EXPECT_EQ(veltra_support::platform_data_folder("app.id"), std::nullopt);
  // The checks above are EXPECT, which carries on after a failure; an ASSERT would return early
  // and leave the changed HOME to later tests.
  if (home) ::setenv("HOME", home->c_str(), 1);
  else ::unsetenv("HOME");
}

}  // namespace
