// The end of a guided run in the basis store: an accepted basis run becomes a stored, active
// basis, and a completed check run releases the protection of the earlier check runs' safety
// backups ("check-cycle.json" marks how far that has gone). Under the core lock.
#include "run_store.hpp"

#include <algorithm>
#include <set>
#include <system_error>

#include <korvala_core/api_values.hpp>
#include <korvala_core/soundcheck/files.hpp>
#include <veltra_support/random.hpp>
#include <veltra_support/text.hpp>

namespace korvala_core::soundcheck {

using nlohmann::json;
using veltra_support::Result;
using veltra_support::Status;

namespace {

constexpr const char* kBadMark = "Ongeldige bewaartermijn voor soundcheckkopieën";

// One channel without a measurement is enough to leave the whole step out of a basis.
bool measured(const Record& run, const Step& step) {
  return std::all_of(step.channels.begin(), step.channels.end(),
                     [&](std::uint8_t channel) { return run.measurements.contains(channel); });
}

}  // namespace

// A channel is settled when it has a measurement or its result says "skipped"; a missing result or
// any other state makes the answer false. Measurements are keyed by number but results by decimal
// text, so channel 17 is looked up as "17".
bool channels_settled(const Record& run) {
  for (const Step& step : run.steps) {
    for (const std::uint8_t channel : step.channels) {
      if (run.measurements.contains(channel)) continue;
      const auto result = run.results.find(std::to_string(channel));
      if (result == run.results.end()) return false;
      const json& state = member_or_null(result->second, "state");
      if (!state.is_string() || state.get_ref<const std::string&>() != "skipped") return false;
    }
  }
  return true;
}

namespace {

std::optional<std::string> backup_id(const json& reference) {
  if (!reference.is_object()) return std::nullopt;
  const auto id = reference.find("id");
  if (id == reference.end() || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

// The paths of the folder's entries in listing order; none when the folder cannot be read.
std::vector<std::filesystem::path> entries(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> out;
  std::error_code error;
  std::filesystem::directory_iterator it(folder, error);
  // The error_code forms do not throw for filesystem errors. An error midway ends the loop and
  // keeps the paths found so far.
  for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) out.push_back(it->path());
  return out;
}

// The mark below which earlier check backups were already released: 0 without the file.
Result<std::uint64_t> cycle_mark(const std::filesystem::path& file) {
  std::error_code error;
  // Only a certain absence counts as 0. If the lookup itself fails, the read below gets to report
  // the problem.
  if (!std::filesystem::exists(file, error) && !error) return std::uint64_t{0};
  VELTRA_ASSIGN(json cycle, read_json<json>(file));
  const json& through = cycle.is_object() && cycle.contains("through") ? cycle["through"] : json();
  // Accepts a non-negative whole number in either JSON integer form. A negative number, a fraction
  // or a missing value gives an error, so a damaged mark is not taken for 0.
  if (through.is_number_unsigned()) return through.get<std::uint64_t>();
  if (through.is_number_integer() && through.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(through.get<std::int64_t>());
  }
  return veltra_support::fail(kBadMark);
}

}  // namespace

// Builds the basis, seals it, validates it, stores it and then activates it. The run becomes
// "done" only after all of that succeeded, so after an error its phase is not advanced here.
Status save_basis(Runtime& r) {
  auto& run = r.run;
  if (!run) return veltra_support::fail("Geen basis gemeten");
  if (!run->snapshot) return veltra_support::fail("Instellingen ontbreken");
  Basis basis;
  basis.id = veltra_support::uuid_v4();
  basis.name = run->name;
  basis.created_at = now_ms(*r.clock);
  basis.stagebox_preamps = run->stagebox_preamps;
  basis.snapshot = *run->snapshot;
  basis.scene_backup = run->scene_backup;
  basis.meter = Basis::meter_profile();
  // Steps that were not fully measured are left out without an error. If none remain, validate
  // refuses the empty list.
  for (const Step& step : run->steps) {
    if (measured(*run, step)) basis.steps.push_back(step);
  }
  basis.channels = run->measurements;
  // Must follow the last assignment to the basis, since the seal covers every other field.
  basis.sha256 = basis.checksum();
  VELTRA_TRY(basis.validate());
  // Stored before it is activated, so a basis that could not be written does not become the active
  // one.
  VELTRA_TRY(write_json(basis_path(r.dir, basis.id), basis));
  VELTRA_TRY(r.activate_basis(std::move(basis)));
  r.message = "Basis opgeslagen. Meteraannames moeten nog op de repetitie worden getoetst.";
  r.phase("done", std::nullopt);
  r.finished_at = r.clock->steady_now();
  return {};
}

// Releases the safety backups of check runs started before the current one. It returns success
// without doing anything unless this is a completed check with at least one measurement and all
// its channels settled.
Status retire_check_backups(Runtime& r, scenes::Catalog& catalog) {
  const auto& run = r.run;
  const auto& dir = r.dir;
  if (!run || run->mode != "check" || run->phase != "done" || run->measurements.empty()) return {};
  if (!channels_settled(*run)) return {};
  const auto cycle_file = dir / "check-cycle.json";
  VELTRA_ASSIGN(const std::uint64_t mark, cycle_mark(cycle_file));

  // Backups that a stored basis refers to keep their protection, whichever run made them.
  std::set<std::string> kept;
  for (const auto& path : entries(dir)) {
    const std::string name = veltra_support::lossy_utf8(path.filename().string());
    // The prefix has 6 characters and the suffix 5, hence 11: "basis-abc.json" has 14, so the id
    // is the 3 characters from position 6. The length test keeps the subtraction below from
    // wrapping.
    if (name.size() < 11 || !name.starts_with("basis-") || !name.ends_with(".json")) continue;
    const auto basis = r.basis_get(std::string_view(name).substr(6, name.size() - 11));
    if (!basis.ok()) continue;
    if (auto id = backup_id(basis->scene_backup)) kept.insert(std::move(*id));
  }

  for (const auto& path : entries(dir / "runs")) {
    const auto earlier = read_json<Record>(path);
    if (!earlier.ok() || earlier->mode != "check" || earlier->id == run->id) continue;
    // Both limits are exclusive: with mark 100 and a current start of 500, runs started from 101
    // to 499 qualify.
    if (earlier->started_at <= mark || earlier->started_at >= run->started_at) continue;
    const auto id = backup_id(earlier->scene_backup);
    if (!id || !uuid_text(*id) || kept.contains(*id) || !catalog.get(*id).ok()) continue;
    // A failure returns before the mark is written, so the next completed check goes through the
    // same range again.
    VELTRA_TRY(catalog.protect(*id, false));
  }

  // One below the current start: a start of 500 stores 499, so a later check still finds this run
  // above the mark and can release its backup. The test for 0 prevents the unsigned value from
  // wrapping to its maximum.
  const std::uint64_t through = run->started_at == 0 ? 0 : run->started_at - 1;
  nlohmann::json cycle{{"current", run->id}, {"through", through}};
  return write_json(cycle_file, cycle);
}

}  // namespace korvala_core::soundcheck
