// The online mix-backup archive: Tavendro's online settings ("cloud.json" in Tavendro's data
// folder), one HTTPS call to the archive per request on behalf of the desktop page, answered
// unchanged, and the archive's management page in the browser. Nothing is kept between calls:
// every request reads the settings again and builds a new client. Blocking; run on worker
// threads, never under the Controller lock.
#pragma once

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

#include <veltra_support/result.hpp>

namespace korvala_app_lib::scene_cloud {

inline constexpr const char* kSettingsFile = "cloud.json";
inline constexpr std::size_t kMaxSettingsBytes = 8192;
inline constexpr const char* kBackupsPath = "/api/grupelo/v1/mix-backups";
// The request text and the archive's answer are each bounded by 3 MiB.
inline constexpr std::size_t kMaxRequestBytes = 3'145'728;
inline constexpr std::size_t kMaxAnswerBytes = 3'145'728;
// A device code: the fixed prefix followed by 64 lower-case hexadecimal digits.
inline constexpr std::size_t kDeviceCodeLength = 78;

// Where the archive lives: the maker's online origin, which the update feed uses too (tests
// move both with `veltra_network::updates::set_origin_for_tests`), the management page on it
// and the device codes' prefix (build settings).
struct Service {
  std::string origin;
  std::string management_page;
  std::string device_code_prefix;
  std::string test_ca_pem;  // set only by tests
};
Service service();

// The parsed "cloud.json" object (other keys kept) once it is enabled for this origin and
// holds a well-formed device code; otherwise the Dutch reason.
veltra_support::Result<nlohmann::json> tavendro_config();

// {"transport": true}: {"status": 200, "value": the internet route's state}. Otherwise one call
// {method, path, body?, direct_only?} of the archive: {"status", "value", "via_bridge"}, where
// an HTTP error status is an answer, not a failure.
veltra_support::Result<nlohmann::json> request(nlohmann::json call);

// Starts the system's opener on the management page: {"opened": true}.
veltra_support::Result<nlohmann::json> open_management();

}  // namespace korvala_app_lib::scene_cloud
