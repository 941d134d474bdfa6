#include <veltra_support/words.hpp>

#include <gtest/gtest.h>

namespace veltra_support {
namespace {

TEST(Words, SplitAtAnyRunOfUnicodeWhiteSpace) {
  using Words = std::vector<std::string_view>;
  EXPECT_EQ(split_white_space(""), Words{});
  EXPECT_EQ(split_white_space(" \t\n"), Words{});
  EXPECT_EQ(split_white_space("a"), Words{"a"});
  EXPECT_EQ(split_white_space("  AN1-8\tAN9-16\u00a0\u3000x\r\n"), (Words{"AN1-8", "AN9-16", "x"}));
  EXPECT_EQ(split_white_space("a\u200bb"), Words{"a\u200bb"});  // zero-width space is not White_Space
  EXPECT_EQ(split_white_space("a\xff b"), (Words{"a\xff", "b"}));  // invalid bytes stay in their word
  EXPECT_TRUE(contains_white_space("a\u2028b"));
  EXPECT_TRUE(contains_white_space("a\x0b"));
  EXPECT_FALSE(contains_white_space("/config/routing/IN"));
  EXPECT_FALSE(contains_white_space("\xe3\x80"));  // a cut-off ideographic space is no space
}

}  // namespace
}  // namespace veltra_support
