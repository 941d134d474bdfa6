// Feeds arbitrary JSON values to the journal's masking: no crash, a second pass changes
// nothing, and no text word is left that is an IPv4 address or begins with "http".
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <korvala_core/ruvo_admin/helpers.hpp>
#include <nlohmann/json.hpp>
#include <veltra_support/text.hpp>

namespace {

bool edge(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == ':';
}

void check_text(const std::string& text) {
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(at, end - at);
    if (word.rfind("http", 0) == 0) __builtin_trap();
    std::size_t first = 0;
    std::size_t last = word.size();
    while (first < last && !edge(word[first])) ++first;
    while (last > first && !edge(word[last - 1])) --last;
    unsigned char buffer[4];
    if (inet_pton(AF_INET, word.substr(first, last - first).c_str(), buffer) == 1) __builtin_trap();
    at = end + 1;
  }
}

void check(const nlohmann::json& value) {
  if (value.is_string()) check_text(value.get<std::string>());
  if (value.is_structured()) {
    for (const auto& item : value) check(item);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) {
    if (!veltra_support::valid_utf8(text)) return 0;  // only parsed JSON texts reach the journal
    value = std::string(text);                        // a raw text as one string value
  }
  const nlohmann::json once = korvala_core::ruvo_admin::scrub(value);
  (void)once.dump();
  if (korvala_core::ruvo_admin::scrub(once) != once) __builtin_trap();
  check(once);
  return 0;
}
