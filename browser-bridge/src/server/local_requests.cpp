// The readers of the local web server's request bodies and queries. Each takes the bytes as
// the browser sent them and refuses anything but exactly the members it names.
#include <veltra_browser_bridge/server/local.hpp>

#include <veltra_support/record.hpp>

namespace veltra_browser_bridge::server::local {

namespace record = veltra_support::record;
using veltra_support::fail;
using veltra_support::Result;

namespace {

struct Admission {
  local_access::LocalAccess ticket;
};

constexpr auto record_fields(record::Tag<Admission>) { return std::tuple{record::field("ticket", &Admission::ticket)}; }
// Only an object with no member besides "ticket" is read: {"ticket":...,"x":1} is refused as a
// whole.
constexpr record::RecordOptions record_options(record::Tag<Admission>) {
  return {.deny_unknown = true, .object_only = true, .name = "Admission"};
}

// The one member `key` of an object that has no other member, or none.
const record::Node* only_member(const record::Node& node, std::string_view key) {
  // The order matters: `front()` is reached only once the size is known to be 1.
  if (node.kind != record::Node::Kind::kObject || node.members.size() != 1 || node.members.front().key != key) {
    return nullptr;
  }
  return &node.members.front().value;
}

// The value 0 to 15 of a hex digit in either case, or -1 for any other character, which
// `form_decode` tests for.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding of one query component: "+" is a space, "%XY" the byte XY.
std::optional<std::string> form_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out.push_back(' ');
    } else if (text[i] == '%') {
      // Both digits must lie inside the text. "%4" has size 2, and 0 + 2 >= 2 refuses it; "%41"
      // has size 3 and gives 4 * 16 + 1 = 65, the letter A.
      if (i + 2 >= text.size()) return std::nullopt;
      const int high = hex_digit(text[i + 1]);
      const int low = hex_digit(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      out.push_back(static_cast<char>(high * 16 + low));
      // Skips the two digits; the loop's own step passes the "%".
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace

Result<local_access::LocalAccess> read_admission(std::string_view body) {
  auto read = record::read_text<Admission>(body, {.max_bytes = kBodyLimit});
  if (!read.ok()) return fail("Lokaal ticket ontbreekt of is ongeldig");
  return std::move(read->ticket);
}

Result<std::string> read_discovery_query(std::string_view query) {
  std::optional<std::string> nonce;
  std::size_t start = 0;
  // `<=` allows one last pass with `start` at the end, where `substr` is still valid and gives an
  // empty pair. An empty query makes just that pass and then fails for want of a nonce.
  while (start <= query.size()) {
    const std::size_t end = std::min(query.find('&', start), query.size());
    const std::string_view pair = query.substr(start, end - start);
    start = end + 1;
    // Empty pairs are skipped, so "&nonce=abc&" reads the same as "nonce=abc".
    if (pair.empty()) continue;
    const std::size_t equals = pair.find('=');
    const auto key = form_decode(pair.substr(0, equals));
    const auto value = form_decode(equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1));
    // Keys are compared after decoding, so "%6Eonce=abc" counts as "nonce". Any other key or a
    // second nonce refuses the whole query. A bare "nonce" without "=" gives an empty nonce, which
    // passes here.
    if (!key || !value || *key != "nonce" || nonce) return fail("Ongeldige ontdekkingsvraag");
    nonce = std::move(*value);
  }
  if (!nonce) return fail("Ongeldige ontdekkingsvraag");
  return std::move(*nonce);
}

Result<nlohmann::json> read_profile_lan_body(std::string_view body) {
  auto node = record::parse(body, {.max_bytes = kProfileLanBodyLimit});
  if (!node.ok()) return fail("Ongeldig profielbericht");
  // Points into `node`, which must stay alive until the conversion below. A null pointer means the
  // shape was wrong; a JSON null snapshot still has a node and is returned as null, leaving the
  // check of its type to the caller.
  const record::Node* snapshot = only_member(*node, "snapshot");
  if (snapshot == nullptr) return fail("Ongeldig profielbericht");
  return record::to_value(record::to_ordered(*snapshot));
}

}  // namespace veltra_browser_bridge::server::local
