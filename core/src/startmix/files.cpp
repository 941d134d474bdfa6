#include "startmix/files.hpp"

#include <korvala_core/scenes/durable.hpp>

namespace korvala_core::startmix {

veltra_support::Status write_document(const std::filesystem::path& path, std::string_view text) {
  return scenes::durable_kept(path, text);
}

namespace {

bool hex_digits(std::string_view text) {
  for (const char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

bool hyphenated(std::string_view text) {
  if (text.size() != 36) return false;
  for (const std::size_t at : {8u, 13u, 18u, 23u}) {
    if (text[at] != '-') return false;
  }
  return hex_digits(text.substr(0, 8)) && hex_digits(text.substr(9, 4)) && hex_digits(text.substr(14, 4)) &&
         hex_digits(text.substr(19, 4)) && hex_digits(text.substr(24, 12));
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

bool reads_as_uuid(std::string_view text) {
  if (text.size() == 32) return hex_digits(text);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') return hyphenated(text.substr(1, 36));
  if (starts_with_ignoring_case(text, "urn:uuid:")) return hyphenated(text.substr(9));
  return hyphenated(text);
}

}  // namespace korvala_core::startmix
