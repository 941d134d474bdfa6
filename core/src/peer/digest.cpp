/*
 * Gives JSON one fixed text form and builds SHA-256 digests and HMAC-SHA256 seals on that form.
 * `seal` stores the signed text itself in the payload, so `open` can check the MAC over exactly
 * those bytes and parse them only once the MAC matches. Reading is strict: a field that is absent
 * or of another type ends in a failed result, not an exception.
 */
#include <korvala_core/peer/digest.hpp>

#include <veltra_support/random.hpp>
#include <veltra_support/record.hpp>

namespace korvala_core::peer {
namespace {

using veltra_support::fail;
// A value that is no object and a key that is absent both give the shared null, so callers test
// only the type. Otherwise the reference points into `value` and lives no longer than it.
const nlohmann::json& member(const nlohmann::json& value, const char* key) {
  static const nlohmann::json null;
  if (!value.is_object()) return null;
  const auto it = value.find(key);
  return it == value.end() ? null : *it;
}

}  // namespace

veltra_support::Result<std::string> canonical_text(const nlohmann::json& value) {
  // nlohmann::json keeps object keys sorted by bytes; its compact writer leaves "/" and
  // non-ASCII text as they are and writes other control characters as lower-case \u00xx.
  try {
    // The default error handler throws on a string that is not valid UTF-8; the catch turns that
    // into a failed result.
    return value.dump();
  } catch (const nlohmann::json::exception& ex) {
    return fail(std::string(ex.what()));
  }
}

// Replaces invalid UTF-8 instead of throwing, so a digest needs no error path. For valid text the
// hashed bytes equal those of `canonical_text`.
std::string digest(const nlohmann::json& value) {
  return byte_digest(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string byte_digest(std::string_view bytes) {
  return veltra_support::hex_lower(veltra_support::sha256(bytes));
}

veltra_support::Result<nlohmann::json> seal(std::string_view code, const nlohmann::json& value) {
  VELTRA_ASSIGN(std::string text, canonical_text(value));
  const auto tag = veltra_support::hmac_sha256(code, text);
  auto mac = nlohmann::json::array();
  for (const std::uint8_t byte : tag) mac.push_back(byte);
  return nlohmann::json{{"mac", std::move(mac)}, {"payload", std::move(text)}};
}

veltra_support::Result<nlohmann::json> open(std::string_view code, const nlohmann::json& sealed) {
  const nlohmann::json& payload = member(sealed, "payload");
  if (!payload.is_string()) return fail("Bandbericht ontbreekt");
  const nlohmann::json& mac = member(sealed, "mac");
  if (!mac.is_array()) return fail("Bandbericht ongeldig");
  for (const auto& byte : mac) {
    if (!byte.is_number_integer()) return fail("Bandbericht ongeldig");
    const auto number = byte.get<std::int64_t>();
    // The range is checked before the cast further down: 4294967301 would narrow to 5 there and
    // pass for a tag byte of 5.
    if (number < 0 || number > 255) return fail("Bandbericht ongeldig");
  }
  const std::string& text = payload.get_ref<const std::string&>();
  const auto expected = veltra_support::hmac_sha256(code, text);
  if (mac.size() != expected.size()) return fail("Bandcode of afzender klopt niet");
  // The differing bits of all bytes are gathered before judging, so the loop runs equally long
  // wherever the first mismatch is. For example, 0x0F against 0x0D leaves 0x02 set.
  unsigned difference = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    difference |= static_cast<unsigned>(mac[i].get<std::int64_t>()) ^ expected[i];
  }
  if (difference != 0) return fail("Bandcode of afzender klopt niet");
  auto value = parse_strict(text);
  if (!value) return fail("Bandbericht ongeldig");
  return std::move(*value);
}

veltra_support::Status require_display_protocol(const nlohmann::json& value) {
  const nlohmann::json& protocol = member(value, "display_protocol");
  // The type test comes first because `get` throws on a value that is no number; a float or a
  // missing field is refused.
  if ((protocol.is_number_unsigned() || protocol.is_number_integer()) && protocol.get<std::int64_t>() == kDisplayProtocol) {
    return {};
  }
  return fail("Werk alle Korvala-apps bij voor de actuele nummerweergave");
}

std::optional<nlohmann::json> parse_strict(std::string_view text) {
  auto node = veltra_support::record::parse(text);
  if (!node) return std::nullopt;
  nlohmann::json value;
  if (!veltra_support::record::read_into(*node, value)) return std::nullopt;
  return value;
}

}  // namespace korvala_core::peer
