// The scene-backup catalog in the folder "scene-backups" of the data folder: "index.json" with
// every backup and its online state (the queues of online deletions and protection changes),
// one "<id>.scn" copy of each scene text, and the restore journal "restore-journal.json".
// It has no lock of its own: every caller holds the Controller lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include <korvala_core/scenes/backup.hpp>
#include <veltra_support/result.hpp>

namespace korvala_core::scenes {

// "index.json" is read up to this size, so no commit writes a larger one.
inline constexpr std::uint64_t kMaxIndexBytes = 67108864;
inline constexpr std::size_t kRetentionCycle = 5;
// The `protected_` flag of `Catalog::insert`: kept out of the retention cycle.
inline constexpr bool kProtected = true;

struct Entry {
  Backup backup;
  bool protected_ = false;
  std::uint64_t cloud_version = 0;
  bool protection_dirty = false;
  bool cloud_seen = false;
  bool can_manage_online = true;
};

// [online version, wanted protected value]: a protection change still to be sent online.
using Flag = std::pair<std::uint64_t, bool>;

struct Index {
  std::map<std::string, Entry> entries;
  std::map<std::string, std::uint64_t> deletions;  // online deletions still to be carried out
  std::map<std::string, Flag> flags;
};

// "index.json" as written: compact, keys in field order.
veltra_support::Result<std::string> index_text(const Index& index);
// The JSON form of an entry that callers return.
nlohmann::json entry_value(const Entry& entry);

class Catalog {
 public:
  // Reads "index.json" of `folder` (an absent file or folder is an empty catalog); writes nothing.
  static veltra_support::Result<Catalog> open(const std::filesystem::path& folder);
  // A catalog for `folder` without backups that refuses every change with `error`.
  static Catalog blocked(const std::filesystem::path& folder, std::string error);

  const std::filesystem::path& folder() const { return folder_; }
  // The reason the catalog is blocked, or none.
  const std::optional<std::string>& load_error() const { return open_error_; }
  const Index& index() const { return index_; }

  veltra_support::Result<Entry> get(const std::string& id) const;
  nlohmann::json list() const;
  veltra_support::Status insert(const Backup& backup, bool protected_, std::uint64_t cloud_version);
  veltra_support::Status remove(const std::string& id);
  veltra_support::Status protect(const std::string& id, bool protected_);
  // Writes `record` as "restore-journal.json" (also while blocked).
  veltra_support::Status journal(const nlohmann::json& record) const;

  // What the online service answered (catalog_online.cpp).
  veltra_support::Status acknowledge(const std::string& id, std::uint64_t version, bool protected_);
  veltra_support::Status remove_online(const std::string& id, std::uint64_t version);
  veltra_support::Status deleted_online(const std::string& id);
  veltra_support::Status retired_online(const std::string& id);
  veltra_support::Status requeue_protected(const std::string& id);
  veltra_support::Status ownership(const std::string& id, bool can_manage);

  std::filesystem::path scene_file(const std::string& id) const { return folder_ / (id + ".scn"); }
  std::filesystem::path journal_file() const { return folder_ / "restore-journal.json"; }

 private:
  // A change ready to be written: the pruned index, its text and the ids pruned from it.
  struct Pending {
    Index index;
    std::string text;
    std::vector<std::string> pruned;
  };
  // Prunes `next` and forms its text; refuses an index that the next start could not read.
  veltra_support::Result<Pending> prepare(Index next) const;
  // Writes "index.json"; once it is in place the catalog holds it, then pruned scene files go.
  veltra_support::Status write(Pending pending);
  // The one way the index changes: prepare, then write.
  veltra_support::Status commit(Index next);

  std::filesystem::path folder_;
  std::optional<std::string> open_error_;
  Index index_;
};

// At start: a restore journal left at "started" by a run that ended during a restore becomes
// "interrupted" with the ids it named. Anything else is left as it is.
void recover_journal(const Catalog& catalog, std::uint64_t now_ms);

}  // namespace korvala_core::scenes
