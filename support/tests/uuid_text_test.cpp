/*
 * Checks `is_uuid` against a table of texts, each paired with the verdict expected under every
 * accepted form. One list of forms fixes both the width and the column order of the table, and a
 * nested loop compares each text under each form. The rows pair accepted spellings with near
 * misses: one digit too few or too many, a misplaced hyphen, unbalanced braces, a wrong prefix,
 * stray bytes at either end.
 */
#include <veltra_support/uuid_text.hpp>

#include <array>
#include <string_view>

#include <gtest/gtest.h>

namespace veltra_support {
namespace {

using namespace std::string_view_literals;

// The order is the column order of the table below, so reordering here silently changes what each
// row claims. The size is deduced and sets the length of `Case::accepted`; after adding a form,
// rows left with five values still compile and expect false for it.
constexpr std::array kForms = {UuidForm::kHyphenated, UuidForm::kLowerHyphenated, UuidForm::kPlainOrHyphenated,
                               UuidForm::kFourForms, UuidForm::kFourFormsAnyCaseUrn};

// The text is a view with its own length, so it can hold a zero byte. The row ending in `\0` needs
// its `sv` suffix for that: as a plain literal it would stop at 35 characters and merely repeat
// the too-short case.
struct Case {
  std::string_view text;
  // Whether each form of kForms accepts the text, in that order.
  std::array<bool, kForms.size()> accepted;
};

TEST(UuidText, EachFormAcceptsItsTextsAndRefusesTheRest) {
  constexpr bool Y = true;
  constexpr bool N = false;
  // clang-format off
  const Case cases[] = {
      // hyphenated, lower hyphenated, plain or hyphenated, four forms, four forms with any-case URN
      {"67e55044-10b1-426f-9247-bb680e5fe0c8", {Y, Y, Y, Y, Y}},
      {"00000000-0000-0000-0000-000000000000", {Y, Y, Y, Y, Y}},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c8", {Y, Y, Y, Y, Y}},  // version 1
      {"67E55044-10B1-426F-9247-BB680E5FE0C8", {Y, N, Y, Y, Y}},
      {"67e55044-10b1-426F-9247-bb680e5fe0c8", {Y, N, Y, Y, Y}},
      {"67e5504410b1426f9247bb680e5fe0c8", {N, N, Y, Y, Y}},
      {"67E5504410B1426F9247BB680E5FE0C8", {N, N, Y, Y, Y}},
      {"{67e55044-10b1-426f-9247-bb680e5fe0c8}", {N, N, N, Y, Y}},
      {"{67E55044-10B1-426F-9247-BB680E5FE0C8}", {N, N, N, Y, Y}},
      {"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8", {N, N, N, Y, Y}},
      {"urn:uuid:67E55044-10B1-426F-9247-BB680E5FE0C8", {N, N, N, Y, Y}},
      {"URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8", {N, N, N, N, Y}},
      {"Urn:uuiD:67e55044-10b1-426f-9247-bb680e5fe0c8", {N, N, N, N, Y}},
      {"", {N, N, N, N, N}},
      {"67e55044-10b1-426f-9247-bb680e5fe0c", {N, N, N, N, N}},
      {"67e55044-10b1-426f-9247-bb680e5fe0c88", {N, N, N, N, N}},
      {"67e5504410b1426f9247bb680e5fe0c", {N, N, N, N, N}},
      {"67e5504410b1426f9247bb680e5fe0c88", {N, N, N, N, N}},
      {"67e55044_10b1-426f-9247-bb680e5fe0c8", {N, N, N, N, N}},
      {"67e5504-410b1-426f-9247-bb680e5fe0c8", {N, N, N, N, N}},
      {"67e55044-10b1-426f-9247-bb680e5fe0cg", {N, N, N, N, N}},
      {"67e55044-10b1-426f-9247-bb680e5fe0c\xe9", {N, N, N, N, N}},
      {"67e55044-10b1-426f-9247-bb680e5fe0c\0"sv, {N, N, N, N, N}},
      {"67e55044-10b1426f9247bb680e5fe0c", {N, N, N, N, N}},  // 32 characters, one a hyphen
      {"------------------------------------", {N, N, N, N, N}},
      {" 67e55044-10b1-426f-9247-bb680e5fe0c8", {N, N, N, N, N}},
      {"67e55044-10b1-426f-9247-bb680e5fe0c8\n", {N, N, N, N, N}},
      {"{67e55044-10b1-426f-9247-bb680e5fe0c8", {N, N, N, N, N}},
      {"67e55044-10b1-426f-9247-bb680e5fe0c8}", {N, N, N, N, N}},
      {"[67e55044-10b1-426f-9247-bb680e5fe0c8]", {N, N, N, N, N}},
      {"{67e5504410b1426f9247bb680e5fe0c8}", {N, N, N, N, N}},
      {"{{7e55044-10b1-426f-9247-bb680e5fe0c}}", {N, N, N, N, N}},
      {"urn:uuid:67e5504410b1426f9247bb680e5fe0c8", {N, N, N, N, N}},
      {"urn:uuid:{67e55044-10b1-426f-9247-bb680e5fe0c8}", {N, N, N, N, N}},
      {"urn:uuud:67e55044-10b1-426f-9247-bb680e5fe0c8", {N, N, N, N, N}},
      {"urn-uuid:67e55044-10b1-426f-9247-bb680e5fe0c8", {N, N, N, N, N}},
      {"uuid:67e55044-10b1-426f-9247-bb680e5fe0c8", {N, N, N, N, N}},
      {"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c", {N, N, N, N, N}},
  };
  // clang-format on
  for (const Case& c : cases) {
    for (std::size_t f = 0; f < kForms.size(); ++f) {
      // A mismatch doesn't stop the loops, so one run reports every wrong pair. The printed number
      // indexes `kForms`: "form 1" on the all-uppercase hyphenated text means `kLowerHyphenated`
      // accepted it.
      EXPECT_EQ(is_uuid(c.text, kForms[f]), c.accepted[f]) << "form " << f << ": \"" << c.text << '"';
    }
  }
}

}  // namespace
}  // namespace veltra_support
