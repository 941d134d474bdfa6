#include <korvala_app_lib/script_hash.hpp>

#include <algorithm>
#include <cctype>

#include <veltra_support/base64.hpp>
#include <veltra_support/random.hpp>

namespace korvala_app_lib::context {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

std::string script_hash_source(std::string_view script) {
  std::string normalised;
  normalised.reserve(script.size());
  for (std::size_t i = 0; i < script.size(); ++i) {
    if (script[i] == '\r' && i + 1 < script.size() && script[i + 1] == '\n') continue;
    normalised.push_back(script[i]);
  }
  const auto digest = veltra_support::sha256(normalised);
  const std::string_view raw(reinterpret_cast<const char*>(digest.data()), digest.size());
  return "'sha256-" + veltra_support::base64_encode(raw) + "'";
}

std::vector<std::string> inline_scripts(std::string_view html) {
  std::vector<std::string> scripts;
  const std::string folded = lower(html);
  std::size_t at = 0;
  for (;;) {
    auto open = folded.find("<script", at);
    if (open == std::string::npos) break;
    auto tag_end = folded.find('>', open);
    if (tag_end == std::string::npos) break;
    auto close = folded.find("</script", tag_end);
    if (close == std::string::npos) break;
    const std::string_view tag(folded.data() + open, tag_end - open);
    const bool has_src = tag.find(" src=") != std::string_view::npos || tag.find("\tsrc=") != std::string_view::npos ||
                         tag.find("\nsrc=") != std::string_view::npos;
    if (!has_src && close > tag_end + 1) scripts.emplace_back(html.substr(tag_end + 1, close - tag_end - 1));
    at = close + 1;
  }
  return scripts;
}

}  // namespace korvala_app_lib::context
