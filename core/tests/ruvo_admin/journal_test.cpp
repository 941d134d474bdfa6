// The assistant journal beside the data file: rows opened and ended as the Controller's
// technical tools open and end them, the caps, and the files it must never replace.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <korvala_core/controller.hpp>
#include <korvala_core/ruvo_admin/journal.hpp>
#include <nlohmann/json.hpp>
#include <veltra_support/random.hpp>
#include <veltra_support/testing/matchers.hpp>

#include "controller/api_fixture.hpp"

namespace korvala_core::ruvo_admin {
namespace {

using nlohmann::json;

// Calls the journal functions directly instead of through "ruvo/native". put() plants a file built
// from row() and file_of(), log() gives the handle the functions take, and the tests then compare
// both the answer and the bytes on disk.
class RuvoJournal : public testing::ApiTest {
 protected:
  std::filesystem::path journal() const { return dir_.path() / "ruvo-journal.json"; }
  // The journal as the Controller's technical tools see it: beside its data file, for this
  // device, with its fixed user and mixer client as they stand.
  Journal log() {
    // The handle is built anew for each operation, so a row opened by one handle must be found by
    // the next one through the file.
    return Journal{journal_path(c().path), c().data.device_id, c().device_owner(), c().x32.get(), *c().clock};
  }
  void put(const std::string& text) {
    // Binary and truncating, so the file holds exactly the bytes of `text` and nothing of an
    // earlier case. The stream closes on return, before the journal reads the file.
    std::ofstream out(journal(), std::ios::binary | std::ios::trunc);
    out << text;
  }
  // Id, state and tool are enough for the reader: the test with a thousand such rows gets them
  // accepted.
  static json row(std::string id, std::string state = "verified") {
    return json{{"id", std::move(id)}, {"state", std::move(state)}, {"tool", "switch_user"}};
  }
  // The version is taken as JSON so that a case can pass another value. nlohmann sorts object
  // members, which puts "entries" before "version" as in the journal's own output.
  static std::string file_of(const json& entries, const json& version = 1) {
    return json{{"entries", entries}, {"version", version}}.dump();
  }
};

TEST_F(RuvoJournal, MissingFileIsEmptyAndTheFirstRowCreatesIt) {
  ASSERT_OK(ruvo_log_rows(log()));
  EXPECT_TRUE(ruvo_log_rows(log())->empty());
  // Reading must not create the file; that is left to the first ruvo_log_begin.
  EXPECT_FALSE(std::filesystem::exists(journal()));

  // The link in "reason" and the "host" member are there to be scrubbed; the checks on "input" and
  // "before" below show how each is treated.
  auto id = ruvo_log_begin(log(), "switch_user", json{{"profile", "Zeft"}, {"reason", "zie http://x"}},
                           json{{"view", "admin"}, {"host", "192.168.50.2"}});
  ASSERT_OK(id);
  EXPECT_TRUE(veltra_support::is_lower_uuid(*id));
  struct stat st {};
  ASSERT_EQ(::stat(journal().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const json file = json::parse(veltra_testing::read_file(journal()));
  EXPECT_EQ(file["version"], 1);
  ASSERT_EQ(file["entries"].size(), 1u);
  const json& r = file["entries"][0];
  EXPECT_EQ(r["id"], *id);
  EXPECT_EQ(r["state"], "running");
  EXPECT_EQ(r["tool"], "switch_user");
  EXPECT_EQ(r["who"], "Beheer via Ruvo");
  EXPECT_EQ(r["device"], c().data.device_id);
  // Without a connected mixer the row is bound to a fixed marker plus the device id.
  EXPECT_EQ(r["binding"], json::array({"no_connected_mixer", c().data.device_id}));
  // A link inside a text is masked in place and the words around it stay, while the "host" member
  // of "before" disappears as a whole, name included.
  EXPECT_EQ(r["input"], (json{{"profile", "Zeft"}, {"reason", "zie [afgeschermd]"}}));
  EXPECT_EQ(r["before"], (json{{"view", "admin"}}));
  EXPECT_TRUE(r["at"].is_number_integer());
  // The result comes with ruvo_log_end, so its absence marks a row that was opened and not yet
  // ended.
  EXPECT_FALSE(r.contains("result"));
  // Compact, members in alphabetical order.
  EXPECT_EQ(veltra_testing::read_file(journal()).rfind("{\"entries\":[{\"at\":", 0), 0u);

  // The row is found by its id and updated in place. The result is scrubbed like the input:
  // "token" is dropped with its name.
  ASSERT_OK(ruvo_log_end(log(), *id, "verified", json{{"view", "Zeft"}, {"token", "geheim"}}));
  const json ended = (*ruvo_log_rows(log()))[0];
  EXPECT_EQ(ended["state"], "verified");
  EXPECT_EQ(ended["result"], (json{{"view", "Zeft"}}));
  // An id that is not on file is an error; ending a row never adds one.
  EXPECT_FAILS_WITH(ruvo_log_end(log(), veltra_support::uuid_v4(), "verified", json::object()),
                    "Ruvo-journaalregel ontbreekt");
}

TEST_F(RuvoJournal, UnusableFilesAreReportedAndKeptByteForByte) {
  // One row above the cap. A file of exactly 1000 rows is still read, as
  // KeepsTheNewestThousandRows shows.
  json thousand_and_one = json::array();
  for (int i = 0; i < 1001; ++i) thousand_and_one.push_back(row(veltra_support::uuid_v4()));
  struct Case {
    const char* name;
    std::string text;
    const char* error;
  };
  // Three refusals are told apart: too large, not JSON, and JSON of the wrong shape. The oversized
  // text is one byte over 2,097,152 and consists of spaces, which is no JSON either, so its
  // message shows that size is judged before parsing. Version 1.0 equals 1 as a number but is
  // refused for its type, and a repeated "entries" is refused although a plain nlohmann parse
  // would quietly keep one of the two.
  const Case cases[] = {
      {"oversized", std::string(2'097'153, ' '), "Ruvo-journaal te groot; bestand behouden"},
      {"not json", "{\"entries\": [", "Ruvo-journaal beschadigd; bestand behouden"},
      {"version 2", file_of(json::array(), 2), "Ruvo-journaal ongeldig"},
      {"version 1.0", "{\"entries\":[],\"version\":1.0}", "Ruvo-journaal ongeldig"},
      {"1001 entries", file_of(thousand_and_one), "Ruvo-journaal ongeldig"},
      {"id abc", file_of(json::array({row("abc")})), "Ruvo-journaal ongeldig"},
      {"id number", file_of(json::array({json{{"id", 5}}})), "Ruvo-journaal ongeldig"},
      {"entries missing", "{\"version\":1}", "Ruvo-journaal ongeldig"},
      {"entries twice", "{\"entries\":[],\"entries\":[],\"version\":1}", "Ruvo-journaal ongeldig"},
      {"array", "[]", "Ruvo-journaal ongeldig"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    put(k.text);
    EXPECT_FAILS_WITH(ruvo_log_rows(log()), k.error);
    // Opening a row reads the file first and must stop on the same error; going on would replace a
    // file that could not be understood.
    EXPECT_FAILS_WITH(ruvo_log_begin(log(), "switch_user", json::object(), nullptr), k.error);
    // Compared after both calls, so neither the read nor the attempted write may have touched a
    // byte.
    EXPECT_EQ(veltra_testing::read_file(journal()), k.text);
  }
}

TEST_F(RuvoJournal, OnlyAMissingFileCountsAsEmpty) {
  // A link that points at itself cannot even be looked at: the journal is not readable, and the
  // link is still there afterwards instead of a fresh journal.
  std::filesystem::create_symlink(journal().filename(), journal());
  EXPECT_FAILS_WITH(ruvo_log_rows(log()), "Ruvo-journaal niet leesbaar; geen actie gestart");
  EXPECT_FAILS_WITH(ruvo_log_begin(log(), "switch_user", json::object(), nullptr),
                    "Ruvo-journaal niet leesbaar; geen actie gestart");
  EXPECT_TRUE(std::filesystem::is_symlink(journal()));
  // Removes the link itself, not what it points at, which frees the name for the directory below.
  std::filesystem::remove(journal());

  // Something that exists but is no regular file gets the same answer as the looping link:
  // unreadable, not empty.
  std::filesystem::create_directory(journal());
  EXPECT_FAILS_WITH(ruvo_log_begin(log(), "switch_user", json::object(), nullptr),
                    "Ruvo-journaal niet leesbaar; geen actie gestart");
  EXPECT_TRUE(std::filesystem::is_directory(journal()));
}

TEST_F(RuvoJournal, KeepsTheNewestThousandRows) {
  json entries = json::array();
  // Exactly at the cap, so the one row begun below has to push one out.
  for (int i = 0; i < 1000; ++i) entries.push_back(row(veltra_support::uuid_v4()));
  put(file_of(entries));
  ASSERT_OK(ruvo_log_begin(log(), "switch_user", json::object(), nullptr));
  const auto rows = ruvo_log_rows(log());
  ASSERT_OK(rows);
  ASSERT_EQ(rows->size(), 1000u);
  // The oldest row, entries[0], is gone and entries[1] has moved to the front; the new row stands
  // at the back.
  EXPECT_EQ((*rows)[0]["id"], entries[1]["id"]);
  EXPECT_EQ(rows->back()["state"], "running");
}

TEST_F(RuvoJournal, TrimsToTheByteCapAndRefusesARowThatAloneIsTooLarge) {
  // Each row about 0.7 MiB: the third one pushes the oldest out.
  json big = json::array();
  // Each text is 697 to 699 characters, so a thousand of them with quotes and commas come to about
  // 701,900 bytes. Two such rows make 1.4 million bytes and fit; three make 2.1 million, just over
  // the cap of 2,097,152.
  for (int i = 0; i < 1000; ++i) big.push_back(std::string(695, 'x') + " " + std::to_string(i));
  std::string first;
  for (int i = 0; i < 3; ++i) {
    auto id = ruvo_log_begin(log(), "propose_mix_change", big, nullptr);
    ASSERT_OK(id);
    // Kept to prove below that it is the oldest row that went, not just some row.
    if (i == 0) first = *id;
  }
  const auto rows = ruvo_log_rows(log());
  ASSERT_OK(rows);
  EXPECT_EQ(rows->size(), 2u);
  EXPECT_NE((*rows)[0]["id"], first);
  EXPECT_LE(std::filesystem::file_size(journal()), 2'097'152u);

  json huge = json::array();
  // Four times 701,900 bytes is about 2.8 million, more than the cap for this row alone, so
  // dropping older rows could not make room.
  for (int i = 0; i < 4; ++i) huge.push_back(big);
  const std::string before = veltra_testing::read_file(journal());
  EXPECT_FAILS_WITH(ruvo_log_begin(log(), "propose_mix_change", huge, nullptr), "Ruvo-journaalregel te groot");
  // The refusal comes before any trimming is stored: the two older rows are still there.
  EXPECT_EQ(veltra_testing::read_file(journal()), before);
}

TEST_F(RuvoJournal, ARowItsReaderWouldRefuseAsTooDeepIsNotWritten) {
  ASSERT_OK(ruvo_log_begin(log(), "switch_user", json::object(), nullptr));
  const std::string before = veltra_testing::read_file(journal());
  // The file's object, its entries and the row's "input" member take three levels; the reader
  // takes 256 in all.
  const auto input = [](std::size_t levels) {
    json value = json::array();
    json* inner = &value;
    // Counting starts at 1 because `value` is the first level already. The pointer stays valid
    // because only the innermost array is ever appended to; its parents are not touched again.
    for (std::size_t i = 1; i < levels; ++i) inner = &inner->emplace_back(json::array());
    return value;
  };
  // 3 + 254 = 257 levels, one more than the reader takes. Written out, this row would make the
  // whole journal unreadable, so it is refused while the file is still good.
  EXPECT_FAILS_WITH(ruvo_log_begin(log(), "switch_user", input(254), nullptr), "Ruvo-journaalregel te diep genest");
  EXPECT_EQ(veltra_testing::read_file(journal()), before);
  // 3 + 253 = 256 levels is exactly the limit, and reading the rows back proves that writer and
  // reader count alike.
  ASSERT_OK(ruvo_log_begin(log(), "switch_user", input(253), nullptr));
  const auto rows = ruvo_log_rows(log());
  ASSERT_OK(rows);
  EXPECT_EQ(rows->size(), 2u);
}

}  // namespace
}  // namespace korvala_core::ruvo_admin
