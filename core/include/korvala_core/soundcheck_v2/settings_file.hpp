// The advice round's stored configuration, "settings.json" in the round's folder: reading it at
// start-up (a damaged file gives the defaults and a message, and stays as it is) and writing it
// crash-safe. Called under the core lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <korvala_core/soundcheck_v2/config.hpp>
#include <veltra_support/result.hpp>

namespace korvala_core::soundcheck_v2 {

inline constexpr const char* kSettingsFile = "settings.json";
inline constexpr std::uint64_t kMaxSettingsBytes = 2 * 1024 * 1024;
inline constexpr const char* kSettingsDamaged =
    "V2-instellingen beschadigd. Bewaar het bestand voor herstel; sla gecontroleerde instellingen opnieuw op.";

struct LoadedConfig {
  Config config;
  std::optional<std::string> message;  // kSettingsDamaged when the file could not be used
};

// The built-in target settings and no steps.
Config default_config();

// The stored configuration in `folder`; without a file the defaults and no message.
LoadedConfig load_settings(const std::filesystem::path& folder);

// Writes the configuration's compact text crash-safe; the error is the write's text.
veltra_support::Status store_settings(const std::filesystem::path& folder, const Config& config);

}  // namespace korvala_core::soundcheck_v2
