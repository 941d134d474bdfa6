// Writes arbitrary bytes as the advice round's "settings.json" and reads it the way the round
// opens it: whatever the bytes, the reader answers a usable configuration (the file's, or the
// defaults with the damaged-file message) and leaves the file as it was. A configuration that
// reads must write back to the same bytes' meaning: stored and read again, it is unchanged.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <korvala_core/soundcheck_v2/settings_file.hpp>
#include <korvala_core/soundcheck_v2/setting.hpp>

namespace {

namespace v2 = korvala_core::soundcheck_v2;

const std::filesystem::path& folder() {
  static const std::filesystem::path path = [] {
    auto made = std::filesystem::temp_directory_path() / ("korvala-v2-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(made);
    return made;
  }();
  return path;
}

std::string contents(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::filesystem::path file = folder() / v2::kSettingsFile;
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  const v2::LoadedConfig loaded = v2::load_settings(folder());
  if (contents(file) != bytes) __builtin_trap();
  if (!loaded.config.settings.validate().ok()) __builtin_trap();
  if (loaded.message) {
    if (!(loaded.config == v2::default_config())) __builtin_trap();
    return 0;
  }
  if (!loaded.config.steps.empty() && !v2::validate_steps(loaded.config.steps).ok()) __builtin_trap();
  // With every input on its own trim no two steps share a control, so a grouping that succeeds
  // keeps every step.
  v2::Snapshot snapshot;
  for (const auto& step : loaded.config.steps) {
    for (const std::uint8_t channel : step.channels) {
      if (channel <= 32) {
        snapshot.main.channels[channel].scale_verified = true;
      } else {
        snapshot.aux[channel].scale_verified = true;
      }
    }
  }
  const auto groups = v2::group_steps(loaded.config.steps, snapshot, v2::TrimMode::kVirtualTrim);
  if (groups.ok() && groups->size() != loaded.config.steps.size()) __builtin_trap();
  if (!v2::store_settings(folder(), loaded.config).ok()) __builtin_trap();
  const v2::LoadedConfig again = v2::load_settings(folder());
  if (again.message || !(again.config == loaded.config)) __builtin_trap();
  return 0;
}
