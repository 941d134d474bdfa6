// The service's conversation id form: 36 characters, "-" at 8, 13, 18 and 23, hexadecimal digits
// of either case elsewhere.
#pragma once

#include <string_view>

namespace veltra_ruvo::web {

inline bool uuid_text(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

}  // namespace veltra_ruvo::web
