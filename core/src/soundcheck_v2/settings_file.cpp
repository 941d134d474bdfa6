/*
 * Reads and writes the settings file of the advice round. Loading always yields a configuration:
 * the file's own if it parses and validates, otherwise the defaults. A message comes along only
 * when a file was there but could not be used, and Runtime::open blocks new rounds on it.
 */
#include <korvala_core/soundcheck_v2/settings_file.hpp>

#include <system_error>

#include <korvala_core/scenes/durable.hpp>
#include <veltra_support/files.hpp>
#include <veltra_support/record.hpp>

namespace korvala_core::soundcheck_v2 {
namespace {

// The file's configuration when it may be used as it is.
std::optional<Config> usable(const std::filesystem::path& file) {
  const auto bytes = veltra_support::read_capped(file, kMaxSettingsBytes);
  if (!bytes.ok()) return std::nullopt;
  auto config = veltra_support::record::read_text<Config>(*bytes);
  if (!config.ok() || !config->settings.validate().ok()) return std::nullopt;
  // A configuration without steps is usable, as in the defaults; steps that are present must be
  // valid.
  if (!config->steps.empty() && !validate_steps(config->steps).ok()) return std::nullopt;
  return std::move(config).value();
}

}  // namespace

Config default_config() { return Config{soundcheck_targets::Settings::defaults(), {}}; }

LoadedConfig load_settings(const std::filesystem::path& folder) {
  const std::filesystem::path file = folder / kSettingsFile;
  std::error_code error;
  const auto status = std::filesystem::status(file, error);
  // No file, or no readable status, counts as a first start and gives the defaults without a
  // message.
  if (error || status.type() == std::filesystem::file_type::not_found) return {default_config(), std::nullopt};
  if (auto config = usable(file)) return {std::move(*config), std::nullopt};
  // The rejected file stays on disk; only store_settings() replaces it.
  return {default_config(), std::string(kSettingsDamaged)};
}

veltra_support::Status store_settings(const std::filesystem::path& folder, const Config& config) {
  return scenes::durable(folder / kSettingsFile, to_text(config));
}

}  // namespace korvala_core::soundcheck_v2
