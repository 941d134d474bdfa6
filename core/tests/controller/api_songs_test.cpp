// Song paths and the profile exchange through the app API.
#include "controller/api_fixture.hpp"

#include <limits>

namespace korvala_core::testing {
namespace {

using nlohmann::json;

// Each test starts paired as Velko, and song() sends that token along. A test that restarts the
// Controller has to pair again before its next call, because the token does not survive start().
class SongTest : public ApiTest {
 protected:
  void SetUp() override {
    // The base class builds the Controller that pair() talks to, so it has to run first.
    ApiTest::SetUp();
    token = pair("Velko");
  }
  veltra_support::Result<json> song(const std::string& path, json body) { return as(token, path, std::move(body)); }
  std::string token;
};

std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// The limit counts characters, not bytes: "é" takes two bytes in UTF-8, so a cut at 80 bytes would
// leave 40 of them. Trimming comes before the cut, or the two leading spaces would use up two of
// the 80 places.
TEST_F(SongTest, TitlesAreTrimmedAndCutToEightyCharacters) {
  auto long_title = song("song", json{{"title", "  " + repeat("é", 100) + "  "}});
  ASSERT_OK(long_title);
  EXPECT_EQ((*long_title)["song"], repeat("é", 80));
  EXPECT_EQ(file_json()["song"], repeat("é", 80));

  const std::string saved = file_text();
  EXPECT_FAILS_WITH(song("song", json{{"title", "   "}}), "Nummer is leeg");
  // U+3000 is the ideographic space, so trimming has to know more than the ASCII blanks.
  EXPECT_FAILS_WITH(song("song", json{{"title", "\u3000\t"}}), "Nummer is leeg");
  EXPECT_FAILS_WITH(song("song", json{{"title", 4}}), "Nummer moet tekst zijn");
  EXPECT_FAILS_WITH(song("song", json::object()), "Nummer moet tekst zijn");
  // The byte 0xff never occurs in valid UTF-8, so this string is refused as if it were not text at
  // all.
  EXPECT_FAILS_WITH(song("song", json{{"title", std::string("a\xff")}}), "Nummer moet tekst zijn");
  EXPECT_EQ(file_text(), saved);
}

// "A" is already listed, so choosing it changes only the current song. " C " is trimmed first and
// then added at the end.
TEST_F(SongTest, ChoosingATitleAppendsOnlyNewOnes) {
  ASSERT_OK(song("song/list", json{{"songs", {"A", "B"}}}));
  auto chosen = song("song", json{{"title", "A"}});
  ASSERT_OK(chosen);
  EXPECT_EQ(*chosen, json::parse(R"({"song": "A", "songs": ["A", "B"]})"));
  auto added = song("song", json{{"title", " C "}});
  ASSERT_OK(added);
  EXPECT_EQ(*added, json::parse(R"({"song": "C", "songs": ["A", "B", "C"]})"));
}

TEST_F(SongTest, ListIsCleanedAndBounded) {
  auto listed = song("song/list", json{{"songs", {"A", " ", "B"}}});
  ASSERT_OK(listed);
  EXPECT_EQ(*listed, json::parse(R"({"song": "A", "songs": ["A", "B"]})"));
  ASSERT_OK(song("song", json{{"title", "B"}}));
  // The chosen song B is still in the new list, so it stays current instead of giving way to the
  // first title C. Blank titles are dropped from a list, but duplicates stay as they were sent.
  auto kept = song("song/list", json{{"songs", {"C", "B", "B"}}});
  ASSERT_OK(kept);
  EXPECT_EQ(*kept, json::parse(R"({"song": "B", "songs": ["C", "B", "B"]})"));

  const std::string saved = file_text();
  json too_many = json::array();
  // 301 titles is one more than the list may hold. The list of blanks after it hits the same bound
  // from below, since titles are counted after cleaning and none is left.
  for (int i = 0; i < 301; ++i) too_many.push_back("T" + std::to_string(i));
  EXPECT_FAILS_WITH(song("song/list", json{{"songs", too_many}}), "Setlijst moet 1 tot 300 titels bevatten");
  EXPECT_FAILS_WITH(song("song/list", json{{"songs", {" ", ""}}}), "Setlijst moet 1 tot 300 titels bevatten");
  EXPECT_FAILS_WITH(song("song/list", json{{"songs", "A"}}), "Setlijst moet een lijst zijn");
  EXPECT_FAILS_WITH(song("song/list", json::object()), "Setlijst moet een lijst zijn");
  // One entry that is not text refuses the whole list; "A" is not kept.
  EXPECT_FAILS_WITH(song("song/list", json{{"songs", {"A", 1}}}), "Nummertitel moet tekst zijn");
  EXPECT_EQ(file_text(), saved);
}

TEST_F(SongTest, AFullListTakesNoNewTitle) {
  json full = json::array();
  // T0 up to T299 fill the list to exactly 300. A new title would be number 301, while choosing
  // T299 adds nothing and stays possible.
  for (int i = 0; i < 300; ++i) full.push_back("T" + std::to_string(i));
  ASSERT_OK(song("song/list", json{{"songs", full}}));
  const std::string saved = file_text();
  EXPECT_FAILS_WITH(song("song", json{{"title", "Nieuw"}}), "Setlijst is vol: maximaal 300 titels");
  EXPECT_EQ(file_text(), saved);
  EXPECT_OK(song("song", json{{"title", "T299"}}));
  // What was saved still loads at the next start.
  start();
  EXPECT_EQ(c().data.songs.size(), 300u);
  EXPECT_EQ(c().data.song, "T299");
  EXPECT_FALSE(c().storage_warning.has_value());
}

TEST_F(SongTest, StepWrapsAtBothEnds) {
  ASSERT_OK(song("song/list", json{{"songs", {"A", "B", "C"}}}));
  ASSERT_OK(song("song", json{{"title", "C"}}));
  auto next = song("song/step", json{{"direction", 1}});
  ASSERT_OK(next);
  EXPECT_EQ((*next)["song"], "A");
  auto back = song("song/step", json{{"direction", -1}});
  ASSERT_OK(back);
  EXPECT_EQ((*back)["song"], "C");

  const std::string saved = file_text();
  // Only the integers -1 and 1 count, so 1.0 and true are refused although they look equal to 1.
  // The largest 64-bit unsigned value would turn into -1 if it were converted to a signed number
  // unchecked, and so pass as a step back.
  for (const json& bad : {json(1.0), json(2), json(0), json("1"), json(nullptr), json(-1.0),
                          json(std::numeric_limits<std::uint64_t>::max()), json(true)}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_FAILS_WITH(song("song/step", json{{"direction", bad}}), "Nummerstap moet -1 of 1 zijn");
  }
  EXPECT_FAILS_WITH(song("song/step", json::object()), "Nummerstap moet -1 of 1 zijn");
  EXPECT_EQ(file_text(), saved);
}

// A song that is not in the list counts as standing at index 0. One step forward gives index 1,
// "B"; one step back wraps around to index 2, "C".
TEST_F(SongTest, StepFromASongOutsideTheList) {
  ASSERT_OK(song("song/list", json{{"songs", {"A", "B", "C"}}}));
  c().data.song = "Elders";
  auto forward = song("song/step", json{{"direction", 1}});
  ASSERT_OK(forward);
  EXPECT_EQ((*forward)["song"], "B");
  // The step forward made "B" the current song, so the outside title has to be put back first.
  c().data.song = "Elders";
  auto backward = song("song/step", json{{"direction", -1}});
  ASSERT_OK(backward);
  EXPECT_EQ((*backward)["song"], "C");
}

TEST_F(SongTest, StepOnAnEmptyListDoesNotDivideByZero) {
  // Wrapping around needs the length of the list as divisor, so an empty list must be refused
  // before the step is worked out.
  c().data.songs.clear();
  EXPECT_FAILS_WITH(song("song/step", json{{"direction", 1}}), "Setlijst is leeg; kies eerst een nummer");
}

TEST_F(SongTest, StoredDuckOrFollowingRefusesEverySongPath) {
  const Mixes mixes = c().data.mixes;
  store([&](Data& d) {
    d.duck = Duck{mixes, std::nullopt, false, std::nullopt, "simulator"};
  });
  // store() restarted the Controller, which ended the session from SetUp.
  token = pair("Velko");
  const std::string saved = file_text();
  for (const char* path : {"song", "song/list", "song/step"}) {
    SCOPED_TRACE(path);
    // One body with the fields of all three paths, so that none of them can fail on a missing
    // field instead of on the duck.
    EXPECT_FAILS_WITH(song(path, json{{"title", "X"}, {"songs", {"X"}}, {"direction", 1}}),
                      "Herstel eerst de gezamenlijke luisterstand");
  }
  EXPECT_EQ(file_text(), saved);

  // The duck goes first, because its refusal would hide the one for following. Both changes stay
  // in memory.
  c().data.duck.reset();
  c().data.peer = peer::Config{peer::Follow{"192.168.1.20", 47000, "code"}};
  EXPECT_FAILS_WITH(song("song", json{{"title", "X"}}),
                    "Deze app volgt het nummer en de setlijst van beheer. Stop de bandkoppeling om lokaal te kiezen.");
}

TEST_F(SongTest, AFailedSaveLeavesTheSongAsItWas) {
  const Data before = c().data;
  std::filesystem::create_directory(dir_.path() / "mixes.tmp");
  auto answer = song("song", json{{"title", "Nieuw"}});
  ASSERT_FALSE(answer.ok());
  // Comparing all data also catches a title that was left behind in the list after the song itself
  // was put back.
  EXPECT_EQ(c().data, before);
}

TEST_F(SongTest, PersonalExportHoldsOnlyTheOwnSlots) {
  // Stored profiles go by song, then member, then slot. The export leaves out the member level:
  // Velko's slot A of song A is found under ["A"]["A"], and song B disappears because only Zeft
  // has a slot there.
  const Mix velko = c().data.mixes.at("Velko");
  const Mix zeft = c().data.mixes.at("Zeft");
  c().data.profiles["A"]["Velko"]["A"] = velko;
  c().data.profiles["A"]["Zeft"]["B"] = zeft;
  c().data.profiles["B"]["Zeft"]["A"] = zeft;
  auto exported = as(token, "profiles/export");
  ASSERT_OK(exported);
  EXPECT_EQ((*exported)["format"], "korvala-personal-1");
  EXPECT_EQ((*exported)["member"], "Velko");
  EXPECT_EQ((*exported)["song"], c().data.song);
  EXPECT_EQ((*exported)["songs"], json(c().data.songs));
  ASSERT_EQ((*exported)["profiles"].size(), 1u);
  EXPECT_EQ((*exported)["profiles"]["A"].size(), 1u);
  EXPECT_EQ((*exported)["profiles"]["A"]["A"]["bus"], 5);
  EXPECT_EQ((*exported)["profiles"]["A"]["A"]["master_db"], velko.master_db);
}

TEST_F(SongTest, BeheerExportLeavesDeviceAndBandLinkKeysOut) {
  store([](Data& d) { d.device_role = "admin"; });
  std::string admin = pair("admin");
  auto exported = as(admin, "profiles/export");
  ASSERT_OK(exported);
  // The comparison at the end would catch these keys as well, but this loop names the one that
  // leaked.
  for (const char* key :
       {"peer", "device_id", "band_lock", "recovery_copy", "recovery_last", "manager_id", "manager_protocol"}) {
    EXPECT_FALSE(exported->contains(key)) << key;
  }
  // The expected export is built from the data file, so a key added to the file later must show up
  // in the export too, unless it is also added to both lists here.
  json expected = file_json();
  for (const char* key :
       {"peer", "device_id", "band_lock", "recovery_copy", "recovery_last", "manager_id", "manager_protocol"}) {
    expected.erase(key);
  }
  EXPECT_EQ(*exported, expected);
}

TEST_F(SongTest, ImportIsAlwaysRefused) {
  const std::string saved = file_text();
  // There is no mixer connection in this test, so the import is refused and the file keeps its
  // text.
  EXPECT_FAILS_WITH(as(token, "profiles/import", json{{"format", "korvala-personal-1"}}),
                    "Verbind eerst met de mixer. Bediening staat uit zolang er geen gecontroleerde verbinding is.");
  EXPECT_EQ(file_text(), saved);
}

}  // namespace
}  // namespace korvala_core::testing
