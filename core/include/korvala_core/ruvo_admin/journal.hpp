// The assistant journal "ruvo-journal.json" beside the data file: one row per technical action,
// opened before it touches anything and ended when it finishes. Every operation reads, changes
// and rewrites the whole file crash-safe; a file that cannot be read, is too large, damaged or
// invalid is never overwritten. The row operations run under the core lock.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <veltra_support/clock.hpp>
#include <veltra_support/result.hpp>

namespace korvala_core::osc {
class X32;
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

// ---- The app's journal ---------------------------------------------------------------------

// The journal beside the data file `data_file`.
std::filesystem::path journal_path(const std::filesystem::path& data_file);

// The app's journal and what a new row records: the device, its fixed user (none for Beheer
// without one), the mixer client (none while no mixer is connected) and the clock.
struct Journal {
  std::filesystem::path file;
  const std::string& device_id;
  std::optional<std::string> owner;
  osc::X32* mixer = nullptr;
  const veltra_support::Clock& clock;
};

veltra_support::Result<Rows> ruvo_log_rows(const Journal& journal);
veltra_support::Status ruvo_log_save(const Journal& journal, Rows rows);
// Opens a row ("running") for `tool`; its id. On an error nothing was written.
veltra_support::Result<std::string> ruvo_log_begin(const Journal& journal, std::string_view tool,
                                                   const nlohmann::json& input, const nlohmann::json& before);
// Sets the state and the scrubbed result of the row `id`.
veltra_support::Status ruvo_log_end(const Journal& journal, std::string_view id, std::string_view state,
                                    const nlohmann::json& result);

// The mixer binding stored in every row: ["no_connected_mixer", device id] without a mixer
// client, else the SHA-256 (64 hex digits) of the mixer's address and its "/info" reply.
veltra_support::Result<nlohmann::json> ruvo_binding(const Journal& journal);

}  // namespace korvala_core::ruvo_admin
