// The redaction of diagnostic texts: sixteen patterns, compiled once, applied in order.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <veltra_network/diagnostics.hpp>
#include <veltra_support/text.hpp>

namespace veltra_network::diagnostics {
namespace {

constexpr std::size_t kMaxInputChars = 2048;
constexpr std::size_t kMaxOutputChars = 300;

// Token prefixes of filter 7: the online device code, the sync and session tokens of the
// maker's service, and the AI provider's secret keys.
#define VELTRA_TOKEN_PREFIXES "vdc_|vsy_|vss_|sk-"

// Character for character as the report format defines them.
constexpr std::array<const char*, 16> kPatterns = {
    R"((?is)-----BEGIN [A-Z0-9 ]+-----.*?-----END [A-Z0-9 ]+-----)",
    R"((?i)\b(?:wachtwoord|password|passwd|pincode|token|api[ _-]?key|secret)\s*[:=]\s*[^\s,;]+)",
    R"((?i)\b(?:apparaatcode|device[ _-]?code|pairing[ _-]?code|koppelcode|verificatiecode)\s*[:=#]?\s*[^\s,;]+)",
    R"((?i)\b(?:songtekst|lyrics?|couplet|refrein|songtitel)\s*[:=].*)",
    R"([0-9]{6,})",
    R"(["“][^"”]{30,}["”])",
    R"((?i)\b(?:)" VELTRA_TOKEN_PREFIXES R"()[^\s,;]*)",
    R"((?i)\b(?:https?://|file://)[^\s<>]+)",
    R"((?i)(?:[a-z]:[\\/]|/(?:Users|home|data|storage|tmp|var)/)[^<>]+)",
    R"(\b(?:[0-9]{1,3}\.){3}[0-9]{1,3}(?::[0-9]+)?\b)",
    R"((?i)\b(?:[0-9a-f]{1,4}:){2,}[0-9a-f:]+\b)",
    R"((?i)\b(?:[0-9a-f]{2}[:-]){5}[0-9a-f]{2}\b)",
    R"((?i)\b[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\b)",
    R"((?i)\b[A-Z0-9._%+-]+@[A-Z0-9.-]+\.[A-Z]{2,}\b)",
    R"(\+?[0-9][0-9 ()-]{8,}[0-9])",
    R"([A-Za-z0-9+/_=-]{32,})",
};

struct CodeFree {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
using Code = std::unique_ptr<pcre2_code, CodeFree>;

// Unicode-aware word boundaries, white space and case folding.
const std::array<Code, 16>& filters() {
  static const std::array<Code, 16> compiled = [] {
    std::array<Code, 16> out;
    for (std::size_t i = 0; i < kPatterns.size(); ++i) {
      int error = 0;
      PCRE2_SIZE offset = 0;
      out[i].reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kPatterns[i]), PCRE2_ZERO_TERMINATED,
                                 PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr));
      if (!out[i]) std::abort();  // a fixed pattern that does not compile is a build fault
    }
    return out;
  }();
  return compiled;
}

struct MatchFree {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

// Every non-overlapping match, left to right, replaced by the literal marker.
std::string replace_all(const pcre2_code* code, const std::string& subject) {
  std::unique_ptr<pcre2_match_data, MatchFree> match(pcre2_match_data_create_from_pattern(code, nullptr));
  const auto* replacement = reinterpret_cast<PCRE2_SPTR>(kRedacted);
  const PCRE2_SIZE replacement_length = std::char_traits<char>::length(kRedacted);
  std::string out(subject.size() + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    PCRE2_SIZE length = out.size();
    const int rc = pcre2_substitute(
        code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
        PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_LITERAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH | PCRE2_NO_UTF_CHECK,
        match.get(), nullptr, replacement, replacement_length, reinterpret_cast<PCRE2_UCHAR*>(out.data()), &length);
    if (rc >= 0) {
      out.resize(length);
      return out;
    }
    if (rc != PCRE2_ERROR_NOMEMORY) break;
    out.assign(length, '\0');
  }
  // A subject the engine gives up on (match limits) is withheld entirely rather than passed on.
  return kRedacted;
}

}  // namespace

std::string text(std::string_view input) {
  std::string current = veltra_support::truncate_chars(veltra_support::lossy_utf8(input), kMaxInputChars);
  for (const Code& filter : filters()) current = replace_all(filter.get(), current);
  return veltra_support::truncate_chars(current, kMaxOutputChars);
}

}  // namespace veltra_network::diagnostics
