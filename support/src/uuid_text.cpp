/*
 * Checks whether text is written as a UUID in one of the spellings the chosen form allows. The two
 * strictly hyphenated forms are settled first; for the others the length picks the single spelling
 * to test, and the braced and URN spellings are reduced to their hyphenated core. Only the layout
 * and the hex digits are examined, so version and variant values are not restricted.
 */
#include <veltra_support/uuid_text.hpp>

#include <cstddef>

namespace veltra_support {
namespace {

enum class Digits { kEitherCase, kLowerCase };

bool hex_digit(char c, Digits digits) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) return true;
  return digits == Digits::kEitherCase && c >= 'A' && c <= 'F';
}

bool hyphenated(std::string_view text, Digits digits) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    // At the four hyphen places only '-' passes, and everywhere else only a hex digit, so a
    // misplaced hyphen fails too.
    if (hyphen_place ? text[i] != '-' : !hex_digit(text[i], digits)) return false;
  }
  return true;
}

bool plain(std::string_view text) {
  if (text.size() != 32) return false;
  for (const char c : text) {
    if (!hex_digit(c, Digits::kEitherCase)) return false;
  }
  return true;
}

bool urn_prefix(std::string_view text, UuidForm form) {
  constexpr std::string_view kPrefix = "urn:uuid:";
  if (text.size() < kPrefix.size()) return false;
  for (std::size_t i = 0; i < kPrefix.size(); ++i) {
    char c = text[i];
    // Folds ASCII capitals of the prefix for this form only; with other forms "URN:UUID:" is
    // refused.
    if (form == UuidForm::kFourFormsAnyCaseUrn && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kPrefix[i]) return false;
  }
  return true;
}

}  // namespace

bool is_uuid(std::string_view text, UuidForm form) {
  if (form == UuidForm::kHyphenated) return hyphenated(text, Digits::kEitherCase);
  if (form == UuidForm::kLowerHyphenated) return hyphenated(text, Digits::kLowerCase);
  if (text.size() == 32) return plain(text);
  if (form == UuidForm::kPlainOrHyphenated) return hyphenated(text, Digits::kEitherCase);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    return hyphenated(text.substr(1, 36), Digits::kEitherCase);
  }
  // The 9 characters of the prefix and 36 of the hyphenated UUID make 45.
  if (text.size() == 45) return urn_prefix(text, form) && hyphenated(text.substr(9), Digits::kEitherCase);
  return hyphenated(text, Digits::kEitherCase);
}

}  // namespace veltra_support
