// The relay's store file through `Relay::create` and `write`: what is read, what refuses the
// relay (the file then stays byte for byte), and how a save replaces the file.
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include <veltra_ruvo/web/relay.hpp>
#include <veltra_ruvo/web/store.hpp>

#include "relay_fixture.hpp"

namespace veltra_ruvo::web::testing {
namespace {

using nlohmann::json;

// Checks how the relay's store file is read at `Relay::create` and replaced by `write`. Small
// builders produce store text with a chosen number of records and deletions, and the tests damage
// one detail, put the text on disk and create a relay from it. A refusal must leave the file
// untouched, while an accepted file may be cleaned up and rewritten during creation. The tests
// share the fixture's folder and clock, so obstacles placed at a path are removed before the next
// step uses it.
const std::string kConversation = "0b3f8a5e-2c1d-4e6f-9a7b-1c2d3e4f5a6b";

// Makes a 64-character record name by writing the decimal number over the end of a row of zeros:
// `key(12)` is 62 zeros and "12". Decimal digits are also lower-case hex, so the names are valid,
// and different numbers give different names. `n` must not be negative, as a minus sign would end
// up in the name.
std::string key(int n) {
  std::string text(64, '0');
  const std::string digits = std::to_string(n);
  text.replace(64 - digits.size(), digits.size(), digits);
  return text;
}

// Leaves out `issuer_hash` and `grant_expires`, so it also stands for a record that has to be read
// without them.
json record(std::uint64_t last_used = 1'800'000'000) {
  return json{{"conversation", kConversation}, {"created_at", 1'799'000'000}, {"last_used", last_used}};
}

// Numbers both lists from `key(0)`, so records and deletions share names when both counts are
// above zero.
std::string store_with(int records, int deletions) {
  json store = {{"records", json::object()}, {"deleted", json::array()}};
  for (int i = 0; i < records; ++i) store["records"][key(i)] = record();
  for (int i = 0; i < deletions; ++i) store["deleted"].push_back({{"key", key(i)}, {"conversation", kConversation}});
  return store.dump();
}

// The mask keeps the permission and special bits and drops the file type. If `stat` fails, the
// expectation reports it and the result is 0.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

using StoreTest = RelayTest;

TEST_F(StoreTest, RefusedFilesAreLeftAsTheyAre) {
  // The store text is filled with spaces to 262,145 bytes. Trailing spaces keep it valid JSON, so
  // only the size can refuse it.
  const std::string padded = store_with(0, 0) + std::string(262'145 - store_with(0, 0).size(), ' ');
  json upper = json::parse(store_with(1, 0));
  // The name keeps its 64 characters and differs only in the capital "A". The valid record beside
  // it does not save the file: one bad record refuses the whole store.
  upper["records"]["A" + key(0).substr(1)] = record();
  json short_issuer = json::parse(store_with(0, 0));
  short_issuer["records"][key(1)] = record();
  short_issuer["records"][key(1)]["issuer_hash"] = std::string(63, 'a');
  // Two texts tell the causes apart: "beschadigd" for text that does not parse or lacks a list,
  // "ongeldig" for a readable store that breaks a rule or a limit.
  const struct {
    std::string name;
    std::string text;
    std::string error;
  } cases[] = {
      {"one byte too large", padded, "Ruvo-webopslag te groot"},
      {"33 records", store_with(33, 0), "Ruvo-webopslag ongeldig; origineel bewaard"},
      {"129 deletions", store_with(0, 129), "Ruvo-webopslag ongeldig; origineel bewaard"},
      {"no deletion list", R"({"records":{}})", "Ruvo-webopslag beschadigd; origineel bewaard"},
      {"not JSON", "{\"records\":", "Ruvo-webopslag beschadigd; origineel bewaard"},
      {"upper-case record name", upper.dump(), "Ruvo-webopslag ongeldig; origineel bewaard"},
      {"issuer hash of 63", short_issuer.dump(), "Ruvo-webopslag ongeldig; origineel bewaard"},
  };
  for (const auto& c : cases) {
    write_file(store_path(), c.text);
    auto made = create();
    ASSERT_FALSE(made.ok()) << c.name;
    EXPECT_EQ(made.error(), c.error) << c.name;
    EXPECT_EQ(read_file(store_path()), c.text) << c.name;
    // No temporary file may remain either, so a refused store leaves no trace of a save.
    EXPECT_FALSE(std::filesystem::exists(folder_ / "ruvo-web.new")) << c.name;
  }
}

TEST_F(StoreTest, OnlyAMissingFileIsAnEmptyStore) {
  auto made = create();
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(*(*made)->stored(), Store{});
  EXPECT_FALSE(std::filesystem::exists(store_path()));  // written at the first change only
  // Drops the first relay before the next one is created on the same folder.
  made->reset();

  // A store path that cannot be reached for another reason keeps the relay from starting, so
  // that no later save can overwrite what is there.
  std::filesystem::create_directory(store_path());
  // A folder in the file's place exists but cannot be read as a file, so it must not pass for an
  // empty store.
  auto folder = create();
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error(), "Ruvo-webopslag niet leesbaar");
  std::filesystem::remove(store_path());

  // With a regular file as the parent, the store path fails to open with an error other than "no
  // such file". Only that last one means an empty store.
  const auto blocked = folder_ / "blocked";
  write_file(blocked, "x");
  auto below_file = Relay::create(blocked, "mix", target_source(), Options{clock_});
  ASSERT_FALSE(below_file.ok());
  EXPECT_EQ(below_file.error(), "Ruvo-webopslag niet leesbaar");
  EXPECT_EQ(read_file(blocked), "x");

  // The folder is usable here, so the service name alone causes the refusal.
  auto other = Relay::create(folder_, "web", target_source(), Options{clock_});
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error(), "Onbekende webdienst");
}

// Covers the largest accepted size, 262,144 bytes, together with the clean-up that happens during
// creation.
TEST_F(StoreTest, ExactSizeIsReadAndExpiredGrantsGoAtOnce) {
  json store = json::parse(store_with(0, 0));
  store["records"][key(1)] = record(1'700'000'000);
  store["records"][key(1)]["conversation"] = "0B3F8A5E-2C1D-4E6F-9A7B-1C2D3E4F5A6B";  // upper case is valid
  store["records"][key(2)] = record(1'700'000'001);
  store["records"][key(2)]["issuer_hash"] = std::string(64, 'b');
  // An expiry equal to the current second already counts as expired. The other record has no
  // expiry and is written back with 0, which must mean "none" and not a moment long past.
  store["records"][key(2)]["grant_expires"] = clock_->unix_seconds();  // expires now
  std::string text = store.dump();
  text += std::string(262'144 - text.size(), '\n');
  write_file(store_path(), text);
  ::chmod(store_path().c_str(), 0644);

  auto made = create();
  ASSERT_TRUE(made.ok()) << made.error();
  // The expired grant's record is gone and queued for deletion; the record without issuer hash
  // and grant expiry is written back with both.
  EXPECT_EQ(read_file(store_path()),
            R"({"records":{")" + key(1) +
                R"(":{"conversation":"0B3F8A5E-2C1D-4E6F-9A7B-1C2D3E4F5A6B","created_at":1799000000,"last_used":1700000000,"issuer_hash":null,"grant_expires":0}},"deleted":[{"key":")" +
                key(2) + R"(","conversation":")" + kConversation + R"("}]})");
  // The file had mode 0644 before, so the rewrite also has to narrow its permissions.
  EXPECT_EQ(mode_of(store_path()), 0600u);
}

TEST_F(StoreTest, SavesReplaceTheFileThroughAFreshPrivateTemporary) {
  const auto path = store_path();
  Store one;
  one.records[key(3)] = Record{kConversation, 1, 2, std::nullopt, 0};
  // A left-over temporary file of any mode is replaced, not written into.
  write_file(folder_ / "ruvo-web.new", "old");
  ::chmod((folder_ / "ruvo-web.new").c_str(), 0666);
  // The old content is not a valid store, and `write` still succeeds: it replaces the file without
  // needing to understand it.
  write_file(path, "{}");
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(write(path, one).ok());
  // The mode comes from the new file and not from the 0644 of the one it replaced.
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_FALSE(std::filesystem::exists(folder_ / "ruvo-web.new"));
  EXPECT_EQ(*parse_store(read_file(path)), one);

  Store two = one;
  two.deleted.push_back(Deleted{key(4), kConversation});
  // A folder under the temporary name cannot be cleared away like a left-over file, so the write
  // fails before it touches the target.
  std::filesystem::create_directory(folder_ / "ruvo-web.new");
  auto blocked = write(path, two);
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error(), "Ruvo-webopslag niet beschikbaar");
  std::filesystem::remove(folder_ / "ruvo-web.new");

  const auto folder_target = folder_ / "taken";
  // A file cannot be renamed over a folder, so this write gets past its temporary file and fails
  // at the last step, with a different text.
  std::filesystem::create_directories(folder_target / "inner");
  auto renamed = write(folder_target, two);
  ASSERT_FALSE(renamed.ok());
  EXPECT_EQ(renamed.error(), "Ruvo-webopslag niet bewaard");
  // The temporary file of the failed rename is removed again.
  EXPECT_FALSE(std::filesystem::exists(folder_ / "taken.new"));
  // The store file still holds `one`, so the blocked write of `two` changed nothing.
  EXPECT_EQ(*parse_store(read_file(path)), one);
}

}  // namespace
}  // namespace veltra_ruvo::web::testing
