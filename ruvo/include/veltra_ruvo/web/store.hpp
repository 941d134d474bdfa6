// The web relay's store "ruvo-web.json": one conversation record per paired browser and the
// conversations still to be deleted on the assistant service. Pure reading and writing; the
// relay calls `write` only while it holds its state lock, so saves never overlap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <veltra_support/record.hpp>
#include <veltra_support/result.hpp>

namespace veltra_ruvo::web {

inline constexpr const char* kStoreFile = "ruvo-web.json";
inline constexpr std::size_t kMaxStoreBytes = 262'144;
inline constexpr std::size_t kMaxRecords = 32;
inline constexpr std::size_t kMaxDeleted = 128;

struct Record {
  std::string conversation;
  std::uint64_t created_at = 0;
  std::uint64_t last_used = 0;
  std::optional<std::string> issuer_hash;
  std::uint64_t grant_expires = 0;  // 0: the grant does not expire
  bool operator==(const Record&) const = default;
};

constexpr auto record_fields(veltra_support::record::Tag<Record>) {
  using veltra_support::record::Absent;
  using veltra_support::record::field;
  return std::tuple{field("conversation", &Record::conversation), field("created_at", &Record::created_at),
                    field("last_used", &Record::last_used),
                    field("issuer_hash", &Record::issuer_hash, Absent::kDefault),
                    field("grant_expires", &Record::grant_expires, Absent::kDefault)};
}

struct Deleted {
  std::string key;  // the client key the conversation belonged to
  std::string conversation;
  bool operator==(const Deleted&) const = default;
};

constexpr auto record_fields(veltra_support::record::Tag<Deleted>) {
  using veltra_support::record::field;
  return std::tuple{field("key", &Deleted::key), field("conversation", &Deleted::conversation)};
}

struct Store {
  std::map<std::string, Record> records;  // by client key, written in ascending key order
  std::vector<Deleted> deleted;           // oldest first
  bool operator==(const Store&) const = default;
};

constexpr auto record_fields(veltra_support::record::Tag<Store>) {
  using veltra_support::record::field;
  return std::tuple{field("records", &Store::records), field("deleted", &Store::deleted)};
}

// The store in a file's text: "Ruvo-webopslag te groot" past 262,144 bytes, "Ruvo-webopslag
// beschadigd; origineel bewaard" for text that is no store, "Ruvo-webopslag ongeldig; origineel
// bewaard" for a store that breaks a limit or holds a malformed key, conversation or issuer hash.
veltra_support::Result<Store> parse_store(std::string_view text);

// The file at `path`: an empty store only when the file does not exist; any other failure to
// reach it is "Ruvo-webopslag niet leesbaar". The file is never changed.
veltra_support::Result<Store> load(const std::filesystem::path& path);

// Saves the store over `path` through a new 0600 sibling "<name>.new" (flushed, then renamed),
// so a crash leaves the old or the new file. "Ruvo-webopslag niet beschikbaar" when the
// temporary file cannot be made, "Ruvo-webopslag ongeldig" when the store cannot be written as
// JSON, "Ruvo-webopslag niet bewaard" when writing, flushing or renaming fails; the old file
// stays in each case.
veltra_support::Status write(const std::filesystem::path& path, const Store& store);

}  // namespace veltra_ruvo::web
