#include <korvala_app_lib/script_hash.hpp>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>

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
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(normalised.data()), normalised.size(), digest);
  unsigned char encoded[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  const int length = EVP_EncodeBlock(encoded, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(length)) + "'";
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
