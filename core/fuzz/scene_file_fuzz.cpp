// Feeds arbitrary bytes as a scene text, as a scene header and as an "index.json" of the scene
// catalog; any crash, or an accepted scene that breaks its own rules, is a bug.
#include <korvala_core/scenes/backup.hpp>
#include <korvala_core/scenes/catalog.hpp>
#include <korvala_core/scenes/durable.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvala_core::scenes;
  const std::string input(reinterpret_cast<const char*>(data), size);

  Backup backup;
  backup.format = std::string(kFormat);
  backup.id = "6f1d2c3b-4a59-4e8f-9b0a-1c2d3e4f5a6b";
  backup.name = "Proef";
  backup.created_at = 1;
  backup.sha256 = checksum(input);
  backup.scn = input;
  if (backup.validate().ok()) {
    const auto lines = scene_lines(input);
    if (lines.size() != manifest().size() + 1 || !valid_header(lines.front())) __builtin_trap();
  }
  for (const auto line : scene_lines(input)) {
    (void)valid_header(line);
    const std::string once = normalize(line);
    if (normalize(once) != once) __builtin_trap();
  }

  // The same bytes as the catalog's index on disk.
  static const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("scene-file-fuzz-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "index.json", std::ios::binary | std::ios::trunc) << input;
  (void)Catalog::open(folder);
  return 0;
}
