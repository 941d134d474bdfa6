/*
 * Runs real writes into temporary folders to pin what a caller of the durable write may rely on.
 * Content first goes to a uniquely named sibling, which a rename then puts in the target's place,
 * so the point of failure decides which file holds the new content. A failure before or at the
 * rename leaves the target as it was, while a failed folder flush comes after it. The checksum
 * test stands apart and fixes the digest's spelling.
 */
#include <korvala_core/scenes/durable.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include <veltra_support/testing/matchers.hpp>

#include "scenes/scene_samples.hpp"

namespace korvala_core::scenes {
namespace {

using veltra_testing::read_file;
using veltra_testing::TempDir;

// Looks one level deep and returns a sorted set, so comparisons don't depend on the order in which
// the directory is iterated.
std::set<std::string> names_in(const std::filesystem::path& folder) {
  std::set<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) out.insert(entry.path().filename().string());
  return out;
}

TEST(Durable, CreatesMissingFoldersAndReplacesWholeFiles) {
  TempDir dir;
  const auto target = dir.path() / "a" / "b" / "index.json";
  ASSERT_OK(durable(target, "eerste"));
  EXPECT_EQ(read_file(target), "eerste");
  // Empty content is a valid write: the target stays as a file of zero bytes and is not removed.
  ASSERT_OK(durable(target, ""));
  EXPECT_EQ(read_file(target), "");
  EXPECT_TRUE(std::filesystem::is_regular_file(target));
  // No temporary sibling is left after a successful write.
  EXPECT_EQ(names_in(target.parent_path()), std::set<std::string>{"index.json"});
}

TEST(Durable, TemporaryNameTakesThePlaceOfTheExtension) {
  const std::string hex(32, 'a');
  struct Case {
    const char* target;
    const char* temp;
  };
  // Just the last extension gives way, so "a.b.json" keeps "a.b". A leading dot starts no
  // extension, so ".hidden" keeps its whole name and the suffix is appended, as with "journal".
  for (const Case& c : {Case{"/d/index.json", "/d/index.aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.tmp"},
                        Case{"/d/a.b.json", "/d/a.b.aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.tmp"},
                        Case{"/d/journal", "/d/journal.aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.tmp"},
                        Case{"/d/.hidden", "/d/.hidden.aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.tmp"},
                        Case{"plain.scn", "plain.aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.tmp"}}) {
    EXPECT_EQ(temporary_name(c.target, hex).string(), c.temp) << c.target;
  }
}

TEST(Durable, FailureAnswersThePlatformTextAndKeepsTheTarget) {
  TempDir dir;
  scenes::testing::write_text(dir.path() / "file", "x");
  EXPECT_FAILS_WITH(durable(dir.path() / "file" / "index.json", "y"), "Not a directory (os error 20)");

  // A folder in the target's place: the rename fails, the complete temporary file stays.
  std::filesystem::create_directories(dir.path() / "busy" / "index.json" / "inside");
  EXPECT_FALSE(durable(dir.path() / "busy" / "index.json", "nieuw").ok());
  const auto names = names_in(dir.path() / "busy");
  ASSERT_EQ(names.size(), 2u);
  for (const auto& name : names) {
    if (name == "index.json") continue;
    // 42 characters are 6 for "index.", 32 for the hex part and 4 for ".tmp".
    EXPECT_TRUE(name.starts_with("index.") && name.ends_with(".tmp") && name.size() == 42) << name;
    EXPECT_EQ(read_file(dir.path() / "busy" / name), "nieuw");
  }
}

// The folder flush after the rename fails: the target already holds the new content. The plain
// write reports the failure; the kept write counts it as written and reports it on stderr.
TEST(Durable, AFolderFlushFailingAfterTheRenameIsToldApart) {
  TempDir dir;
  const auto target = dir.path() / "index.json";
  // Stays in scope to the end of the test, so the three writes below all meet the failing flush.
  veltra_testing::FailingFolderFlush failing;
  EXPECT_FAILS_WITH(durable(target, "eerste"), "Input/output error (os error 5)");
  EXPECT_EQ(read_file(target), "eerste");
  auto written = durable_write(target, "tweede");
  ASSERT_OK(written);
  EXPECT_EQ(written->folder_not_flushed, "Input/output error (os error 5)");
  EXPECT_EQ(read_file(target), "tweede");
  ::testing::internal::CaptureStderr();
  EXPECT_OK(durable_kept(target, "derde"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "korvala: index.json bewaard, map niet weggeschreven: Input/output error (os error 5)\n");
  EXPECT_EQ(read_file(target), "derde");
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"index.json"});
}

TEST(Checksum, IsLowerCaseSha256) {
  EXPECT_EQ(checksum("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(checksum(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace korvala_core::scenes
