// Complete scene backups for the scene tests, built from the manifest with simple node values.
#pragma once

#include <fstream>
#include <string>

#include <korvala_core/scenes/backup.hpp>
#include <korvala_core/scenes/durable.hpp>
#include <veltra_support/random.hpp>

namespace korvala_core::scenes::testing {

// A scene text with the capture header and one line per manifest node ("<path> ON 1").
inline std::string sample_scn() {
  std::string scn = std::string(kHeader) + "\n";
  for (const auto& path : manifest()) {
    if (path == "/config/routing/IN") {
      scn += path + " AN1-8 AN9-16 CARD17-24 CARD25-32 AUX1-4\n";
    } else {
      scn += path + " ON 1\n";
    }
  }
  return scn;
}

inline Backup sample_backup(std::string scn = sample_scn(), std::uint64_t created_at = 1765000000000) {
  Backup backup;
  backup.format = std::string(kFormat);
  backup.id = veltra_support::uuid_v4();
  backup.name = "Zondag";
  backup.created_at = created_at;
  backup.model = "X32RACK";
  backup.firmware = "4.06";
  backup.sha256 = checksum(scn);
  backup.scn = std::move(scn);
  return backup;
}

// Sets `scn` and its checksum.
inline Backup with_scn(Backup backup, std::string scn) {
  backup.sha256 = checksum(scn);
  backup.scn = std::move(scn);
  return backup;
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace korvala_core::scenes::testing
