// Reading UUIDs in their text forms, for ids that records, files, peers and browsers carry as
// text. Each caller names the form its field allows; the text is only checked, never changed.
// Pure functions, callable from any thread.
#pragma once

#include <string_view>

namespace veltra_support {

enum class UuidForm {
  // 36 characters: hexadecimal digits of either case in groups of 8-4-4-4-12 joined by "-".
  kHyphenated,
  // The hyphenated form with lower-case hexadecimal digits only (any version).
  kLowerHyphenated,
  // The hyphenated form, or its 32 digits without hyphens.
  kPlainOrHyphenated,
  // The plain or hyphenated form, or the hyphenated form in braces ("{…}", 38 characters) or
  // behind the prefix "urn:uuid:" written in lower case (45 characters).
  kFourForms,
  // The four forms, with the "urn:uuid:" prefix in either letter case.
  kFourFormsAnyCaseUrn,
};

// True when `text` is a UUID in `form`.
bool is_uuid(std::string_view text, UuidForm form);

}  // namespace veltra_support
