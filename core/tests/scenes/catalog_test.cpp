/*
 * Tests the catalog that keeps scene backups in a folder, with an index.json, a scene file per
 * backup and a journal of restores. Most tests open a catalog on a temporary folder, change it,
 * and then compare three things that have to agree: the listing in memory, the index on disk and
 * the scene files. Refused or failed changes are checked just as closely, since they must leave
 * the listing and the index as they were. The later tests follow the queues for online copies and
 * what happens to a journal that was left at "started".
 */
#include <korvala_core/scenes/catalog.hpp>

#include <gtest/gtest.h>

#include <filesystem>

#include <veltra_support/testing/matchers.hpp>

#include "scenes/scene_samples.hpp"

namespace korvala_core::scenes {
namespace {

using nlohmann::json;
using testing::sample_backup;
using testing::write_text;
using veltra_testing::read_file;
using veltra_testing::TempDir;

constexpr const char* kUnreadable = "Back-uparchief onleesbaar; originele bestanden behouden";

// Each test gets its own fixture object and so its own temporary directory. The catalog folder
// below it is not created here, which lets a test check whether the catalog made it.
class CatalogTest : public ::testing::Test {
 protected:
  std::filesystem::path folder() const { return dir.path() / "scene-backups"; }
  std::filesystem::path index_file() const { return folder() / "index.json"; }
  // When opening fails this records a test failure and returns a blocked catalog, so the caller
  // can carry on without reading a value that isn't there.
  Catalog open() {
    auto opened = Catalog::open(folder());
    EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error());
    return opened.ok() ? std::move(opened).value() : Catalog::blocked(folder(), "test");
  }
  std::vector<std::string> listed_ids(const Catalog& catalog) const {
    std::vector<std::string> ids;
    // Kept in a local because the loop runs over a part of it; looping straight over
    // catalog.list()["items"] could leave it reading a destroyed temporary.
    const json listing = catalog.list();
    for (const auto& item : listing["items"]) ids.push_back(item["id"]);
    return ids;
  }

