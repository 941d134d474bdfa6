// The assistant journal "ruvo-journal.json" beside the data file: one row per technical
// assistant action, opened before the action touches anything and ended when it finishes. No
// copy in memory: every operation reads the file, changes the list and writes the whole file
// through the crash-safe write; a file that cannot be read, is too large, damaged or invalid is
// never overwritten. The Controller operations run under the Controller lock.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <veltra_support/result.hpp>

namespace korvala_core {
class Controller;
}

namespace korvala_core::ruvo_admin {

inline constexpr const char* kJournalFile = "ruvo-journal.json";
inline constexpr std::size_t kJournalMaxBytes = 2'097'152;
inline constexpr std::size_t kJournalMaxRows = 1000;

inline constexpr const char* kJournalUnreadable = "Ruvo-journaal niet leesbaar; geen actie gestart";
inline constexpr const char* kJournalTooLarge = "Ruvo-journaal te groot; bestand behouden";
inline constexpr const char* kJournalDamaged = "Ruvo-journaal beschadigd; bestand behouden";
inline constexpr const char* kJournalInvalid = "Ruvo-journaal ongeldig";

using Rows = std::vector<nlohmann::json>;

// "sent", "uncertain", "running" or "undoing": an outcome that blocks new technical actions.
bool blocking_state(std::string_view state);
bool blocking_row(const nlohmann::json& row);

// The rows of a journal text (at most 2 MiB, {entries, version: 1}, every row id a UUID).
veltra_support::Result<Rows> parse_journal(std::string_view text);
// The rows of the file at `path`; only a missing file reads as no rows.
veltra_support::Result<Rows> read_journal(const std::filesystem::path& path);
// The compact text of the rows after trimming to 1000 rows and 2 MiB (oldest dropped first).
veltra_support::Result<std::string> journal_text(Rows rows);
// Trims and writes the rows with the crash-safe write (mode 0600).
veltra_support::Status write_journal(const std::filesystem::path& path, Rows rows);

// ---- Controller operations -----------------------------------------------------------------

std::filesystem::path journal_path(const Controller& controller);
veltra_support::Result<Rows> ruvo_log_rows(const Controller& controller);
veltra_support::Status ruvo_log_save(const Controller& controller, Rows rows);
// Opens a row ("running") for `tool`; its id. On an error nothing was written.
veltra_support::Result<std::string> ruvo_log_begin(Controller& controller, std::string_view tool,
                                                   const nlohmann::json& input, const nlohmann::json& before);
// Sets the state and the scrubbed result of the row `id`.
veltra_support::Status ruvo_log_end(Controller& controller, std::string_view id, std::string_view state,
                                    const nlohmann::json& result);

// The mixer binding stored in every row: ["no_connected_mixer", device id] without a mixer
// client, else the SHA-256 (64 hex digits) of the mixer's address and its "/info" reply.
veltra_support::Result<nlohmann::json> ruvo_binding(Controller& controller);

}  // namespace korvala_core::ruvo_admin
