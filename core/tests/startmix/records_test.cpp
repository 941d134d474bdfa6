// The JSON forms of the start-mix records: strict settings and plans, tolerant libraries and
// journals, the pair and before shapes, key order and whole floats on writing.
#include <gtest/gtest.h>

#include <korvala_core/startmix/records.hpp>

#include "startmix/startmix_fixture.hpp"

namespace korvala_core::testing {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
namespace record = veltra_support::record;
using startmix::Config;
using startmix::Journal;
using startmix::Library;

std::string config_text() { return *record::write_text(band_config()); }

// The settings text with the member `key` of the top object replaced (or added).
std::string config_with(const std::string& key, const std::string& value_text) {
  // An ordered document keeps the written key order: a replaced member stays in its place and a
  // new one goes last.
  ordered_json doc = ordered_json::parse(config_text());
  // The value is parsed as JSON, so "1.0" stays a float and "\"1\"" a string, which lets the type
  // checks see the difference.
  doc[key] = ordered_json::parse(value_text);
  return doc.dump();
}

// `text` with its first `from` replaced by `to`.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  // A missing `from` marks the test as failed and returns the text unchanged, where replace() at
  // npos would throw.
  EXPECT_NE(at, std::string::npos) << from;
  return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

// Leaves out "owners" and "pending", which have defaults. The tests below cut and replace pieces
// by their exact spelling, so a change here has to be followed there.
const char* kJournal =
    R"({"id":"7c0c9ab1-59ff-4a4e-9d5e-2b4f0c3e9a11","state":"done","room":false,"fence":"[]",)"
    R"("entries":[{"command":{"path":"/bus/03/mix/fader","value":0.5,"mirrors":[]},)"
    R"("before":[["/bus/03/mix/fader",0.75]],"done":true}],"error":""})";

TEST(StartmixRecords, SettingsWriteInKeyOrderWithWholeFloats) {
  const std::string text = config_text();
  // Position 0 means that the text starts with these members in this order.
  EXPECT_EQ(text.find(R"({"version":1,"sources":[{"kind":"ch","number":17,"group":"kick","owner":"Tolvane","pan":0.0,"enabled":true})"),
            0u)
      << text;
  // The level groups come out in alphabetical order, and whole numbers keep their decimal, as in
  // -8.0.
  const auto levels = text.find(R"("levels":{"bass":[-8.0,-10.0],"cymbal":[-14.0,-17.0],"fx":[-16.0,-16.0],)"
                                R"("guitar":[-10.0,-13.0],"kick":[-8.0,-10.0],"own_instrument":[-4.0,0.0],)"
                                R"("own_vocal":[-2.0,2.0],"sample":[-8.0,-10.0],"snare":[-8.0,-10.0],)"
                                R"("tom":[-12.0,-14.0],"vocal":[-6.0,-9.0]},"master_db":-10.0,"more_me_db":4.0})");
  EXPECT_NE(levels, std::string::npos) << text;
  // A source without an owner is written with an explicit null instead of leaving the key out.
  EXPECT_NE(text.find(R"({"kind":"auxin","number":1,"group":"sample","owner":null,"pan":-100.0,"enabled":false})"),
            std::string::npos);
  // Holds for the whole text, so no name or value in the band settings may contain a space either.
  EXPECT_EQ(text.find(' '), std::string::npos);
  auto back = record::read_text<Config>(text);
  ASSERT_OK(back);
  EXPECT_EQ(*back, band_config());
}

TEST(StartmixRecords, StrictSettingsRefuseWhatTheTableDoesNotHold) {
  // Besides unknown members and wrong types: -1 and 256 fall just outside 0 to 255, a level pair
  // takes exactly two numbers, and the array form of the settings is no substitute for the object.
  // The doubled version is spelled out as raw text because parsing it into a document first would
  // keep just one.
  const std::string refused[] = {
      config_with("comment", R"("hallo")"),
      config_with("version", "1.0"),
      config_with("version", R"("1")"),
      config_with("version", "-1"),
      config_with("version", "256"),
      config_with("levels", R"({"tom":[-12]})"),
      config_with("levels", R"({"tom":[-12,-13,-14]})"),
      config_with("roles", R"({"Velko":{"drummer":true}})"),
      config_with("sources", R"([{"kind":"ch","number":17,"group":"kick","pan":0,"enabled":true,"x":1}])"),
      R"({"version":1,"version":1,"sources":[],"roles":{},"levels":{},"master_db":-10,"more_me_db":4})",
      R"([1,[],{},{},-10.0,4.0])",
      config_text() + "x",
  };
  for (const auto& text : refused) EXPECT_FALSE(record::read_text<Config>(text).ok()) << text;

  // Reading checks the form and validate() the content: version 2 fits its type, so it reads well
  // and is refused in the second step.
  auto two = record::read_text<Config>(config_with("version", "2"));
  ASSERT_OK(two);
  EXPECT_FAILS_WITH(two->validate(), "Ongeldige startmixinstellingen");
  // Blanks and a newline after the closing brace are allowed, unlike the "x" above.
  EXPECT_OK(record::read_text<Config>(config_text() + " \n"));
}

TEST(StartmixRecords, OwnerDefaultsAndRepeatedLevelKeys) {
  // One source omits the owner and the other has null; both read as no owner. The whole number 0
  // is accepted for pan and becomes 0.0.
  auto read = record::read_text<Config>(config_with(
      "sources", R"([{"kind":"ch","number":17,"group":"kick","pan":0,"enabled":true},)"
                 R"({"kind":"ch","number":18,"group":"kick","owner":null,"pan":0,"enabled":true}])"));
  ASSERT_OK(read);
  EXPECT_FALSE(read->sources[0].owner);
  EXPECT_EQ(read->sources[0], (startmix::Source{"ch", 17, "kick", std::nullopt, 0.0, true}));
  EXPECT_FALSE(read->sources[1].owner);
  EXPECT_NE(record::write_text(read->sources[0])->find(R"("owner":null)"), std::string::npos);

  auto levels = record::read_text<Config>(config_with("levels", R"({"tom":[-6,-3],"tom":[-12,-14]})"));
  ASSERT_OK(levels);
  EXPECT_EQ(levels->levels.at("tom"), (startmix::Pair{-12.0, -14.0}));
  // Whole numbers are accepted on reading and come back as floats: -6 is written as -6.0.
  auto whole = record::read_text<Config>(config_with("levels", R"({"tom":[-6,-3]})"));
  ASSERT_OK(whole);
  EXPECT_NE(record::write_text(*whole)->find(R"("tom":[-6.0,-3.0])"), std::string::npos);
}

TEST(StartmixRecords, LibraryAndJournalSkipForeignKeysButNotRepeatedOnes) {
  Library library;
  library.model = "X32";
  library.generation = "c3a3a1a8-6d55-4b1a-9e0a-3f0c8f0d1e22";
  library.plans["Velko"]["A"] = plan_of("Velko", "A");
  ordered_json doc = ordered_json::parse(*record::write_text(library));
  // A nested value, so skipping a foreign key has to pass over a complete object and not just a
  // single token.
  doc["note"] = {{"any", ordered_json::array({1, "two"})}};
  auto read = record::read_text<Library>(doc.dump());
  ASSERT_OK(read);
  EXPECT_EQ(*read, library);
  // The foreign key is dropped on reading, not carried along, so writing the library again loses
  // it.
  EXPECT_EQ(record::write_text(*read)->find("note"), std::string::npos);
  EXPECT_EQ(record::write_text(*read)->find(R"({"version":1,"model":"X32","generation":"c3a3a1a8)"), 0u);

  auto journal = record::read_text<Journal>(kJournal);
  ASSERT_OK(journal);
  // Both members are absent from the text: owners becomes empty and pending stays unset.
  EXPECT_TRUE(journal->owners.empty());
  EXPECT_FALSE(journal->pending);
  ASSERT_EQ(journal->entries.size(), 1u);
  EXPECT_EQ(journal->entries[0].before, (std::vector<startmix::Before>{{"/bus/03/mix/fader", 0.75}}));

  std::string extra = kJournal;
  // Position 1 is right after the opening brace, so the foreign key comes before the known ones.
  extra.insert(1, R"("written_by":{"app":"x"},)");
  EXPECT_OK(record::read_text<Journal>(extra));
  const std::string before = R"([["/bus/03/mix/fader",0.75]])";
  // Tolerance ends here: "error" is required, a known key may not occur twice, an old value is an
  // array of exactly an address and a number in that order, and pending cannot be negative. The
  // second text skips the brace of kJournal (+ 1) to put an extra "state" in front.
  const std::string refused[] = {
      replaced(kJournal, R"(,"error":"")", ""),
      std::string(R"({"state":"x",)") + (kJournal + 1),
      replaced(kJournal, before, R"([{"a":"/bus/03/mix/fader"}])"),
      replaced(kJournal, before, R"([[0.75,"/bus/03/mix/fader"]])"),
      replaced(kJournal, before, R"([["/bus/03/mix/fader",0.75,1]])"),
      replaced(kJournal, R"("room":false)", R"("room":false,"pending":-1)"),
  };
  for (const auto& text : refused) EXPECT_FALSE(record::read_text<Journal>(text).ok()) << text;
}

}  // namespace
}  // namespace korvala_core::testing
