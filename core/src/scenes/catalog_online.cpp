// The catalog's record of the online copies: what an online call answered is reported here
// through the scene API, and each change ends in the catalog's commit.
#include <korvala_core/scenes/catalog.hpp>

#include <system_error>

#include <korvala_core/scenes/durable.hpp>
#include <veltra_support/random.hpp>

namespace korvala_core::scenes {
namespace {

using veltra_support::fail;
using veltra_support::Status;

// The online copy is gone: no version known, nothing left to confirm.
void forget_online_copy(Index& index, const std::string& id) {
  // cloud_seen is set to true although the copy is gone. With false, list() would count the entry
  // as a pending upload again.
  if (auto found = index.entries.find(id); found != index.entries.end()) {
    found->second.cloud_version = 0;
    found->second.protection_dirty = false;
    found->second.cloud_seen = true;
  }
}

}  // namespace

Status Catalog::acknowledge(const std::string& id, std::uint64_t version, bool protected_) {
  if (version == 0) return fail("Cloudversie ontbreekt");
  const auto entry = index_.entries.find(id);
  const auto flag = index_.flags.find(id);
  // A late answer with an older version is dropped and still reported as success. With version 5
  // known, 4 is ignored, while 5 and 6 go on.
  if ((entry != index_.entries.end() && version < entry->second.cloud_version) ||
      (flag != index_.flags.end() && version < flag->second.first)) {
    return {};
  }
  Index next = index_;
  if (auto found = next.entries.find(id); found != next.entries.end()) {
    Entry& e = found->second;
    e.cloud_version = version;
    e.cloud_seen = true;
    // Without a pending local change the online choice wins. With one, the local choice stands: if
    // true is waiting and version 6 answers false, the entry stays protected and dirty, and its
    // flag becomes {6, true}.
    if (e.can_manage_online && !e.protection_dirty) e.protected_ = protected_;
    if (protected_ == e.protected_) e.protection_dirty = false;
  }
  if (auto found = next.flags.find(id); found != next.flags.end()) {
    if (found->second.second == protected_) {
      next.flags.erase(found);
    } else {
      found->second.first = version;
    }
  }
  return commit(std::move(next));
}

Status Catalog::remove_online(const std::string& id, std::uint64_t version) {
  if (version == 0) return fail("Haal eerst de online back-upversie op");
  Index next = index_;
  // The deletion stays listed until deleted_online() reports it done; the local entry remains. A
  // waiting protection change is dropped, as its copy is to go.
  next.deletions.insert_or_assign(id, version);
  next.flags.erase(id);
  return commit(std::move(next));
}

Status Catalog::deleted_online(const std::string& id) {
  Index next = index_;
  next.deletions.erase(id);
  next.flags.erase(id);
  forget_online_copy(next, id);
  return commit(std::move(next));
}

// Unlike deleted_online(), this leaves a listed deletion in place.
Status Catalog::retired_online(const std::string& id) {
  Index next = index_;
  next.flags.erase(id);
  forget_online_copy(next, id);
  return commit(std::move(next));
}

Status Catalog::requeue_protected(const std::string& id) {
  VELTRA_ASSIGN(const Entry entry, get(id));
  if (!entry.protected_) return retired_online(id);
  // The protected backup goes on under a new id, as an entry without the old online version; an
  // unprotected one is only marked as retired.
  Backup copy = entry.backup;
  copy.id = veltra_support::uuid_v4();
  VELTRA_TRY(copy.validate());
  Index next = index_;
  next.flags.erase(id);
  next.entries.erase(id);
  Entry fresh;
  fresh.backup = copy;
  fresh.protected_ = true;
  next.entries.emplace(copy.id, std::move(fresh));
  VELTRA_ASSIGN(Pending pending, prepare(std::move(next)));
  // New scene file, then index, then removal of the old file, so a stop at any point leaves the
  // listed entry with its file.
  VELTRA_TRY(durable_kept(scene_file(copy.id), copy.scn));
  VELTRA_TRY(write(std::move(pending)));
  std::error_code ignored;
  std::filesystem::remove(scene_file(id), ignored);
  return {};
}

Status Catalog::ownership(const std::string& id, bool can_manage) {
  Index next = index_;
  if (auto found = next.entries.find(id); found != next.entries.end()) {
    found->second.can_manage_online = can_manage;
    // Without the right to manage the online copy, a waiting protection change could not be
    // carried out, so it is dropped.
    if (!can_manage) {
      found->second.protection_dirty = false;
      next.flags.erase(id);
    }
  }
  return commit(std::move(next));
}

}  // namespace korvala_core::scenes
