// The stored band link configuration of this copy of the app: leading the band link ("host",
// band port and the five member codes) or following a leading app ("follow"). Plain values;
// any thread. The band codes are secrets: never log or show them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>

#include <veltra_support/record.hpp>
#include <veltra_support/result.hpp>

namespace korvala_core::peer {

struct Host {
  std::uint16_t port = 0;
  std::map<std::string, std::string> codes;  // member name -> band code
  bool operator==(const Host&) const = default;
};

struct Follow {
  std::string host;  // dotted-decimal IPv4 text, checked when read
  std::uint16_t port = 0;
  std::string code;
  bool operator==(const Follow&) const = default;
};

struct Config {
  std::variant<Host, Follow> mode;
  bool operator==(const Config&) const = default;

  bool is_host() const { return std::holds_alternative<Host>(mode); }
  bool is_follow() const { return std::holds_alternative<Follow>(mode); }

  // "Ongeldige bandkoppeling" for every broken rule.
  static veltra_support::Status validate(const Config& config);
};

constexpr auto record_fields(veltra_support::record::Tag<Host>) {
  using veltra_support::record::field;
  return std::tuple{field("port", &Host::port), field("codes", &Host::codes)};
}

constexpr auto record_fields(veltra_support::record::Tag<Follow>) {
  using veltra_support::record::field;
  return std::tuple{field("host", &Follow::host), field("port", &Follow::port), field("code", &Follow::code)};
}

}  // namespace korvala_core::peer

namespace veltra_support::record {

// An object tagged by "mode"; written with "mode" first, then the variant's fields in order.
template <>
struct Codec<korvala_core::peer::Config> {
  static Status read(const Node& node, korvala_core::peer::Config& out);
  static nlohmann::ordered_json write(const korvala_core::peer::Config& config);
};

}  // namespace veltra_support::record
