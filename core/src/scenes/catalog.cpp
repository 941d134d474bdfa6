// The catalog's index file, its reading at start, its one commit path with the retention
// cycle, and the local operations (get, list, insert, remove, protect, journal).
#include <korvala_core/scenes/catalog.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <korvala_core/scenes/durable.hpp>
#include <veltra_network/mixer_model.hpp>
#include <veltra_support/files.hpp>
#include <veltra_support/record.hpp>

namespace korvala_core::scenes {

// The names are the keys in the index file, so renaming one breaks the reading of existing files.
// "backup" and "protected" are required; the other four fall back to a default when an index lacks
// them.
constexpr auto record_fields(veltra_support::record::Tag<Entry>) {
  using veltra_support::record::Absent;
  using veltra_support::record::field;
  return std::tuple{field("backup", &Entry::backup),
                    field("protected", &Entry::protected_),
                    field("cloud_version", &Entry::cloud_version, Absent::kDefault),
                    field("protection_dirty", &Entry::protection_dirty, Absent::kDefault),
                    field("cloud_seen", &Entry::cloud_seen, Absent::kDefault),
                    field("can_manage_online", &Entry::can_manage_online, Absent::kDefault)};
}

namespace {

using veltra_support::fail;
using veltra_support::Result;
using veltra_support::Status;
namespace record = veltra_support::record;
using Node = record::Node;

constexpr const char* kUnreadable = "Back-uparchief onleesbaar; originele bestanden behouden";
constexpr const char* kTooLargeToWrite =
    "Back-uparchief zou te groot worden; verwijder eerst back-ups die je niet meer nodig hebt. Er is niets opgeslagen.";

// Reads the whole file; the platform's error text on failure, "te groot" past the limit.
Result<std::string> read_index(const std::filesystem::path& path) {
  auto text = veltra_support::read_capped(path, kMaxIndexBytes);
  if (text) return std::move(text).value();
  const auto& error = text.error();
  if (error.kind == veltra_support::FileError::Kind::kTooLarge) return fail("Back-uparchief te groot");
  return fail(veltra_support::os_error_text(error.code));
}

// An object of id -> value where a repeated id keeps its last value.
template <class V, class Read>
Status read_map(const Node* node, std::map<std::string, V>& out, Read read) {
  // A missing member leaves the map empty. Where a member is required, the caller has to test for
  // that itself, as parse_index does for "entries".
  if (node == nullptr) return {};
  if (node->kind != Node::Kind::kObject) return fail(kUnreadable);
  for (const auto& member : node->members) {
    V value{};
    // One unreadable value fails the whole map. Skipping it would drop that item from the index
    // file at the next commit.
    if (!read(member.value, value)) return fail(kUnreadable);
    out.insert_or_assign(member.key, std::move(value));
  }
  return {};
}

Result<Index> parse_index(std::string_view text) {
  auto parsed = record::parse(text);
  if (!parsed.ok() || parsed->kind != Node::Kind::kObject) return fail(kUnreadable);
  const Node& root = *parsed;
  const auto member = [&root](std::string_view key) -> Result<const Node*> {
    auto found = record::find_unique(root, key);
    if (!found.ok()) return fail(kUnreadable);
    return *found;
  };
  VELTRA_ASSIGN(const Node* entries, member("entries"));
  VELTRA_ASSIGN(const Node* deletions, member("deletions"));
  VELTRA_ASSIGN(const Node* flags, member("flags"));
  // Only "entries" is required; an index without "deletions" or "flags" loads with those maps
  // empty.
  if (entries == nullptr) return fail(kUnreadable);

  Index index;
  VELTRA_TRY(read_map(entries, index.entries,
                      [](const Node& node, Entry& entry) { return record::read_into(node, entry).ok(); }));
  VELTRA_TRY(read_map(deletions, index.deletions,
                      [](const Node& node, std::uint64_t& version) { return record::read_into(node, version).ok(); }));
  VELTRA_TRY(read_map(flags, index.flags, [](const Node& node, Flag& flag) {
    // A flag is stored as an array of exactly two items, the online version and the wanted
    // protection, such as [7, true].
    return node.kind == Node::Kind::kArray && node.items.size() == 2 &&
           record::read_into(node.items[0], flag.first).ok() && record::read_into(node.items[1], flag.second).ok();
  }));
  return index;
}

// Writes the two-item form that parse_index expects; the two must change together.
nlohmann::ordered_json flags_json(const std::map<std::string, Flag>& flags) {
  auto out = nlohmann::ordered_json::object();
  for (const auto& [id, flag] : flags) out[id] = nlohmann::ordered_json::array({flag.first, flag.second});
  return out;
}

// A failure is ignored because callers remove a file only after the index no longer names it. A
// file left behind takes up space but does not return to the catalog.
void remove_file(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

}  // namespace

// The keys come in a fixed order and the maps are sorted by id, so equal indexes give equal text.
// prepare() measures this same text against the size limit.
Result<std::string> index_text(const Index& index) {
  nlohmann::ordered_json root = nlohmann::ordered_json::object();
  root["entries"] = record::write_json(index.entries);
  root["deletions"] = record::write_json(index.deletions);
  root["flags"] = flags_json(index.flags);
  return record::dump(root);
}

nlohmann::json entry_value(const Entry& entry) { return record::write_value(entry); }

Result<Catalog> Catalog::open(const std::filesystem::path& folder) {
  Catalog catalog;
  catalog.folder_ = folder;
  const auto path = folder / "index.json";
  struct stat st {};
  // Without an index file yet, the catalog starts empty.
  if (::stat(path.c_str(), &st) != 0) return catalog;
  VELTRA_ASSIGN(const std::string text, read_index(path));
  VELTRA_ASSIGN(Index index, parse_index(text));
  // Each entry is checked before index_ is set, so one bad entry fails the whole opening and the
  // files stay as they are. The key must equal the backup's own id, because scene files are found
  // by that id.
  for (const auto& [id, entry] : index.entries) {
    VELTRA_TRY(entry.backup.validate());
    if (id != entry.backup.id) return fail("Back-uparchief ongeldig");
  }
  catalog.index_ = std::move(index);
  return catalog;
}

// Gives an empty catalog that carries the error. prepare() then refuses every change, so the empty
// index cannot overwrite the file on disk, while list() still works and reports the error.
Catalog Catalog::blocked(const std::filesystem::path& folder, std::string error) {
  Catalog catalog;
  catalog.folder_ = folder;
  catalog.open_error_ = std::move(error);
  return catalog;
}

// Does the work that can fail before anything is written: it takes the wanted index by value,
// prunes it, turns it into text and checks the size. The current index_ stays untouched, and
// write() takes the result.
Result<Catalog::Pending> Catalog::prepare(Index next) const {
  if (open_error_) return fail(*open_error_);
  std::vector<std::pair<std::uint64_t, std::string>> kept_online;
  for (const auto& [id, entry] : next.entries) {
    // Protected entries and those not yet seen online neither count toward the cycle nor get
    // pruned, so a backup that still waits for its upload is not lost here.
    if (!entry.protected_ && entry.cloud_seen) kept_online.emplace_back(entry.backup.created_at, id);
  }
  // Pairs sort by creation time and then by id, so the oldest come first and equal times have a
  // fixed order.
  std::sort(kept_online.begin(), kept_online.end());
  Pending pending;
  if (kept_online.size() > kRetentionCycle) {
    // Prunes just the surplus at the old end. If the cycle were 10, twelve such entries would lose
    // indexes 0 and 1 and keep the ten newest.
    for (std::size_t i = 0; i + kRetentionCycle < kept_online.size(); ++i) {
      pending.pruned.push_back(kept_online[i].second);
      next.entries.erase(kept_online[i].second);
    }
  }
  VELTRA_ASSIGN(pending.text, index_text(next));
  // Measured after pruning, so entries that are about to go do not count toward the limit.
  if (pending.text.size() > kMaxIndexBytes) return fail(kTooLargeToWrite);
  pending.index = std::move(next);
  return pending;
}

Status Catalog::write(Pending pending) {
  // The index file comes first, then the memory, then the pruned scene files. If the file cannot
  // be written, index_ still holds the old state and no scene file has been removed.
  VELTRA_TRY(durable_kept(folder_ / "index.json", pending.text));
  index_ = std::move(pending.index);
  for (const auto& id : pending.pruned) remove_file(scene_file(id));
  return {};
}

// The path for changes that need no new scene file. insert() and requeue_protected() call
// prepare() and write() themselves to store a scene file in between.
Status Catalog::commit(Index next) {
  VELTRA_ASSIGN(Pending pending, prepare(std::move(next)));
  return write(std::move(pending));
}

Result<Entry> Catalog::get(const std::string& id) const {
  const auto found = index_.entries.find(id);
  if (found == index_.entries.end()) return fail("Back-up staat niet op dit apparaat");
  return found->second;
}

// Gives the details of each backup without its scene text, of which only the size in bytes is
// listed. It also answers on a blocked catalog, with the reason under "error".
nlohmann::json Catalog::list() const {
  std::vector<const Entry*> ordered;
  std::size_t pending = 0;
  for (const auto& [id, entry] : index_.entries) {
    ordered.push_back(&entry);
    if (!entry.cloud_seen) ++pending;
  }
  // Newest first. The entries arrive in id order and the sort is stable, so backups of the same
  // time stay sorted by id.
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const Entry* a, const Entry* b) { return a->backup.created_at > b->backup.created_at; });
  auto items = nlohmann::json::array();
  for (const Entry* entry : ordered) {
    const Backup& b = entry->backup;
    items.push_back(nlohmann::json{{"id", b.id},
                                   {"name", b.name},
                                   {"model", b.model},
                                   {"firmware", b.firmware},
                                   {"sha256", b.sha256},
                                   {"created_at", b.created_at},
                                   {"model_name", veltra_network::mixer_model::name(b.model)},
                                   {"bytes", b.scn.size()},
                                   {"protected", entry->protected_},
                                   {"cloud_version", entry->cloud_version},
                                   {"protection_dirty", entry->protection_dirty},
                                   {"cloud_seen", entry->cloud_seen},
                                   {"can_manage_online", entry->can_manage_online}});
  }
  auto flags = nlohmann::json::object();
  for (const auto& [id, flag] : index_.flags) flags[id] = nlohmann::json::array({flag.first, flag.second});
  return nlohmann::json{{"items", std::move(items)},
                        {"deletions", index_.deletions},
                        {"flags", std::move(flags)},
                        {"pending_uploads", pending},
                        {"cycle", kRetentionCycle},
                        {"node_count", manifest().size()},
                        {"model_names", veltra_network::mixer_model::names()},
                        {"error", open_error_ ? nlohmann::json(*open_error_) : nlohmann::json(nullptr)}};
}

