// The bridge's configuration file "browser-bridge.json": its identity, whether it serves
// browsers, the grants it issued and the revocations it knows. Plain values and pure functions;
// the service keeps the one live copy behind its lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <veltra_browser_bridge/identity.hpp>
#include <veltra_browser_bridge/server/records.hpp>
#include <veltra_support/record.hpp>
#include <veltra_support/result.hpp>

namespace veltra_browser_bridge::server {

// The largest configuration file, read or written (exactly this many bytes is allowed).
inline constexpr std::size_t kMaxConfigBytes = 2'097'152;
// The most grants a bridge keeps alive at once.
inline constexpr std::size_t kMaxLiveGrants = 128;
// The name of a paired device that gave none (or an unusable one).
inline constexpr std::string_view kDefaultDeviceName = "Webapparaat";

struct Issued {
  std::string browser;
  std::string name;
  std::optional<std::string> member;
  std::uint64_t expires = 0;  // whole seconds since the Unix epoch
  bool operator==(const Issued&) const = default;
};

constexpr auto record_fields(veltra_support::record::Tag<Issued>) {
  using veltra_support::record::Absent;
  using veltra_support::record::field;
  return std::tuple{field("browser", &Issued::browser), field("name", &Issued::name),
                    field("member", &Issued::member, Absent::kDefault), field("expires", &Issued::expires)};
}
constexpr veltra_support::record::RecordOptions record_options(veltra_support::record::Tag<Issued>) {
  return {.deny_unknown = true, .object_only = true, .name = "Issued"};
}

struct Config {
  identity::Identity identity;
  bool enabled = true;
  std::map<std::string, Issued> issued;  // by grant id
  std::vector<Revocation> revoked;       // in the order they were added
  bool operator==(const Config&) const = default;

  // A revocation of `grant` by `issuer` is stored.
  bool is_revoked(std::string_view grant, std::string_view issuer) const;
  // A revocation of `grant` by any issuer is stored.
  bool any_revocation(std::string_view grant) const;
  // Issued grants that expire after `now_s` and are not revoked by this bridge, in id order.
  std::vector<std::string> live_grants(std::uint64_t now_s) const;
  // Records a grant this bridge issued, dropping the entries of grants that expired by `now_s`
  // first, so that dead entries never fill the file.
  void record_grant(const std::string& grant, Issued entry, std::uint64_t now_s);
  // The device name of a grant: its issued entry's name, else "Webapparaat".
  std::string device_name(std::string_view grant) const;
};

constexpr auto record_fields(veltra_support::record::Tag<Config>) {
  using veltra_support::record::field;
  return std::tuple{field("identity", &Config::identity), field("enabled", &Config::enabled),
                    field("issued", &Config::issued), field("revoked", &Config::revoked)};
}
constexpr veltra_support::record::RecordOptions record_options(veltra_support::record::Tag<Config>) {
  return {.deny_unknown = true, .object_only = true, .name = "Config"};
}

// Reads the file's text; any failure is "Bruggegevens beschadigd; bestaand vertrouwen is bewaard".
veltra_support::Result<Config> read_config(std::string_view text);
// The compact text the file holds; "Bruggegevens ongeldig" when it cannot be written.
veltra_support::Result<std::string> write_config(const Config& config);

// The device name a browser gave when pairing: a text without control characters, cut to its
// first 40 characters; anything else (absent, not text, not UTF-8, a control character) gives
// "Webapparaat".
std::string pairing_device_name(const nlohmann::json* name);

}  // namespace veltra_browser_bridge::server
