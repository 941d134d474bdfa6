/*
 * Masks text and JSON before it is journalled or shown, checks the shape of requests, and compares
 * mixer values. Masking works in layers: scrub walks a JSON value and passes its strings to
 * scrub_text, which splits them into words and asks masked_word about each. The text functions
 * share decode, so character limits count code points while cuts fall on byte offsets. ruvo_near
 * compares levels on the fader's own grid rather than in dB.
 */
#include <korvala_core/ruvo_admin/helpers.hpp>

#include <arpa/inet.h>
#include <utf8proc.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <vector>

#include <korvala_core/ruvo_actions/actions.hpp>
#include <veltra_support/text.hpp>

#ifndef VELTRA_SYNC_TOKEN_PREFIX
#define VELTRA_SYNC_TOKEN_PREFIX "veltra_sync_"
#endif
#ifndef VELTRA_DEVICE_CODE_PREFIX
#define VELTRA_DEVICE_CODE_PREFIX "veltra_device_"
#endif

namespace korvala_core::ruvo_admin {

using nlohmann::json;

namespace {

struct CodePoint {
  char32_t value;
  std::size_t begin;
  std::size_t size;
};

// Decodes valid UTF-8; an invalid byte counts as one character of its own so that nothing is
// lost or read past (the texts come from parsed JSON, which is valid UTF-8).
std::vector<CodePoint> decode(std::string_view text) {
  std::vector<CodePoint> out;
  std::size_t at = 0;
  while (at < text.size()) {
    utf8proc_int32_t cp = 0;
    const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + at),
                                    static_cast<utf8proc_ssize_t>(text.size() - at), &cp);
    // Stepping one byte past a failed read keeps the loop moving. The replacement character stands
    // in for the value only, while begin still points at the original byte.
    if (n <= 0) {
      out.push_back({0xFFFD, at, 1});
      at += 1;
      continue;
    }
    out.push_back({static_cast<char32_t>(cp), at, static_cast<std::size_t>(n)});
    at += static_cast<std::size_t>(n);
  }
  return out;
}

// A code point takes at most four bytes in UTF-8, hence the buffer. Lengths may change on the way,
// so byte offsets in the result need not match the input; it serves for comparing only.
std::string lower(std::string_view text) {
  std::string out;
  for (const CodePoint& cp : decode(text)) {
    const utf8proc_int32_t mapped = utf8proc_tolower(static_cast<utf8proc_int32_t>(cp.value));
    utf8proc_uint8_t buffer[4];
    const auto n = utf8proc_encode_char(mapped, buffer);
    out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
  }
  return out;
}

bool kept_edge(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == ':';
}

bool ip_address(const std::string& text) {
  unsigned char buffer[16];
  return inet_pton(AF_INET, text.c_str(), buffer) == 1 || inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

// Five digits cannot overflow the number, and requiring end to reach the last character refuses
// mixed text: 65535 passes, 65536 and 80a do not.
bool port_text(std::string_view text) {
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && value <= 65535;
}

// An IPv4 address with a port, or a bracketed IPv6 address with one (its opening bracket may
// have been trimmed off with the word's punctuation).
bool socket_address(const std::string& text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || !port_text(std::string_view(text).substr(colon + 1))) return false;
  std::string host = text.substr(0, colon);
  unsigned char buffer[16];
  if (inet_pton(AF_INET, host.c_str(), buffer) == 1) return true;
  if (!host.empty() && host.front() == '[') host.erase(0, 1);
  // The opening bracket may be missing but the closing one is required, since otherwise the last
  // group of a bare IPv6 address could be read as a port.
  if (host.empty() || host.back() != ']') return false;
  host.pop_back();
  return inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// The address tests run on the word without its outer punctuation. The other tests run on the word
// as it stands, so a token prefix is also found in the middle, for instance after an equals sign.
// The text "token" is looked for after lower, so its case does not matter.
bool masked_word(std::string_view word) {
  std::size_t first = 0;
  std::size_t last = word.size();
  while (first < last && !kept_edge(word[first])) ++first;
  while (last > first && !kept_edge(word[last - 1])) --last;
  const std::string t(word.substr(first, last - first));
  if (!t.empty() && (ip_address(t) || socket_address(t))) return true;
  if (word.starts_with("http")) return true;
  if (word.find(sync_token_prefix()) != std::string_view::npos) return true;
  if (word.find(device_code_prefix()) != std::string_view::npos) return true;
  return lower(word).find("token") != std::string::npos;
}

// The first `chars` characters of `text`.
std::string cut(const std::string& text, std::size_t chars) {
  const auto points = decode(text);
  if (points.size() <= chars) return text;
  return text.substr(0, points[chars].begin);
}

bool secret_member(std::string_view name) {
  static constexpr std::array<std::string_view, 8> kNames = {"key",     "host",    "token",    "secret",
                                                             "ticket",  "context", "endpoint", "authorization"};
  const std::string folded = lower(name);
  return std::find(kNames.begin(), kNames.end(), folded) != kNames.end();
}

// Dial position 0..1 of a level in dB on the shared fader law.
double fader_position(double db) {
  db = std::clamp(db, -90.0, 10.0);
  if (db <= -90.0) return 0.0;
  if (db < -60.0) return (db + 90.0) / 480.0;
  if (db < -30.0) return (db + 70.0) / 160.0;
  if (db < -10.0) return (db + 50.0) / 80.0;
  return (db + 30.0) / 40.0;
}

// Rounds to the nearest of the equal steps, halves upward: 0.7475 with 160 steps is 119.6, so the
// result is 120 / 160 = 0.75.
double quantised(double position, double steps) { return std::floor(position * steps + 0.5) / steps; }

}  // namespace

