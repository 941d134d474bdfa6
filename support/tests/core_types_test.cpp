/*
 * Small checks of the shared building blocks: results that carry an error, a lock that poisons its
 * value, random ids, clocks and UTF-8 text helpers. The tests share no objects, so they can run in
 * any order. Two helper functions chain results to show an error travelling up through two calls.
 */
#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>

#include <veltra_support/clock.hpp>
#include <veltra_support/guarded.hpp>
#include <veltra_support/random.hpp>
#include <veltra_support/result.hpp>
#include <veltra_support/testing/matchers.hpp>
#include <veltra_support/text.hpp>

namespace {

using veltra_support::fail;
using veltra_support::Result;

Result<int> half(int value) {
  if (value % 2 != 0) return fail("Oneven getal");
  return value / 2;
}

// VELTRA_ASSIGN either declares the variable with the value or returns the error from this
// function. For 8 the steps give 4 and then 2; for 6 the first gives 3 and the second fails, so
// that error comes back.
Result<int> quarter(int value) {
  VELTRA_ASSIGN(int h, half(value));
  VELTRA_ASSIGN(int q, half(h));
  return q;
}

TEST(Result, PropagatesTheFirstError) {
  EXPECT_EQ(*quarter(8), 2);
  EXPECT_FAILS_WITH(quarter(6), "Oneven getal");
  Result<std::string> text = std::string("waarde");
  EXPECT_TRUE(text.ok());
  Result<std::string> failed = fail("fout");
  EXPECT_FAILS_WITH(failed, "fout");
}

TEST(Guarded, ExceptionWhileHeldPoisons) {
  veltra_support::Guarded<int> value(1);
  {
    auto lock = value.lock();
    ASSERT_TRUE(lock);
    **lock = 2;
  }
  // A lock released by leaving its scope normally does not poison.
  EXPECT_FALSE(value.poisoned());
  try {
    // The lock is destroyed while the exception unwinds the stack, and that is what marks the
    // value. The catch therefore has to be outside the lock's scope.
    auto lock = value.lock();
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(value.poisoned());
  EXPECT_FALSE(value.lock());
  // Starts at the opposite reason, so the check below fails if try_lock leaves it unwritten.
  veltra_support::LockFailure why = veltra_support::LockFailure::kBusy;
  EXPECT_FALSE(value.try_lock(&why));
  EXPECT_EQ(why, veltra_support::LockFailure::kPoisoned);
}

TEST(Guarded, TryLockReportsBusy) {
  veltra_support::Guarded<int> value(1);
  auto held = value.lock();
  veltra_support::LockFailure why = veltra_support::LockFailure::kPoisoned;
  EXPECT_FALSE(value.try_lock(&why));
  EXPECT_EQ(why, veltra_support::LockFailure::kBusy);
}

TEST(Random, UuidsAreVersionFourLowerCase) {
  // The third group must start with the version digit 4, and the fourth with 8, 9, a or b, the
  // variant bits 10.
  const std::regex v4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  const auto a = veltra_support::uuid_v4();
  const auto b = veltra_support::uuid_v4();
  EXPECT_TRUE(std::regex_match(a, v4)) << a;
  EXPECT_NE(a, b);
  EXPECT_TRUE(veltra_support::is_lower_uuid(a));
  EXPECT_FALSE(veltra_support::is_lower_uuid("A" + a.substr(1)));
  EXPECT_TRUE(veltra_support::constant_time_equal(a, a));
  EXPECT_FALSE(veltra_support::constant_time_equal(a, b));
  EXPECT_FALSE(veltra_support::constant_time_equal(a, a.substr(1)));
}

TEST(ManualClock, MovesOnlyWhenAsked) {
  veltra_support::ManualClock clock;
  const auto start = clock.steady_now();
  const auto unix = clock.unix_ms();
  clock.sleep_for(std::chrono::hours(6));
  EXPECT_EQ(clock.steady_now() - start, std::chrono::hours(6));
  // Both clocks move together: six hours are 21,600,000 ms of Unix time as well.
  EXPECT_EQ(clock.unix_ms() - unix, 6 * 3600 * 1000);

  // Sleeping until an instant moves the clock there, and never back.
  clock.sleep_until(start + std::chrono::hours(7));
  EXPECT_EQ(clock.steady_now() - start, std::chrono::hours(7));
  EXPECT_EQ(clock.unix_ms() - unix, 7 * 3600 * 1000);
  // The instant is seven hours in the past by now, so the clock stays put.
  clock.sleep_until(start);
  EXPECT_EQ(clock.steady_now() - start, std::chrono::hours(7));
}

TEST(SystemClock, SleepUntilWakesAtTheDeadlineNotBefore) {
  veltra_support::SystemClock clock;
  for (const auto ahead : {std::chrono::microseconds(300), std::chrono::microseconds(3000)}) {
    const auto deadline = clock.steady_now() + ahead;
    clock.sleep_until(deadline);
    EXPECT_GE(clock.steady_now(), deadline);
  }
  const auto past = clock.steady_now() - std::chrono::seconds(1);
  clock.sleep_until(past);  // returns at once
}

TEST(Text, CountsScalarValuesTrimsWhiteSpaceAndSeesC1Controls) {
  // The count and the control check apply to the untrimmed input. The first row therefore counts 8
  // characters, four letters and four spaces, although only 4 remain after trimming.
  struct Case {
    std::string input;
    std::string trimmed;
    std::size_t chars;
    bool control;
  };
  // U+0085 is both white space and a control, so it is trimmed yet reported. U+009F is a control
  // only and stays in the text.
  const Case cases[] = {
      {"  Lied  ", "Lied", 8, false},
      {"\u3000\u00a0Één\u2003", "Één", 6, false},
      {"a\u0085", "a", 2, true},
      {"tab\tin", "tab\tin", 6, true},
      {"\u009f", "\u009f", 1, true},
      {"", "", 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(veltra_support::trim(c.input), c.trimmed) << c.input;
    EXPECT_EQ(veltra_support::char_count(c.input), c.chars) << c.input;
    EXPECT_EQ(veltra_support::has_control(c.input), c.control) << c.input;
  }
  // A lead byte with its continuation byte missing.
  EXPECT_FALSE(veltra_support::valid_utf8("\xc3"));
  EXPECT_FALSE(veltra_support::valid_utf8("\xed\xa0\x80"));  // a surrogate
  // The limit counts characters, not bytes: the two kept here take four bytes.
  EXPECT_EQ(veltra_support::truncate_chars("ééé", 2), "éé");
}

}  // namespace
