// The mixer labels' JSON form and checks.
#include <gtest/gtest.h>

#include <korvala_core/presentation/labels.hpp>
#include <veltra_support/testing/matchers.hpp>

namespace {

using veltra_support::record::read_text;

// Reading and validating refuse different things: a key or colour of 256 already fails in
// read_text, while channel 33 or colour 16 reads fine and is refused only by validate.
TEST(Labels, ReadRefusesBadKeysAndColoursValidateChecksRanges) {
  // A label may be written as an object or as a [name, color] pair, and one text may mix both.
  auto labels = read_text<korvala_core::presentation::Labels>(
      R"({"channels": {"17": {"name": "Kick", "color": 15}}, "buses": {"1": ["Tolvane", 7]}})");
  ASSERT_OK(labels);
  EXPECT_EQ(labels->buses.at(1).name, "Tolvane");
  EXPECT_OK(korvala_core::presentation::Labels::validate(*labels));
  // Labels without any strips are valid, yet the JSON must still hold both maps: the next line
  // fails for lack of "buses".
  EXPECT_OK(korvala_core::presentation::Labels::validate({}));
  EXPECT_FALSE(read_text<korvala_core::presentation::Labels>(R"({"channels": {}})").ok());
  EXPECT_FALSE(read_text<korvala_core::presentation::Labels>(R"({"channels": {"256": ["a", 1]}, "buses": {}})").ok());
  EXPECT_FALSE(read_text<korvala_core::presentation::Labels>(R"({"channels": {"17": ["a", 256]}, "buses": {}})").ok());

  // Each text breaks one rule: channel outside 17 to 32, bus 7, 8 or 13, colour above 15, a line
  // break, or a name of 49 characters.
  const char* invalid[] = {
      R"({"channels": {"16": ["a", 1]}, "buses": {}})",  R"({"channels": {"33": ["a", 1]}, "buses": {}})",
      R"({"channels": {}, "buses": {"7": ["a", 1]}})",   R"({"channels": {}, "buses": {"8": ["a", 1]}})",
      R"({"channels": {}, "buses": {"13": ["a", 1]}})",  R"({"channels": {"17": ["a", 16]}, "buses": {}})",
      R"({"channels": {"17": ["a\nb", 1]}, "buses": {}})",
      R"({"channels": {"17": ["0123456789012345678901234567890123456789012345678", 1]}, "buses": {}})",
  };
  for (const char* text : invalid) {
    auto read = read_text<korvala_core::presentation::Labels>(text);
    ASSERT_OK(read);
    EXPECT_FAILS_WITH(korvala_core::presentation::Labels::validate(*read), "Ongeldige mixerlabels");
  }
}

}  // namespace
