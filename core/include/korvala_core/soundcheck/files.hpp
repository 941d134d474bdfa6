// The soundcheck folder's one reader and one writer of JSON files (read whole, refused above
// 2 MiB; written compact through the crash-safe write), and the run store: each run's record in
// "runs/<id>.json", then the pointer "run.json", and the loading of an unfinished last run as a
// paused one. Callers hold the core lock; the functions keep no state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include <korvala_core/soundcheck/records.hpp>
#include <veltra_support/record.hpp>
#include <veltra_support/result.hpp>

namespace korvala_core::soundcheck {

inline constexpr std::uint64_t kMaxFileBytes = 2 * 1024 * 1024;
inline constexpr const char* kInterruptedMessage =
    "Onderbroken soundcheck. Hervatten leest alles opnieuw; er worden geen mixerinstellingen automatisch herhaald.";

// The whole file's bytes, "Soundcheckbestand te groot" above 2 MiB, or the system's text.
veltra_support::Result<std::string> read_file(const std::filesystem::path& path);

// A Basis, a Record or a dynamic value (nlohmann::json) read from the file.
template <class T>
veltra_support::Result<T> read_json(const std::filesystem::path& path) {
  VELTRA_ASSIGN(std::string bytes, read_file(path));
  return veltra_support::record::read_text<T>(bytes);
}

// Writes the compact text crash-safe; the target keeps its old content on failure.
veltra_support::Status write_json(const std::filesystem::path& path, const nlohmann::json& value);
veltra_support::Status write_json(const std::filesystem::path& path, const Basis& basis);

// "basis-<id>.json" in the soundcheck folder.
std::filesystem::path basis_path(const std::filesystem::path& folder, std::string_view id);

// Writes "runs/<id>.json" and, only after that succeeded, "run.json" naming the run. Nothing is
// retried; the error is the failed step's text.
veltra_support::Status store_run(const std::filesystem::path& folder, const Record& record);

// The paused run's message after a refused store.
inline std::string storage_failed(std::string_view error) { return "Soundcheckopslag mislukt: " + std::string(error); }

struct LastRun {
  std::optional<Record> run;  // the unfinished last run, its phase "paused" (the file keeps its own)
  std::string message;        // kInterruptedMessage with a run, else empty
  std::uint64_t rev = 0;      // where the runtime's revision counter starts
};
// Never fails and changes no file: anything unreadable or finished leaves `run` empty.
LastRun load_last_run(const std::filesystem::path& folder, std::uint64_t now_ms);

}  // namespace korvala_core::soundcheck