Status Catalog::insert(const Backup& backup, bool protected_, std::uint64_t cloud_version) {
  // prepare() tests this too, but testing it here gives the catalog's own error before any
  // complaint about the backup.
  if (open_error_) return fail(*open_error_);
  VELTRA_TRY(backup.validate());
  // The same id with the same checksum may be inserted again; the new entry then replaces the old
  // one whole, its online fields included.
  if (const auto found = index_.entries.find(backup.id);
      found != index_.entries.end() && found->second.backup.sha256 != backup.sha256) {
    return fail("Back-upidentiteit bestaat met andere inhoud");
  }
  Index next = index_;
  Entry entry;
  entry.backup = backup;
  entry.protected_ = protected_;
  entry.cloud_version = cloud_version;
  // Version 0 stands for no known online copy, so such an entry counts under "pending_uploads" and
  // is exempt from pruning.
  entry.cloud_seen = cloud_version != 0;
  next.entries.insert_or_assign(backup.id, std::move(entry));
  // An index that could not be written is refused before its scene file is.
  VELTRA_ASSIGN(Pending pending, prepare(std::move(next)));
  // Written before the index, so a stop between the two leaves an unlisted file rather than an
  // entry without its file.
  VELTRA_TRY(durable_kept(scene_file(backup.id), backup.scn));
  return write(std::move(pending));
}

