/*
 * Checks scene backups from the parts up: the list of mixer addresses a full scene must hold, the
 * header line, the spacing rule for node lines, whole backups, and their JSON form. The larger
 * tests start from a sample backup that passes and spoil one thing per case, so that an expected
 * error can be tied to a single change. Scene cases edit the text and put it back through with_scn
 * before validating. The expected errors are the Dutch messages themselves, so a message reworded
 * in the library has to change here as well.
 */
#include <korvala_core/scenes/backup.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <veltra_support/testing/matchers.hpp>

#include "scenes/scene_samples.hpp"

namespace korvala_core::scenes {
namespace {

using testing::sample_backup;
using testing::sample_scn;
using testing::with_scn;

constexpr const char* kInvalidFile = "Scènebestand of controlegetal ongeldig";
constexpr const char* kBadNodes = "Scène bevat onbekende, dubbele of ongeldige nodes";
constexpr const char* kIncomplete = "Onvolledige scène; herstel is geblokkeerd";

// Swaps a whole node line and leaves the line feeds around it in place. The search includes the
// line feed before the path and the space after it, so "/ch/05/eq/2" can't match inside a longer
// address. The path must be present: without a match `at` + 1 wraps to 0 and the header would be
// overwritten.
std::string replace_line(std::string scn, const std::string& path, const std::string& line) {
  const std::size_t at = scn.find("\n" + path + " ");
  const std::size_t end = scn.find('\n', at + 1);
  return scn.replace(at + 1, end - at - 1, line);
}

TEST(Manifest, HoldsTheSectionsInOrder) {
  const auto& m = manifest();
  ASSERT_EQ(m.size(), 2117u);
  EXPECT_EQ(m.front(), "/config/chlink");
  EXPECT_EQ(m.back(), "/headamp/127");
  // A fixed position inside the list shows a shift that the first and last entries alone would
  // miss.
  EXPECT_EQ(m[37], "/ch/01/config");
  for (const char* present : {"/ch/32/automix", "/fx/4/source", "/outputs/p16/16/iQ", "/main/m/mix/06", "/dca/8/config",
                              "/outputs/main/01/delay", "/headamp/000"}) {
    EXPECT_TRUE(in_manifest(present)) << present;
  }
  EXPECT_FALSE(in_manifest("/fx/5/source"));
  // A set drops duplicates, so equal sizes mean that no address occurs twice.
  EXPECT_EQ(std::set<std::string>(m.begin(), m.end()).size(), m.size());
  const auto out = std::find(m.begin(), m.end(), "/outputs/main/01");
  EXPECT_EQ(*(out + 1), "/outputs/main/01/delay");
}

TEST(SceneHeader, AcceptsOnlyVersionFourHeaders) {
  struct Case {
    std::string line;
    bool valid;
  };
  // The field after % takes 1 to 64 digits, each 0 or 1: 64 ones pass, 65 fail, "% 1" has none and
  // %0002 holds a 2. The two quoted texts may touch, but a blank is needed after #4.0#. In the
  // "nooit dicht" case the first text does close; it is the second that opens and never ends.
  const std::vector<Case> cases = {
      {std::string(kHeader), true},
      {"#4.0# \"met \\\" quote\" \"\" %000000000 1", true},
      {"#4.0#\t\"a b\"\"\"   %0 1", true},
      {"#4.0#\"Korvala backup\" \"\" %000000000 1", false},
      {"#2.7# \"Korvala backup\" \"\" %000000000 1", false},
      {"#4.0# \"Korvala backup\" \"\" % 1", false},
      {"#4.0# \"Korvala backup\" \"\" %0002 1", false},
      {"#4.0# \"Korvala backup\" \"\" %000000000 1 extra", false},
      {"#4.0# \"Korvala backup\" \"\" %000000000 2", false},
      {"#4.0# \"nooit dicht \"\" %0 1", false},
      {"#4.0# \"a\" \"\" %" + std::string(64, '1') + " 1", true},
      {"#4.0# \"a\" \"\" %" + std::string(65, '1') + " 1", false},
      {"#4.0# \"" + std::string(500, 'x') + "\" \"\" %0 1", false},
      {"#4.0# \"a\x01\" \"\" %0 1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_header(c.line), c.valid) << c.line;
}

TEST(SceneLine, NormalizeKeepsQuotedSpacing) {
  EXPECT_EQ(normalize("/ch/01/config  \t\"a  b\"   1 YE "), "/ch/01/config \"a  b\" 1 YE");
  EXPECT_EQ(normalize("  /x   ON  "), "/x ON");
  // Inside quotes spacing is part of the value, so names that differ by one blank must not compare
  // equal.
  EXPECT_NE(normalize("/ch/01/config \"a b\" 1"), normalize("/ch/01/config \"a  b\" 1"));
}

TEST(Backup, ValidatesEveryRule) {
  const Backup good = sample_backup();
  ASSERT_OK(good.validate());
  // The address and its space take 12 bytes, so 8180 letters bring the line to exactly 8192, the
  // longest accepted.
  std::string max_line = "/ch/05/eq/2 ";
  max_line += std::string(8192 - max_line.size(), 'x');
  const std::string scn = sample_scn();

  struct Case {
    const char* what;
    std::function<void(Backup&)> change;
    const char* error;  // nullptr: valid
  };
  const std::vector<Case> cases = {
      {"other format", [](Backup& b) { b.format = "veltra-x32-scene-2"; }, kInvalidFile},
      {"braced id", [](Backup& b) { b.id = "{" + b.id + "}"; }, nullptr},
      {"urn id", [](Backup& b) { b.id = "urn:uuid:" + b.id; }, nullptr},
      {"short id", [](Backup& b) { b.id.pop_back(); }, kInvalidFile},
      {"blank name", [](Backup& b) { b.name = "   "; }, kInvalidFile},
      {"80 accented letters", [](Backup& b) {
         b.name.clear();
         // The name limit counts characters, not bytes: 80 of these are 160 bytes in UTF-8 and
         // still pass.
         for (int i = 0; i < 80; ++i) b.name += "é";
       }, nullptr},
      {"81 letters", [](Backup& b) { b.name = std::string(81, 'a'); }, kInvalidFile},
      {"tab in name", [](Backup& b) { b.name = "a\tb"; }, kInvalidFile},
      {"zero time", [](Backup& b) { b.created_at = 0; }, kInvalidFile},
      {"model of 81 bytes", [](Backup& b) { b.model = std::string(81, 'X'); }, kInvalidFile},
      {"firmware of 41 bytes", [](Backup& b) { b.firmware = std::string(41, '4'); }, kInvalidFile},
      {"upper-case sha256", [](Backup& b) {
         std::transform(b.sha256.begin(), b.sha256.end(), b.sha256.begin(), ::toupper);
       }, kInvalidFile},
      {"header #2.7#", [&](Backup& b) { b = with_scn(b, "#2.7#" + scn.substr(5)); }, "Niet-ondersteund scèneformaat"},
      {"empty scene", [](Backup& b) { b = with_scn(b, ""); }, "Niet-ondersteund scèneformaat"},
      {"node line of 8192 bytes", [&](Backup& b) { b = with_scn(b, replace_line(scn, "/ch/05/eq/2", max_line)); },
       nullptr},
      {"node line of 8193 bytes",
       [&](Backup& b) { b = with_scn(b, replace_line(scn, "/ch/05/eq/2", max_line + "x")); }, kBadNodes},
      {"repeated node", [&](Backup& b) { b = with_scn(b, replace_line(scn, "/ch/05/eq/2", "/ch/05/eq/1 ON 1")); },
       kBadNodes},
      {"node outside the manifest",
       [&](Backup& b) { b = with_scn(b, replace_line(scn, "/ch/05/eq/2", "/fx/5/source ON")); }, kBadNodes},
      {"address only", [&](Backup& b) { b = with_scn(b, replace_line(scn, "/ch/05/eq/2", "/ch/05/eq/2")); },
       kBadNodes},
      {"control character", [&](Backup& b) { b = with_scn(b, replace_line(scn, "/ch/05/eq/2", "/ch/05/eq/2 O\x7fN")); },
       kBadNodes},
      {"missing node", [&](Backup& b) {
         std::string text = scn;
         // Cutting at the address keeps the line feed before it, so no blank or half line adds a
         // second fault.
         const std::size_t at = text.find("/headamp/127");
         b = with_scn(b, text.substr(0, at));
       }, kIncomplete},
      {"two final line feeds", [&](Backup& b) { b = with_scn(b, scn + "\n"); }, "Lege scèneregel"},
      {"no final line feed", [&](Backup& b) { b = with_scn(b, scn.substr(0, scn.size() - 1)); }, nullptr},
      {"carriage returns", [&](Backup& b) {
         std::string text;
         for (char ch : scn) {
           if (ch == '\n') text += '\r';
           text += ch;
         }
         b = with_scn(b, text);
       }, nullptr},
      {"other order", [&](Backup& b) {
         // Moves the first node line behind the last: validation wants every node present, in
         // whatever order.
         const std::size_t first = scn.find('\n') + 1;
         const std::size_t second = scn.find('\n', first) + 1;
         b = with_scn(b, scn.substr(0, first) + scn.substr(second) + scn.substr(first, second - first));
       }, nullptr},
  };
  for (const auto& c : cases) {
    // Each case gets its own copy, because `change` edits the backup in place.
    Backup backup = good;
    c.change(backup);
    SCOPED_TRACE(c.what);
    if (c.error == nullptr) {
      EXPECT_OK(backup.validate());
    } else {
      EXPECT_FAILS_WITH(backup.validate(), c.error);
    }
  }
}

TEST(Backup, JsonFormNeedsExactlyTheEightKeys) {
  const Backup backup = sample_backup();
  // ordered_json keeps insertion order, so the comparison below covers the order of the keys as
  // well as their names.
  const nlohmann::ordered_json written = write_backup(backup);
  std::vector<std::string> keys;
  for (const auto& [key, value] : written.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"format", "id", "name", "created_at", "model", "firmware", "sha256", "scn"}));

  // Plain json sorts its keys by name, so reading has to work without the written order.
  const nlohmann::json value = nlohmann::json::parse(written.dump());
  auto read = read_backup(value);
  ASSERT_OK(read);
  EXPECT_EQ(read->scn, backup.scn);

  nlohmann::json extra = value;
  extra["note"] = "x";
  EXPECT_FALSE(read_backup(extra).ok());
  nlohmann::json missing = value;
  missing.erase("firmware");
  EXPECT_FALSE(read_backup(missing).ok());
  nlohmann::json fractional = value;
  fractional["created_at"] = 1.5;
  EXPECT_FALSE(read_backup(fractional).ok());
  EXPECT_FALSE(read_backup(nullptr).ok());
}

}  // namespace
}  // namespace korvala_core::scenes
