#include <veltra_ruvo/web/store.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <veltra_support/files.hpp>

#include <veltra_ruvo/client.hpp>

namespace veltra_ruvo::web {

using veltra_support::fail;
using veltra_support::FileError;
using veltra_support::Result;
using veltra_support::Status;

namespace {

constexpr const char* kTooLarge = "Ruvo-webopslag te groot";
constexpr const char* kDamaged = "Ruvo-webopslag beschadigd; origineel bewaard";
constexpr const char* kInvalid = "Ruvo-webopslag ongeldig; origineel bewaard";
constexpr const char* kUnreadable = "Ruvo-webopslag niet leesbaar";
constexpr const char* kUnavailable = "Ruvo-webopslag niet beschikbaar";
constexpr const char* kNotRendered = "Ruvo-webopslag ongeldig";
constexpr const char* kNotSaved = "Ruvo-webopslag niet bewaard";

// Client keys and issuer hashes share one form: 64 digits or lower-case a-f.
bool lower_hex64(std::string_view text) { return veltra_ruvo::web_client_key(text); }

bool valid(const Store& store) {
  if (store.records.size() > kMaxRecords || store.deleted.size() > kMaxDeleted) return false;
  for (const auto& [key, record] : store.records) {
    if (!lower_hex64(key) || !veltra_ruvo::uuid(record.conversation)) return false;
    if (record.issuer_hash && !lower_hex64(*record.issuer_hash)) return false;
  }
  for (const auto& entry : store.deleted) {
    if (!lower_hex64(entry.key) || !veltra_ruvo::uuid(entry.conversation)) return false;
  }
  return true;
}

}  // namespace

Result<Store> parse_store(std::string_view text) {
  if (text.size() > kMaxStoreBytes) return fail(kTooLarge);
  auto store = veltra_support::record::read_text<Store>(text);
  if (!store.ok()) return fail(kDamaged);
  if (!valid(*store)) return fail(kInvalid);
  return std::move(*store);
}

Result<Store> load(const std::filesystem::path& path) {
  auto text = veltra_support::read_capped(path, kMaxStoreBytes);
  if (!text.ok()) {
    switch (text.error().kind) {
      case FileError::Kind::kNotFound: return Store{};
      case FileError::Kind::kTooLarge: return fail(kTooLarge);
      default: return fail(kUnreadable);
    }
  }
  return parse_store(*text);
}

Status write(const std::filesystem::path& path, const Store& store) {
  auto temp = path;
  temp.replace_extension("new");
  auto text = veltra_support::record::write_text(store);
  if (!text.ok()) return fail(kNotRendered);
  // A temporary file left by an interrupted save is replaced, never reused: a new file gets
  // 0600 before its first byte whatever the old one's mode was.
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return fail(kUnavailable);
  auto written = veltra_support::write_new_file(temp, *text, 0600);
  if (!written.ok()) {
    return fail(written.error().stage == veltra_support::LinkError::Stage::kCreate ? kUnavailable : kNotSaved);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return fail(kNotSaved);
  }
  // The rename already put the new store in place; a failed folder flush only weakens its
  // survival of a power cut and does not undo the change.
  (void)veltra_support::flush_folder(path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path());
  return {};
}

}  // namespace veltra_ruvo::web