Status Catalog::remove(const std::string& id) {
  Index next = index_;
  if (next.entries.erase(id) == 0) return fail("Back-up ontbreekt");
  // The reverse order of insert(): the index lets go of the entry first, and only then does its
  // file disappear. If the commit fails, both remain.
  VELTRA_TRY(commit(std::move(next)));
  remove_file(scene_file(id));
  return {};
}

Status Catalog::protect(const std::string& id, bool protected_) {
  Index next = index_;
  const auto found = next.entries.find(id);
  if (found == next.entries.end()) return fail("Back-up ontbreekt");
  Entry& entry = found->second;
  entry.protected_ = protected_;
  // A change waits for online confirmation only where the online copy can be managed; elsewhere
  // protection is a local matter. The flag records the version the change was based on and stays
  // until acknowledge() sees the same choice come back.
  entry.protection_dirty = entry.can_manage_online;
  if (entry.can_manage_online) next.flags.insert_or_assign(id, Flag{entry.cloud_version, protected_});
  return commit(std::move(next));
}

// Does not look at open_error_, so a restore can be recorded on a blocked catalog as well.
Status Catalog::journal(const nlohmann::json& record_value) const {
  return durable(journal_file(), record_value.dump());
}

void recover_journal(const Catalog& catalog, std::uint64_t now_ms) {
  // Reads at most 1 << 20 bytes, which is 1048576. A journal that is missing, too large or not an
  // object is passed over silently, since there is nothing to recover from it.
  auto text = veltra_support::read_capped(catalog.journal_file(), 1 << 20);
  if (!text.ok()) return;
  auto value = record::read_text<nlohmann::json>(*text);
  if (!value.ok() || !value->is_object()) return;
  const auto status = value->find("status");
  // Only a record still at "started" is changed. Once it reads "interrupted", a later call leaves
  // it alone, so the first time noted is kept.
  if (status == value->end() || *status != "started") return;
  // The copy keeps the record's other fields; status, time and error are set anew. The restore
  // itself is not resumed.
  nlohmann::json interrupted = *value;
  interrupted["status"] = "interrupted";
  interrupted["at"] = now_ms;
  interrupted["error"] =
      "Scèneherstel onderbroken doordat de app stopte; mixer kan deels gewijzigd zijn. Geen automatische herhaling.";
  (void)catalog.journal(interrupted);
}

}  // namespace korvala_core::scenes
