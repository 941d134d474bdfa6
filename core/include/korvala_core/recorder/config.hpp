// The recording link's settings ("recorder-link.json": the recording Mac's address, this
// installation's client id and the last command number), their load and crash-safe save, the
// address rule, the status fingerprint and the check of the Quenmar app's Mac answer. Pure
// functions and plain values; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>
#include <veltra_support/record.hpp>
#include <veltra_support/result.hpp>

namespace korvala_core::recorder {

inline constexpr std::uint64_t kMaxSeq = 9'007'199'254'740'989;  // 2^53 - 3
inline constexpr const char* kDamaged = "Quenmar-instellingen beschadigd; bewaar ze voor herstel";

struct Config {
  std::string host;
  std::string client;
  std::uint64_t seq = 0;
  bool operator==(const Config&) const = default;
};

constexpr auto record_fields(veltra_support::record::Tag<Config>) {
  using veltra_support::record::field;
  return std::tuple{field("host", &Config::host), field("client", &Config::client), field("seq", &Config::seq)};
}
constexpr veltra_support::record::RecordOptions record_options(veltra_support::record::Tag<Config>) {
  return {.deny_unknown = true, .object_only = true};
}

// A host name or IPv4 address without scheme or port, trimmed.
veltra_support::Result<std::string> host(std::string_view text);
// The Quenmar app's "host" from its settings in $HOME, else "127.0.0.1".
std::string default_host();
// Fresh settings: the default host, a new client id, seq 0.
Config default_config();

// What loading found: the settings to run with and whether the stored text was damaged.
struct Loaded {
  Config config;
  bool damaged = false;
};
// Reads the settings file, else its ".previous" copy; neither is ever changed here.
Loaded load(const std::filesystem::path& path);
// Writes the settings through ".tmp", keeping the replaced file as ".previous".
veltra_support::Status save(const std::filesystem::path& path, const Config& config);

// ["state", "project", "project_selected", "device_ok", "seq", "client"] of a status.
nlohmann::json fingerprint(const nlohmann::json& status);

// The verified address and the Mac's name from Quenmar's answer.
veltra_support::Result<std::pair<std::string, std::string>> verified_mac(const nlohmann::json& answer);

}  // namespace korvala_core::recorder
