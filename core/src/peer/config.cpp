/*
 * Checks a band link configuration and converts it to and from JSON. The configuration holds one
 * of two alternatives, and the "mode" field decides which one is read. Reading does not call
 * validate: it checks the syntax of the address to follow, while ports, codes and the address
 * range are left to validate.
 */
#include <korvala_core/peer/config.hpp>

#include <array>
#include <cctype>

#include <korvala_core/mix.hpp>
#include <veltra_support/address_text.hpp>

namespace korvala_core::peer {
namespace {

bool band_code(const std::string& code) {
  if (code.size() != 32) return false;
  for (const char c : code) {
    // The cast is needed because isxdigit is undefined for negative char values. Upper and lower
    // case both pass.
    if (std::isxdigit(static_cast<unsigned char>(c)) == 0) return false;
  }
  return true;
}

}  // namespace

veltra_support::Status Config::validate(const Config& config) {
  const auto invalid = [] { return veltra_support::fail("Ongeldige bandkoppeling"); };
  if (const auto* host = std::get_if<Host>(&config.mode)) {
    // With five distinct roster names, this count and the lookups below together rule out a code
    // under an unknown name.
    if (host->port == 0 || host->codes.size() != 5) return invalid();
    for (const auto member : kRoster) {
      const auto it = host->codes.find(std::string(member));
      if (it == host->codes.end() || !band_code(it->second)) return invalid();
    }
    return {};
  }
  const auto& follow = std::get<Follow>(config.mode);
  if (follow.port == 0) return invalid();
  const auto address = veltra_support::parse_ipv4(follow.host);
  if (!address || !veltra_support::is_private_or_loopback_ipv4(*address)) return invalid();
  if (!band_code(follow.code)) return invalid();
  return {};
}

}  // namespace korvala_core::peer

namespace veltra_support::record {

Status Codec<korvala_core::peer::Config>::read(const Node& node, korvala_core::peer::Config& out) {
  if (node.kind != Node::Kind::kObject) return type_error(node, "a band link configuration");
  VELTRA_ASSIGN(const Node* mode, find_unique(node, "mode"));
  if (mode == nullptr) return missing_field("mode", node.position);
  if (mode->kind != Node::Kind::kString) return type_error(*mode, "`host` or `follow`");
  if (mode->text == "host") {
    VELTRA_ASSIGN(auto host, veltra_support::record::read<korvala_core::peer::Host>(node));
    out.mode = std::move(host);
    return {};
  }
  if (mode->text == "follow") {
    VELTRA_ASSIGN(auto follow, veltra_support::record::read<korvala_core::peer::Follow>(node));
    // Checked here because the node still knows its position, so the error can point at the host
    // value. A public address gets through this step.
    if (!veltra_support::parse_ipv4(follow.host)) {
      const Member* host = node.find("host");
      return fail(at("invalid IPv4 address syntax", host != nullptr ? host->value.position : node.position));
    }
    out.mode = std::move(follow);
    return {};
  }
  return fail(at("unknown variant `" + mode->text + "`, expected `host` or `follow`", mode->position));
}

nlohmann::ordered_json Codec<korvala_core::peer::Config>::write(const korvala_core::peer::Config& config) {
  auto out = nlohmann::ordered_json::object();
  if (const auto* host = std::get_if<korvala_core::peer::Host>(&config.mode)) {
    // Set before the fields are copied, since ordered_json keeps insertion order and "mode" thus
    // comes first in the output.
    out["mode"] = "host";
    const auto fields = write_json(*host);
    for (auto it = fields.begin(); it != fields.end(); ++it) out[it.key()] = it.value();
  } else {
    out["mode"] = "follow";
    const auto fields = write_json(std::get<korvala_core::peer::Follow>(config.mode));
    for (auto it = fields.begin(); it != fields.end(); ++it) out[it.key()] = it.value();
  }
  return out;
}

}  // namespace veltra_support::record