  TempDir dir;
};

TEST_F(CatalogTest, EmptyFolderListsNothingAndWritesNothing) {
  Catalog catalog = open();
  const json listing = catalog.list();
  EXPECT_EQ(listing["items"], json::array());
  EXPECT_EQ(listing["pending_uploads"], 0);
  EXPECT_EQ(listing["cycle"], 5);
  EXPECT_EQ(listing["node_count"], 2117);
  EXPECT_EQ(listing["deletions"], json::object());
  EXPECT_EQ(listing["flags"], json::object());
  EXPECT_EQ(listing["error"], nullptr);
  EXPECT_EQ(listing["model_names"].size(), 10u);
  // Opening and listing must not create the folder; that is left to the first write.
  EXPECT_FALSE(std::filesystem::exists(folder()));
}

TEST_F(CatalogTest, OpenRefusesBadIndexesAndLeavesThemAlone) {
  const Backup backup = sample_backup();
  const json entry = {{"backup", json::parse(write_backup(backup).dump())}, {"protected", false}};
  struct Case {
    const char* what;
    std::string text;
    const char* error;
  };
  // A flag is a pair of version and protection, so [1,true,3] is one too long. A repeated
  // "entries" is refused, unlike a repeated id inside "deletions", which is accepted further down.
  // The last two cases are well-formed JSON and fail on what they contain, so they get texts of
  // their own.
  const std::vector<Case> cases = {
      {"empty object", "{}", kUnreadable},
      {"not json", "{\"entries\":", kUnreadable},
      {"repeated key", "{\"entries\":{},\"entries\":{}}", kUnreadable},
      {"flag of three", "{\"entries\":{},\"flags\":{\"a\":[1,true,3]}}", kUnreadable},
      {"key other than the id", json{{"entries", {{"00000000-0000-4000-8000-000000000000", entry}}}}.dump(),
       "Back-uparchief ongeldig"},
      {"bad checksum", [&] {
         json bad = entry;
         bad["backup"]["sha256"] = std::string(64, '0');
         return json{{"entries", {{backup.id, bad}}}}.dump();
       }(), "Scènebestand of controlegetal ongeldig"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_text(index_file(), c.text);
    EXPECT_FAILS_WITH(Catalog::open(folder()), c.error);
    // A refused index stays on disk byte for byte, so whatever it holds can still be recovered.
    EXPECT_EQ(read_file(index_file()), c.text) << c.what;
  }

  // Optional members take their defaults; a repeated id keeps its last value.
  write_text(index_file(), "{\"entries\":{\"" + backup.id + "\":" + entry.dump() + "},\"deletions\":{\"x\":1,\"x\":4}}");
  // The entry written above has only "backup" and "protected", so the other members listed here
  // come from defaults.
  Catalog catalog = open();
  const json item = catalog.list()["items"][0];
  EXPECT_EQ(item["cloud_version"], 0);
  EXPECT_EQ(item["protection_dirty"], false);
  EXPECT_EQ(item["cloud_seen"], false);
  EXPECT_EQ(item["can_manage_online"], true);
  EXPECT_EQ(catalog.list()["deletions"], (json{{"x", 4}}));
}

TEST_F(CatalogTest, IndexSizeLimit) {
  std::string text = "{\"entries\":{}}";
  // JSON allows blanks at the end, so padding changes the size and nothing else: the limit itself
  // is accepted, one byte more is not.
  text.resize(kMaxIndexBytes, ' ');
  write_text(index_file(), text);
  EXPECT_OK(Catalog::open(folder()));
  text += ' ';
  write_text(index_file(), text);
  EXPECT_FAILS_WITH(Catalog::open(folder()), "Back-uparchief te groot");
}

// A scene text of exactly `bytes` bytes: the sample's node lines, each padded after a space.
std::string padded_scn(std::size_t bytes) {
  // The sample must end in a line feed and hold one line per manifest node. `bytes` must exceed
  // its size by at least one byte per node, because `extra` - 1 below would wrap at 0.
  const std::string sample = testing::sample_scn();
  const std::size_t lines = manifest().size();
  const std::size_t pad = bytes - sample.size();
  std::string out;
  out.reserve(bytes);
  std::size_t line = 0;
  for (std::size_t start = 0; start < sample.size();) {
    const std::size_t end = sample.find('\n', start);
    out.append(sample, start, end - start);
    if (start > 0) {
      // Spreads the padding evenly and gives the remainder to the first lines. With 5000 bytes
      // over 2117 lines each gets 2 and the first 766 get 3: 766 * 3 + 1351 * 2 = 5000.
      const std::size_t extra = pad / lines + (line < pad % lines ? 1 : 0);
      out += ' ';
      out.append(extra - 1, 'x');
      ++line;
    }
    out += '\n';
    start = end + 1;
  }
  return out;
}

// No commit writes an index that the next start would refuse as too large: the change is refused
// with its own text before any file is written, and the index stays readable.
TEST_F(CatalogTest, ACommitPastTheReadLimitIsRefusedAndTheIndexKept) {
  const char* too_large =
      "Back-uparchief zou te groot worden; verwijder eerst back-ups die je niet meer nodig hebt. Er is niets opgeslagen.";
  Index index;
  const std::string big = padded_scn(2060000);
  // The entries are protected, so pruning can't remove them and make room during the inserts
  // below.
  for (int i = 0; i < 32; ++i) {
    const Backup backup = sample_backup(big, 1765000000000 + i);
    index.entries.emplace(backup.id, Entry{backup, true});
  }
  const std::string text = *index_text(index);
  ASSERT_LT(text.size(), kMaxIndexBytes);
  write_text(index_file(), text);
  Catalog catalog = open();

  // The size of the index with `backup` added grows byte for byte with its scene text.
  const auto size_with = [&index](const Backup& backup) {
    // Works on a copy, so measuring never changes `index`, which stands for what is on disk.
    Index next = index;
    next.entries.emplace(backup.id, Entry{backup, true});
    return index_text(next)->size();
  };
  const std::size_t probe = 1000000;
  // Measures the index with a probe of known size and adds the bytes still free. If the probe fell
  // 400 bytes short, the text would become 1000400 bytes. The creation time is the same in all
  // three backups, because its digits count towards the size as well.
  const std::size_t filling = probe + (kMaxIndexBytes - size_with(sample_backup(padded_scn(probe), 1766000000000)));
  const Backup over = sample_backup(padded_scn(filling + 1), 1766000000000);
  const Backup exact = sample_backup(padded_scn(filling), 1766000000000);
  // Confirms the calculation before the test relies on it: `exact` fills the limit and `over` is
  // one byte past it.
  ASSERT_EQ(size_with(exact), kMaxIndexBytes);

  const json before = catalog.list();
  EXPECT_FAILS_WITH(catalog.insert(over, true, 0), too_large);
  EXPECT_EQ(catalog.list(), before);
  // The size is checked before the scene file is written, so a refusal leaves no stray file
  // behind.
  EXPECT_FALSE(std::filesystem::exists(catalog.scene_file(over.id)));
  EXPECT_EQ(read_file(index_file()), text);

  ASSERT_OK(catalog.insert(exact, true, 0));
  EXPECT_EQ(std::filesystem::file_size(index_file()), kMaxIndexBytes);
  EXPECT_OK(Catalog::open(folder()));
  // A flag would grow it further; a removal always fits.
  EXPECT_FAILS_WITH(catalog.protect(exact.id, false), too_large);
  // The refused change must not stay in memory either. "false" is one letter longer than "true",
  // and the index has no byte to spare.
  EXPECT_EQ(catalog.get(exact.id)->protected_, true);
  ASSERT_OK(catalog.remove(exact.id));
  // After the removal the index is the same text as at the start, so nothing of the removed backup
  // lingers.
  EXPECT_EQ(read_file(index_file()), text);
}

TEST_F(CatalogTest, AnUnreadableIndexAnswersThePlatformsText) {
  // Puts a directory where the index file belongs; opening must pass on the system's read error
  // instead of treating the index as absent.
  std::filesystem::create_directories(index_file());
  EXPECT_FAILS_WITH(Catalog::open(folder()), "Is a directory (os error 21)");
}

TEST_F(CatalogTest, InsertWritesSceneAndIndexAndRefusesOtherContent) {
  Catalog catalog = open();
  Backup backup = sample_backup();
  ASSERT_OK(catalog.insert(backup, false, 0));
  EXPECT_EQ(read_file(catalog.scene_file(backup.id)), backup.scn);
  // The same id with the same content is not a conflict: the second insert updates the protection
  // and the online version of the existing entry.
  ASSERT_OK(catalog.insert(backup, true, 3));
  const auto entry = catalog.get(backup.id);
  ASSERT_OK(entry);
  EXPECT_TRUE(entry->protected_);
  EXPECT_EQ(entry->cloud_version, 3u);
  EXPECT_TRUE(entry->cloud_seen);

  Backup other = testing::with_scn(backup, backup.scn + "");
  // Changes one digit and keeps the id, which gives a backup with a known identity but other
  // content.
  other.scn.replace(other.scn.find(" ON 1"), 5, " ON 2");
  other = testing::with_scn(other, other.scn);
  const std::string before = read_file(index_file());
  EXPECT_FAILS_WITH(catalog.insert(other, false, 0), "Back-upidentiteit bestaat met andere inhoud");
  EXPECT_EQ(read_file(index_file()), before);

  // The index written is the one read back.
  Catalog reopened = open();
  EXPECT_EQ(reopened.list(), catalog.list());
  // Keys are written in a fixed order and not sorted: sorting would put "deletions" before
  // "entries" and "created_at" before "format".
  EXPECT_TRUE(read_file(index_file()).starts_with("{\"entries\":{\"" + backup.id + "\":{\"backup\":{\"format\":"));
}

TEST_F(CatalogTest, PruningKeepsFiveNewestOnlineAndEverythingElse) {
  Catalog catalog = open();
  std::vector<Backup> online;
  // Versions and creation times rise together, so inserts 6 and 7 each push out the oldest and
  // items 2 to 6 remain.
  for (std::uint64_t version = 1; version <= 7; ++version) {
    online.push_back(sample_backup(testing::sample_scn(), 1765000000000 + version));
    ASSERT_OK(catalog.insert(online.back(), false, version));
  }
  // Both are far older than the rest. One is protected and the other was never uploaded, so
  // neither is pruned nor takes one of the five places.
  const Backup kept = sample_backup(testing::sample_scn(), 1);
  const Backup pending = sample_backup(testing::sample_scn(), 2);
  ASSERT_OK(catalog.insert(kept, true, 9));
  ASSERT_OK(catalog.insert(pending, false, 0));
  const auto ids = listed_ids(catalog);
  ASSERT_EQ(ids.size(), 7u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(catalog.get(online[i].id).ok());
    EXPECT_FALSE(std::filesystem::exists(catalog.scene_file(online[i].id)));
  }
  // The listing runs from new to old: item 6 is at index 0 and item 2 at index 4.
  for (int i = 2; i < 7; ++i) EXPECT_EQ(ids[6 - i], online[i].id);
  EXPECT_EQ(ids[5], pending.id);
  EXPECT_EQ(ids[6], kept.id);

  // An online backup older than the five kept is pruned by its own insert.
  const Backup old = sample_backup(testing::sample_scn(), 3);
  // The insert reports success although the backup is gone again at once, so success alone doesn't
  // mean that the id can be looked up.
  ASSERT_OK(catalog.insert(old, false, 1));
  EXPECT_FALSE(catalog.get(old.id).ok());
  EXPECT_FALSE(std::filesystem::exists(catalog.scene_file(old.id)));
}

TEST_F(CatalogTest, RemoveProtectAndTheOnlineQueues) {
  Catalog catalog = open();
  const Backup backup = sample_backup();
  ASSERT_OK(catalog.insert(backup, false, 5));
  ASSERT_OK(catalog.protect(backup.id, true));
  // The change is queued with the online version it was based on, here 5. The inner braces start
  // with a number, so json makes them an array and not an object.
  EXPECT_EQ(catalog.list()["flags"], (json{{backup.id, {5, true}}}));
  EXPECT_TRUE(catalog.get(backup.id)->protection_dirty);

  // An older version is ignored; a report of the other value keeps the local choice.
  ASSERT_OK(catalog.acknowledge(backup.id, 3, false));
  EXPECT_EQ(catalog.get(backup.id)->cloud_version, 5u);
  ASSERT_OK(catalog.acknowledge(backup.id, 6, false));
  EXPECT_TRUE(catalog.get(backup.id)->protected_);
  EXPECT_EQ(catalog.list()["flags"], (json{{backup.id, {6, true}}}));
  // Only a report that matches the local choice clears the flag; version 6 alone, in the call
  // before, did not.
  ASSERT_OK(catalog.acknowledge(backup.id, 6, true));
  EXPECT_FALSE(catalog.get(backup.id)->protection_dirty);
  EXPECT_EQ(catalog.list()["flags"], json::object());
  EXPECT_FAILS_WITH(catalog.acknowledge(backup.id, 0, true), "Cloudversie ontbreekt");

  EXPECT_FAILS_WITH(catalog.remove_online(backup.id, 0), "Haal eerst de online back-upversie op");
  // An id that this catalog doesn't hold can still be queued for online deletion, given a version
  // other than 0.
  ASSERT_OK(catalog.remove_online("elders", 2));
  ASSERT_OK(catalog.remove(backup.id));
  EXPECT_FAILS_WITH(catalog.remove(backup.id), "Back-up ontbreekt");
  EXPECT_FALSE(std::filesystem::exists(catalog.scene_file(backup.id)));
  // Removing a backup locally queues no online deletion: only the id passed to remove_online is
  // listed.
  EXPECT_EQ(catalog.list()["deletions"], (json{{"elders", 2}}));
  ASSERT_OK(catalog.deleted_online("elders"));
  EXPECT_EQ(catalog.list()["deletions"], json::object());

  // A device that may not manage the online copy keeps no flag.
  const Backup foreign = sample_backup();
  ASSERT_OK(catalog.insert(foreign, false, 2));
  ASSERT_OK(catalog.ownership(foreign.id, false));
  ASSERT_OK(catalog.protect(foreign.id, true));
  EXPECT_FALSE(catalog.get(foreign.id)->protection_dirty);
  EXPECT_EQ(catalog.list()["flags"], json::object());

  // A protected backup whose online copy is gone comes back under a new id, waiting for upload.
  ASSERT_OK(catalog.requeue_protected(foreign.id));
  EXPECT_FALSE(catalog.get(foreign.id).ok());
  EXPECT_FALSE(std::filesystem::exists(catalog.scene_file(foreign.id)));
  const json item = catalog.list()["items"][0];
  EXPECT_NE(item["id"], foreign.id);
  EXPECT_EQ(item["sha256"], foreign.sha256);
  EXPECT_EQ(item["cloud_seen"], false);
  EXPECT_EQ(catalog.list()["pending_uploads"], 1);
}

TEST_F(CatalogTest, BlockedCatalogAndFailedWritesChangeNothing) {
  Catalog blocked = Catalog::blocked(folder(), kUnreadable);
  EXPECT_FAILS_WITH(blocked.insert(sample_backup(), false, 0), kUnreadable);
  // The missing id is reported before the blocked state, so this text differs from the one for
  // insert.
  EXPECT_FAILS_WITH(blocked.protect("x", true), "Back-up ontbreekt");
  EXPECT_EQ(blocked.list()["error"], kUnreadable);
  EXPECT_FALSE(std::filesystem::exists(folder()));
  // The journal can still be written while the catalog is blocked, and doing so creates the folder
  // that the refused changes left uncreated.
  ASSERT_OK(blocked.journal(json{{"status", "started"}}));
  EXPECT_EQ(read_file(blocked.journal_file()), "{\"status\":\"started\"}");

  Catalog catalog = open();
  const Backup first = sample_backup();
  ASSERT_OK(catalog.insert(first, false, 0));
  const json before = catalog.list();
  // A folder in place of the index: the write fails and the index in memory stays.
  std::filesystem::remove(index_file());
  // The index file has to go first, since a directory can't be created under a name that a file
  // still holds.
  std::filesystem::create_directories(index_file() / "x");
  const Backup second = sample_backup();
  EXPECT_FALSE(catalog.insert(second, false, 0).ok());
  EXPECT_EQ(catalog.list(), before);
  // The scene file is written before the index. A failure in between leaves an unlisted file,
  // never an index entry without its scene.
  EXPECT_TRUE(std::filesystem::exists(catalog.scene_file(second.id)));
}

TEST_F(CatalogTest, StartedJournalBecomesInterruptedAtStart) {
  Catalog catalog = open();
  ASSERT_OK(catalog.journal(json{{"id", "a"}, {"safety_id", "b"}, {"status", "started"}, {"at", 1}}));
  // The second argument becomes the new "at", replacing the 1 above; both ids are kept, so the
  // entry still tells which restore was cut short.
  recover_journal(catalog, 77);
  const json after = json::parse(read_file(catalog.journal_file()));
  EXPECT_EQ(after["status"], "interrupted");
  EXPECT_EQ(after["id"], "a");
  EXPECT_EQ(after["safety_id"], "b");
  EXPECT_EQ(after["at"], 77);
  EXPECT_TRUE(after["error"].is_string());

  ASSERT_OK(catalog.journal(json{{"id", "a"}, {"status", "verified"}, {"error", nullptr}}));
  const std::string verified = read_file(catalog.journal_file());
  recover_journal(catalog, 78);
  // A finished restore is left untouched: neither its status nor its text changes at the next
  // start.
  EXPECT_EQ(read_file(catalog.journal_file()), verified);
}

}  // namespace
}  // namespace korvala_core::scenes
