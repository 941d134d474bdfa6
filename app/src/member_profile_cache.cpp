// The member-profile cache file: the last good document per device code, asker, namespace and
// member. Every read and every read-modify-write holds one process-wide lock, so two writes of
// this process never lose each other's entries; a cache that cannot be read or written never
// fails a request.
#include <korvala_app_lib/member_profile.hpp>

#include <unistd.h>

#include <atomic>

#include <veltra_browser_bridge/identity.hpp>
#include <veltra_support/files.hpp>
#include <veltra_support/guarded.hpp>
#include <veltra_support/random.hpp>
#include <veltra_support/record.hpp>

namespace korvala_app_lib::member_profile {
namespace {

using nlohmann::json;

constexpr std::size_t kMaxIdentityBytes = 160;

// CACHE_LOCK: broken when a holder failed while holding it; CACHE_TEMP: the temporary names.
veltra_support::Guarded<int>& cache_lock() {
  static veltra_support::Guarded<int> lock(0);
  return lock;
}
std::atomic<std::uint64_t> cache_temp{0};

std::string key_prefix(const std::string& device_code, const std::string& scope) {
  std::string prefix = veltra_browser_bridge::identity::hash(device_code);
  prefix.push_back('\0');
  prefix += scope;
  prefix.push_back('\0');
  return prefix;
}

bool identity_text(const std::string& text) { return !text.empty() && text.size() <= kMaxIdentityBytes; }

std::optional<json> read_documents(const std::filesystem::path& folder) {
  auto text = veltra_support::read_capped(folder / kCacheFile, kMaxCacheBytes);
  if (!text) return std::nullopt;
  return parse_cache(*text);
}

const std::string* text_member(const json& document, const char* key) {
  if (!document.is_object()) return nullptr;
  const auto found = document.find(key);
  return found != document.end() && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

void write_documents(const std::filesystem::path& folder, const json& documents) {
  const auto text = cache_text(documents);
  if (!text) return;
  const auto temp = folder / (".member-profile-cache-" + std::to_string(::getpid()) + "-" +
                              std::to_string(cache_temp.fetch_add(1)) + ".tmp");
  if (!veltra_support::write_new_file(temp, *text, 0600)) return;
  if (::rename(temp.c_str(), (folder / kCacheFile).c_str()) != 0) {
    ::unlink(temp.c_str());
    return;
  }
  (void)veltra_support::flush_folder(folder);
}

}  // namespace

std::optional<json> parse_cache(std::string_view text) {
  auto value = veltra_support::record::read_text<json>(text, {.max_bytes = kMaxCacheBytes});
  if (!value || !value->is_object() || value->size() != 2) return std::nullopt;
  const auto version = value->find("version");
  const auto documents = value->find("documents");
  if (version == value->end() || !version->is_number_integer() || *version != 1) return std::nullopt;
  if (documents == value->end() || !documents->is_object()) return std::nullopt;
  return std::move(*documents);
}

std::optional<std::string> cache_text(const json& documents) {
  auto text = veltra_support::record::dump(
      veltra_support::record::to_ordered(veltra_support::record::from_json(json{{"documents", documents}, {"version", 1}})));
  if (!text || text->size() > kMaxCacheBytes) return std::nullopt;
  return std::move(*text);
}

std::optional<std::string> ticket_scope(const Ticket& ticket) {
  auto claims = ticket.claims();
  if (!claims) return std::nullopt;
  return "local:" + claims->issuer + ":" + claims->id;
}

std::optional<std::string> cache_key(const std::string& device_code, const std::string& namespace_name,
                                     const std::string& member, const std::string& scope) {
  if (!identity_text(namespace_name) || !identity_text(member)) return std::nullopt;
  std::string key = key_prefix(device_code, scope) + namespace_name;
  key.push_back('\0');
  key += member;
  return key;
}

std::optional<json> cache_read(const std::filesystem::path& folder, const std::string& device_code,
                               const std::string& member, const std::optional<std::string>& namespace_name,
                               const std::string& scope) {
  auto lock = cache_lock().lock();
  if (!lock) return std::nullopt;
  const auto documents = read_documents(folder);
  if (!documents) return std::nullopt;
  if (namespace_name && !member.empty()) {
    const auto key = cache_key(device_code, *namespace_name, member, scope);
    if (!key) return std::nullopt;
    const auto found = documents->find(*key);
    if (found == documents->end()) return std::nullopt;
    return *found;
  }
  std::string prefix = key_prefix(device_code, scope);
  if (namespace_name) {
    prefix += *namespace_name;
    prefix.push_back('\0');
  }
  for (const auto& [key, document] : documents->items()) {
    if (key.rfind(prefix, 0) != 0) continue;
    if (namespace_name) {
      if (valid_envelope(document, "", namespace_name)) return document;
    } else if (const std::string* owner = text_member(document, "member"); owner != nullptr && *owner == member) {
      return document;
    }
  }
  return std::nullopt;
}

void cache_write(const std::filesystem::path& folder, const std::string& device_code, const Ticket* ticket,
                 const json& document) {
  auto lock = cache_lock().lock();
  if (!lock) return;
  const std::string* namespace_name = text_member(document, "namespace");
  const std::string* member = text_member(document, "member");
  if (namespace_name == nullptr || member == nullptr) return;
  const auto scope = ticket != nullptr ? ticket_scope(*ticket) : std::optional<std::string>("native");
  if (!scope) return;
  const auto key = cache_key(device_code, *namespace_name, *member, *scope);
  if (!key) return;

  json documents = read_documents(folder).value_or(json::object());
  documents[*key] = document;
  // Keys are kept in byte order: the first is the smallest.
  auto& entries = documents.get_ref<json::object_t&>();
  while (entries.size() > kMaxCacheDocuments) entries.erase(entries.begin());
  write_documents(folder, documents);
}

}  // namespace korvala_app_lib::member_profile
