/*
 * Checks the helpers that read values out of request bodies: text() and number() return the value
 * or an error that starts with the label passed in, and member_or_null() looks up a key without
 * ever failing in these cases.
 */
#include <korvala_core/api_values.hpp>

#include <limits>

#include <gtest/gtest.h>
#include <veltra_support/testing/matchers.hpp>

namespace korvala_core {
namespace {

using nlohmann::json;

TEST(ApiValues, TextTakesOnlyValidStrings) {
  EXPECT_EQ(*text(json("Velko"), "Naam"), "Velko");
  EXPECT_EQ(*text(json(""), "Naam"), "");
  // Besides the wrong types, the last two values are strings whose bytes are not valid UTF-8; they
  // must give the same error as a number would.
  for (const json& value : {json(5), json(nullptr), json::array(), json::object(), json(true),
                            json(std::string("\xc0\xaf")), json(std::string("\xed\xa0\x80"))}) {
    EXPECT_FAILS_WITH(text(value, "Naam"), "Naam moet tekst zijn");
  }
}

TEST(ApiValues, NumberTakesFiniteNumbersOfEveryKind) {
  EXPECT_EQ(*number(json(3), "Niveau"), 3.0);
  EXPECT_EQ(*number(json(-7), "Niveau"), -7.0);
  // The largest 64-bit value has no exact double. Both sides round to 2 to the power 64, so the
  // comparison holds.
  EXPECT_EQ(*number(json(std::numeric_limits<std::uint64_t>::max()), "Niveau"), 18446744073709551615.0);
  EXPECT_EQ(*number(json(-1.25), "Niveau"), -1.25);
  // NaN and the infinities have the JSON type number here, so a type check alone would let them
  // through.
  for (const json& value : {json("12"), json(nullptr), json(true), json::array({1}),
                            json(std::numeric_limits<double>::quiet_NaN()),
                            json(std::numeric_limits<double>::infinity()),
                            json(-std::numeric_limits<double>::infinity())}) {
    EXPECT_FAILS_WITH(number(value, "Niveau"), "Niveau moet een eindig getal zijn");
  }
}

TEST(ApiValues, MemberOrNull) {
  const json body = {{"a", 1}};
  EXPECT_EQ(member_or_null(body, "a"), 1);
  EXPECT_TRUE(member_or_null(body, "b").is_null());
  // A body that is not an object gives null too, so callers need no separate check before a
  // lookup.
  EXPECT_TRUE(member_or_null(json::array(), "a").is_null());
}

}  // namespace
}  // namespace korvala_core