std::string_view sync_token_prefix() { return VELTRA_SYNC_TOKEN_PREFIX; }
std::string_view device_code_prefix() { return VELTRA_DEVICE_CODE_PREFIX; }

bool technical_tool(std::string_view name) {
  return std::find(kTechnicalTools.begin(), kTechnicalTools.end(), name) != kTechnicalTools.end();
}

// An object cannot hold a name twice, so as long as keys has no repeats, an equal count plus every
// name being listed means every key is present. Callers rely on that when they index a const json
// by name, which needs the member to exist.
veltra_support::Status fields(const json& value, std::initializer_list<std::string_view> keys) {
  if (!value.is_object() || value.size() != keys.size()) return veltra_support::fail(kInvalidInput);
  for (const auto& [name, member] : value.items()) {
    if (std::find(keys.begin(), keys.end(), name) == keys.end()) return veltra_support::fail(kInvalidInput);
  }
  return {};
}

bool text_ok(const json& value, std::size_t max_chars) { return ruvo_actions::clean_text(value, max_chars); }

bool ruvo_near(std::string_view kind, double a, double b) {
  if (!std::isfinite(a) || !std::isfinite(b)) return false;
  if (kind == "pan") return std::fabs(a - b) < 1.0001;
  // The tolerance is smaller than one step (1/160 = 0.00625), so both levels must round to the
  // same step: 0 and -0.1 dB both give step 120 and match, while 0 and -0.2 dB give 120 and 119
  // and do not.
  if (kind == "send_level" || kind == "fx_level") {
    return std::fabs(quantised(fader_position(a), 160) - quantised(fader_position(b), 160)) < 0.0015;
  }
  if (kind == "my_volume") {
    return std::fabs(quantised(fader_position(a), 1023) - quantised(fader_position(b), 1023)) < 0.0005;
  }
  return a == b;
}

json ruvo_route_summary(std::string_view kind, const json& result) {
  std::string route = "unknown";
  if (kind == "pan" || kind == "send_level" || kind == "channel_on") {
    route = "change_parameter";
  } else if (kind == "fx_level") {
    route = "fx_change_parameter";
  } else if (kind == "my_volume") {
    route = "master";
  }
  const auto flag = [&](const char* name) {
    if (!result.is_object()) return false;
    const auto it = result.find(name);
    return it != result.end() && it->is_boolean() && it->get<bool>();
  };
  const bool verified = flag("verified");
  json out{{"route", route},
           {"type", std::string(kind)},
           {"verified", verified},
           {"outcome", flag("simulated") ? "simulated" : (verified ? "verified" : "completed")}};
  if (result.is_object()) {
    for (const char* name : {"message", "content"}) {
      const auto it = result.find(name);
      if (it != result.end() && it->is_string()) {
        out["message"] = *it;
        break;
      }
    }
  }
  return out;
}

// Runs of white space become one space and the ends are trimmed, because finish does nothing
// unless a word has begun.
std::string scrub_text(std::string_view text) {
  std::string out;
  std::size_t word_begin = std::string_view::npos;
  const auto points = decode(text);
  const auto finish = [&](std::size_t end) {
    if (word_begin == std::string_view::npos) return;
    const std::string_view word = text.substr(word_begin, end - word_begin);
    if (!out.empty()) out += ' ';
    out += masked_word(word) ? std::string_view(kMasked) : word;
    word_begin = std::string_view::npos;
  };
  for (const CodePoint& cp : points) {
    if (veltra_support::is_white_space(cp.value)) {
      finish(cp.begin);
    } else if (word_begin == std::string_view::npos) {
      word_begin = cp.begin;
    }
  }
  finish(text.size());
  std::string shortened = cut(out, kScrubTextChars);
  if (shortened.size() == out.size()) return out;
  // The cut may leave a trailing space or a piece of a word that is itself maskable (an
  // address cut short); neither may survive, so that scrubbing again changes nothing.
  while (!shortened.empty() && shortened.back() == ' ') shortened.pop_back();
  const std::size_t space = shortened.rfind(' ');
  const std::size_t last = space == std::string::npos ? 0 : space + 1;
  if (masked_word(std::string_view(shortened).substr(last))) {
    // The mask can be longer than the piece it replaces, so the limit is applied once more.
    shortened = cut(shortened.substr(0, last) + kMasked, kScrubTextChars);
  }
  return shortened;
}

// Secret members vanish with everything below them, arrays lose what lies past kScrubArrayItems,
// and numbers, booleans and null pass unchanged.
json scrub(const json& value) {
  if (value.is_string()) return scrub_text(value.get_ref<const std::string&>());
  if (value.is_array()) {
    json out = json::array();
    const std::size_t n = std::min(value.size(), kScrubArrayItems);
    for (std::size_t i = 0; i < n; ++i) out.push_back(scrub(value[i]));
    return out;
  }
  if (value.is_object()) {
    json out = json::object();
    for (const auto& [name, member] : value.items()) {
      if (!secret_member(name)) out[name] = scrub(member);
    }
    return out;
  }
  return value;
}

}  // namespace korvala_core::ruvo_admin
