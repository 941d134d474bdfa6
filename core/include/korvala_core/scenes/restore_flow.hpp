// The confirmed scene restore: a preview that checks everything it can without changing the
// mixer and leaves a ticket for 90 s, the restore itself (safety backup, journal, node writes,
// closed connection) and the cancel. Called by the scene API under the Controller lock.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include <korvala_core/scenes/backup.hpp>
#include <veltra_support/clock.hpp>
#include <veltra_support/result.hpp>

namespace korvala_core {
class Controller;
}

namespace korvala_core::scenes {

inline constexpr const char* kRestoreWarning =
    " Vervangt de volledige actuele scène, inclusief routing, headamps, phantomvoeding, effecten en alle mixes. "
    "Sluit andere mixerbediening. Er wordt eerst een lokale veiligheidskopie gemaakt.";

// The pending preview the Controller holds (at most one, in memory only).
struct RestorePreview {
  std::string ticket;
  Backup backup;
  std::string fingerprint;  // mixer host, connection id and the "/info" answer seen
  veltra_support::Clock::SteadyPoint opened_at;
};

veltra_support::Result<nlohmann::json> restore_preview(Controller& c, const nlohmann::json& body);
veltra_support::Result<nlohmann::json> restore(Controller& c, const nlohmann::json& body);
veltra_support::Result<nlohmann::json> restore_cancel(Controller& c, const nlohmann::json& body);

}  // namespace korvala_core::scenes
