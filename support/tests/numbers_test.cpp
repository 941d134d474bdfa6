/*
 * Number formatting is compared with exact text, covering rounding, padding, large values and NaN.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include <veltra_support/numbers.hpp>

namespace {

// Registered a second time under LC_ALL=nl_NL.UTF-8, where printf would write decimal commas.
TEST(Numbers, FixedTextUsesAPointWhateverTheLocale) {
  // A negative value that rounds to zero keeps its sign, and 1e20 is written in full without an
  // exponent.
  const struct {
    double value;
    int decimals;
    const char* text;
  } cases[] = {
      {-10.0, 2, "-10.00"}, {-9.5, 2, "-9.50"}, {0.0, 3, "0.000"}, {12.3456, 3, "12.346"},
      {-0.004, 2, "-0.00"}, {1e20, 0, "100000000000000000000"}, {255.0, 0, "255"},
  };
  for (const auto& c : cases) EXPECT_EQ(veltra_support::fixed_text(c.value, c.decimals), c.text) << c.value;
  // A double would round this to 9223372036854775808; a long double with a wide enough mantissa
  // keeps the final 7.
  EXPECT_EQ(veltra_support::fixed_text(static_cast<long double>(std::numeric_limits<std::int64_t>::max()), 0),
            "9223372036854775807");
  EXPECT_EQ(veltra_support::fixed_text(std::numeric_limits<double>::quiet_NaN(), 2), "nan");
}

}  // namespace
