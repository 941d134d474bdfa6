/*
 * Reads and writes the JSON files of the soundcheck folder. Writes go through scenes::durable, and
 * read_file refuses content above kMaxFileBytes. A run takes two files: its full record under
 * "runs" and the small "run.json" that names the run stored last. load_last_run follows that
 * pointer and hands an unfinished run back as paused.
 */
#include <korvala_core/soundcheck/files.hpp>

#include <algorithm>
#include <limits>

#include <korvala_core/scenes/durable.hpp>
#include <veltra_support/files.hpp>

namespace korvala_core::soundcheck {
namespace {

using veltra_support::fail;

veltra_support::Status write_text(const std::filesystem::path& path, const std::string& bytes) {
  return scenes::durable(path, bytes);
}

}  // namespace

veltra_support::Result<std::string> read_file(const std::filesystem::path& path) {
  auto bytes = veltra_support::read_capped(path, kMaxFileBytes);
  if (bytes.ok()) return std::move(bytes).value();
  const veltra_support::FileError& error = bytes.error();
  if (error.kind == veltra_support::FileError::Kind::kTooLarge) return fail("Soundcheckbestand te groot");
  // A non-zero code is an operating system error and gets the system's text; otherwise the
  // reader's own detail is used.
  if (error.code != 0) return fail(veltra_support::os_error_text(error.code));
  return fail(error.detail);
}

veltra_support::Status write_json(const std::filesystem::path& path, const nlohmann::json& value) {
  return write_text(path, to_text(value));
}

veltra_support::Status write_json(const std::filesystem::path& path, const Basis& basis) {
  return write_text(path, to_text(basis));
}

// The id is inserted as it is, so checking it is up to the caller, as basis_get does.
std::filesystem::path basis_path(const std::filesystem::path& folder, std::string_view id) {
  return folder / ("basis-" + std::string(id) + ".json");
}

veltra_support::Status store_run(const std::filesystem::path& folder, const Record& record) {
  // The record is written before the pointer. If the second write fails, run.json still names the
  // previous run and never one whose record was not stored.
  VELTRA_TRY(write_text(folder / "runs" / (record.id + ".json"), to_text(record)));
  return write_json(folder / "run.json", nlohmann::json{{"id", record.id}});
}

LastRun load_last_run(const std::filesystem::path& folder, std::uint64_t now_ms) {
  LastRun last;
  last.rev = now_ms;
  const auto pointer = read_json<nlohmann::json>(folder / "run.json");
  // A missing or unusable pointer is no error: the answer then has no run and `now_ms` as its
  // revision.
  if (!pointer.ok() || !pointer->is_object()) return last;
  const auto id = pointer->find("id");
  if (id == pointer->end() || !id->is_string() || !uuid_text(id->get_ref<const std::string&>())) return last;
  const std::string& run_id = id->get_ref<const std::string&>();
  auto record = read_json<Record>(folder / "runs" / (run_id + ".json"));
  // A meters-only test has no measuring steps; it is still a run that was interrupted.
  const auto steps_fit = [](const Record& r) {
    return r.mode == "meters" ? r.steps.empty() : validate_steps(r.steps).ok();
  };
  // An index equal to the number of steps is valid, since that is where a run stands in its
  // summary. Finished and aborted runs are not offered again.
  if (!record.ok() || record->id != run_id || !steps_fit(*record) ||
      record->index > record->steps.size() || record->phase == "aborted" || record->phase == "done") {
    return last;
  }
  // The new revision lies above the stored one even if the clock went back: stored 900 with now
  // 500 gives 901. At the maximum it stays put instead of wrapping to 0.
  const std::uint64_t after_stored =
      record->rev == std::numeric_limits<std::uint64_t>::max() ? record->rev : record->rev + 1;
  last.rev = std::max(after_stored, now_ms);
  last.run = std::move(record).value();
  last.run->phase = "paused";
  last.message = kInterruptedMessage;
  return last;
}

}  // namespace korvala_core::soundcheck
