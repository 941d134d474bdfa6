/*
 * Keeps a log of actions as one JSON file holding a version and a list of rows, oldest first. An
 * action is bracketed by two calls: ruvo_log_begin saves a row in state running and hands out its
 * id, and ruvo_log_end finds that id and sets the closing state and result. Both read the whole
 * file, alter the rows in memory and write the whole file back. A file that exists but is
 * unreadable or malformed is an error, which stops both calls before they save.
 */
#include <korvala_core/ruvo_admin/journal.hpp>

#include <chrono>

#include <korvala_core/osc/x32.hpp>
#include <korvala_core/ruvo_actions/input_depth.hpp>
#include <korvala_core/ruvo_admin/helpers.hpp>
#include <korvala_core/scenes/durable.hpp>
#include <veltra_support/address_text.hpp>
#include <veltra_support/files.hpp>
#include <veltra_support/random.hpp>
#include <veltra_support/record.hpp>

namespace korvala_core::ruvo_admin {

using nlohmann::json;
using veltra_support::fail;
using veltra_support::Result;
using veltra_support::Status;
namespace record = veltra_support::record;

namespace {

bool integer_one(const record::Node& node) {
  return (node.kind == record::Node::Kind::kInteger && node.integer == 1) ||
         (node.kind == record::Node::Kind::kUnsigned && node.unsigned_integer == 1);
}

bool row_id_ok(const record::Node& row) {
  if (row.kind != record::Node::Kind::kObject) return false;
  const auto id = record::find_unique(row, "id");
  if (!id.ok() || *id == nullptr || (*id)->kind != record::Node::Kind::kString) return false;
  return veltra_support::is_uuid_text((*id)->text);
}

// Invalid UTF-8 is replaced in the output; the library's default handler would throw instead.
std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

// prepare_op refuses new work while a row is in one of these states. uncertain_observed is not
// among them, which is how a fresh reading lifts the block.
bool blocking_state(std::string_view state) {
  return state == "sent" || state == "uncertain" || state == "running" || state == "undoing";
}

bool blocking_row(const json& row) {
  const auto it = row.find("state");
  return it != row.end() && it->is_string() && blocking_state(it->get_ref<const std::string&>());
}

Result<Rows> parse_journal(std::string_view text) {
  if (text.size() > kJournalMaxBytes) return fail(kJournalTooLarge);
  auto parsed = record::parse(text);
  if (!parsed.ok()) return fail(kJournalDamaged);
  const record::Node& root = *parsed;
  if (root.kind != record::Node::Kind::kObject) return fail(kJournalInvalid);
  const auto entries = record::find_unique(root, "entries");
  const auto version = record::find_unique(root, "version");
  if (!entries.ok() || !version.ok() || *entries == nullptr || *version == nullptr) return fail(kJournalInvalid);
  if (!integer_one(**version)) return fail(kJournalInvalid);
  const record::Node& list = **entries;
  if (list.kind != record::Node::Kind::kArray || list.items.size() > kJournalMaxRows) return fail(kJournalInvalid);
  Rows rows;
  rows.reserve(list.items.size());
  for (const record::Node& row : list.items) {
    // One row without a valid id fails the whole file, since ruvo_log_end can find a row by
    // nothing else.
    if (!row_id_ok(row)) return fail(kJournalInvalid);
    rows.push_back(record::to_value(record::to_ordered(row)));
  }
  return rows;
}

Result<Rows> read_journal(const std::filesystem::path& path) {
  auto text = veltra_support::read_capped(path, kJournalMaxBytes);
  if (!text.ok()) {
    switch (text.error().kind) {
      // Only a journal that is not there is empty; anything else that keeps it from being
      // examined must not lead to a save that replaces it.
      case veltra_support::FileError::Kind::kNotFound:
        return Rows{};
      case veltra_support::FileError::Kind::kTooLarge:
        return fail(kJournalTooLarge);
      case veltra_support::FileError::Kind::kNotRegular:
      case veltra_support::FileError::Kind::kIo:
        return fail(kJournalUnreadable);
    }
  }
  return parse_journal(*text);
}

Result<std::string> journal_text(Rows rows) {
  // New rows are appended at the end, so this drops the oldest ones and keeps the newest
  // kJournalMaxRows.
  if (rows.size() > kJournalMaxRows) rows.erase(rows.begin(), rows.end() - kJournalMaxRows);
  // A row nested deeper than the reader takes (with the file's object and its list around it)
  // would make the whole file unreadable.
  for (const json& row : rows) {
    if (ruvo_actions::nesting_depth(row) + 2 > record::ParseOptions{}.max_depth) {
      return fail("Ruvo-journaalregel te diep genest");
    }
  }
  std::size_t first = 0;
  // Leaves out the oldest row and builds the text again until it fits. With three rows it tries 3,
  // then 2, then 1; if the last single row is still too large it fails, so the newest row is never
  // dropped silently.
  for (;;) {
    json file{{"entries", json::array()}, {"version", 1}};
    auto& entries = file["entries"];
    for (std::size_t i = first; i < rows.size(); ++i) entries.push_back(rows[i]);
    std::string text = dump(file);
    if (text.size() <= kJournalMaxBytes) return text;
    if (rows.size() - first < 2) return fail("Ruvo-journaalregel te groot");
    ++first;
  }
}

Status write_journal(const std::filesystem::path& path, Rows rows) {
  VELTRA_ASSIGN(const std::string text, journal_text(std::move(rows)));
  VELTRA_ASSIGN(const veltra_support::Written written, scenes::durable_write(path, text, 0600));
  // An unflushed folder counts as a failure even though the write itself returned, so
  // ruvo_log_begin gives out no id for a row that might not survive a crash.
  if (written.folder_not_flushed) return fail(*written.folder_not_flushed);
  return {};
}

std::filesystem::path journal_path(const std::filesystem::path& data_file) {
  return data_file.parent_path() / kJournalFile;
}

Result<Rows> ruvo_log_rows(const Journal& journal) { return read_journal(journal.file); }

Status ruvo_log_save(const Journal& journal, Rows rows) { return write_journal(journal.file, std::move(rows)); }

// Ties a row to a mixer: a checksum over its address and its answer to /info, or a plain array
// with the device id when no mixer is connected. A failed query makes ruvo_log_begin fail, so no
// row is written then.
Result<json> ruvo_binding(const Journal& journal) {
  if (journal.mixer == nullptr) return json::array({"no_connected_mixer", journal.device_id});
  auto info = journal.mixer->query_until("/info");
  if (!info.ok()) return fail(info.error().message);
  const osc::Endpoint mixer = journal.mixer->mixer();
  json texts = json::array();
  for (const osc::Arg& arg : *info) texts.push_back(arg.text());
  const json pair = json::array({mixer.ip.text() + ":" + std::to_string(mixer.port), texts});
  return scenes::checksum(dump(pair));
}

Result<std::string> ruvo_log_begin(const Journal& journal, std::string_view tool, const json& input,
                                   const json& before) {
  VELTRA_ASSIGN(Rows rows, ruvo_log_rows(journal));
  VELTRA_ASSIGN(json binding, ruvo_binding(journal));
  const auto since = journal.clock.system_now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  const auto& owner = journal.owner;
  json row{{"at", seconds < 0 ? 0 : seconds},
           {"before", scrub(before)},
           {"binding", std::move(binding)},
           {"device", journal.device_id},
           {"id", veltra_support::uuid_v4()},
           {"input", scrub(input)},
           {"state", "running"},
           {"tool", std::string(tool)},
           {"who", owner.value_or("Beheer") + " via Ruvo"}};
  std::string id = row["id"];
  rows.push_back(std::move(row));
  // The id is returned only after the row is saved. If the program stops before ruvo_log_end, the
  // row stays running and keeps blocking prepare_op.
  VELTRA_TRY(ruvo_log_save(journal, std::move(rows)));
  return id;
}

Status ruvo_log_end(const Journal& journal, std::string_view id, std::string_view state, const json& result) {
  VELTRA_ASSIGN(Rows rows, ruvo_log_rows(journal));
  for (json& row : rows) {
    const auto it = row.find("id");
    if (it == row.end() || !it->is_string() || it->get_ref<const std::string&>() != id) continue;
    // The earlier state is not checked, and the earlier result is replaced rather than merged. A
    // caller who wants to keep parts of it has to pass them in again, as execute_op does.
    row["state"] = std::string(state);
    row["result"] = scrub(result);
    return ruvo_log_save(journal, std::move(rows));
  }
  return fail("Ruvo-journaalregel ontbreekt");
}

}  // namespace korvala_core::ruvo_admin
