// The pending preview of a confirmed scene restore (at most one, in memory only) and the warning
// it shows. The preview, the restore and the cancel themselves belong to the scene API
// (scenes/api.hpp).
#pragma once

#include <string>

#include <korvala_core/scenes/backup.hpp>
#include <veltra_support/clock.hpp>

namespace korvala_core::scenes {

inline constexpr const char* kRestoreWarning =
    " Vervangt de volledige actuele scène, inclusief routing, headamps, phantomvoeding, effecten en alle mixes. "
    "Sluit andere mixerbediening. Er wordt eerst een lokale veiligheidskopie gemaakt.";

struct RestorePreview {
  std::string ticket;
  Backup backup;
  std::string fingerprint;  // mixer host, connection id and the "/info" answer seen
  veltra_support::Clock::SteadyPoint opened_at;
};

}  // namespace korvala_core::scenes
