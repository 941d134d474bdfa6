// The exported hand-over packet: its outer form and format checks, and the optional port of a
// recovery request body. Pure; any thread.
#include <korvala_core/takeover/records.hpp>

#include <korvala_core/peer/digest.hpp>

namespace korvala_core::takeover {

using nlohmann::json;

json export_packet(const Packet& packet) {
  json payload = veltra_support::record::write_value(packet);
  // Covers the payload only, taken before the payload is moved into the result; the format stands
  // beside it and is checked separately.
  const std::string digest = peer::digest(payload);
  return json{{"digest", digest}, {"format", kPacketFormat}, {"payload", std::move(payload)}};
}

veltra_support::Result<Packet> accept_packet(const json& exported) {
  const auto changed = [] { return veltra_support::fail("Herstelpakket onvolledig of gewijzigd"); };
  auto text = peer::canonical_text(exported);
  // The size is that of the canonical text of the whole export, so extra whitespace in a file does
  // not count towards the limit.
  if (!text || text->size() > kMaxPacketBytes || !exported.is_object()) return changed();
  const auto format = exported.find("format");
  if (format == exported.end() || *format != json(kPacketFormat)) return changed();
  const auto payload = exported.find("payload");
  // A missing payload is handled as null, so it goes through the same digest and record checks
  // instead of needing a path of its own.
  const json& value = payload == exported.end() ? json(nullptr) : *payload;
  const auto digest = exported.find("digest");
  if (digest == exported.end() || !digest->is_string() || *digest != json(peer::digest(value))) return changed();
  auto packet = veltra_support::record::read_value<Packet>(value);
  if (!packet) return veltra_support::fail("Herstelpakket ongeldig");
  return std::move(packet).value();
}

// The fallback applies only when the body is not an object or the key is absent. A value that is
// present but wrong gives an error: 0, 65536 and the text "17765" are all refused.
veltra_support::Result<std::uint16_t> port(const json& body, std::string_view key, std::uint16_t fallback) {
  if (!body.is_object()) return fallback;
  const auto found = body.find(key);
  if (found == body.end()) return fallback;
  if (found->is_number_unsigned() || (found->is_number_integer() && found->get<std::int64_t>() >= 0)) {
    // An unsigned value too large for int64 becomes negative here and then fails the range check.
    const auto number = found->get<std::int64_t>();
    if (number >= 1 && number <= 65535) return static_cast<std::uint16_t>(number);
  }
  return veltra_support::fail("Herstelpoort ongeldig");
}

}  // namespace korvala_core::takeover
