// The requests to REAPER's web interface: the value encoding and the one GET with its reply rules.
#include <array>

#include <korvala_core/recorder/link.hpp>
#include <veltra_network/https.hpp>
#include <veltra_support/text.hpp>

namespace korvala_core::recorder {

using veltra_support::fail;

namespace {
// Upper limit in bytes on a reply body, handed to send_capped together with the text for a reply
// that is too large.
constexpr std::size_t kMaxBody = 65'536;
constexpr const char* kUnreachable = "Quenmar/Reaper niet bereikbaar";

// Byte ranges rather than isalnum, so the answer does not depend on the locale. A '/' is not in
// the set, which keeps an encoded value inside one path segment.
bool unreserved(unsigned char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '.' ||
         ch == '_' || ch == '~';
}
}  // namespace

// Serialises the value to compact JSON and percent-encodes its bytes: {"a":1} becomes
// %7B%22a%22%3A1%7D.
std::string encode(const nlohmann::json& value) {
  static constexpr std::array<char, 16> kHex = {'0', '1', '2', '3', '4', '5', '6', '7',
                                                '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};
  const std::string text = value.dump();
  std::string out;
  // The unsigned type keeps ch >> 4 within 0 to 15; a negative char would index outside kHex. Byte
  // 0xC3 gives "%C3".
  for (unsigned char ch : text) {
    if (unreserved(ch)) {
      out.push_back(static_cast<char>(ch));
    } else {
      out.push_back('%');
      out.push_back(kHex[ch >> 4]);
      out.push_back(kHex[ch & 0xF]);
    }
  }
  return out;
}

// The command goes into the URL as it is, so callers must pass variable parts through encode
// first.
veltra_support::Result<std::string> get(const std::string& base, const std::string& command) {
  namespace https = veltra_network::https;
  https::ClientBuilder builder;
  builder.connect_timeout(std::chrono::milliseconds(500)).total_timeout(std::chrono::milliseconds(800));
  auto client = builder.build();
  if (!client.ok()) return fail(kUnreachable);
  // An error status is unreachable whatever its body, so that body is not read.
  auto received = https::send_capped(*client, https::Request{"GET", "http://" + base + "/_/" + command, {}, {}},
                                     {kMaxBody, "Quenmar-antwoord te groot", [](long status) { return status < 400; }});
  if (!received) return fail(received.error());
  if (received->outcome == https::Outcome::kNoAnswer) return fail(kUnreachable);
  // Judged before completeness, so an error status gives the unreachable text even when the
  // outcome is not complete either.
  if (received->status >= 400) return fail(kUnreachable);
  if (received->outcome != https::Outcome::kComplete) return fail("Quenmar-antwoord onleesbaar");
  if (!veltra_support::valid_utf8(received->body)) return fail("Quenmar-antwoord ongeldig");
  return std::move(received->body);
}

}  // namespace korvala_core::recorder
