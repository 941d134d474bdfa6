// The local web server's cookie sessions: the cookie, its token and hash, the store
// "local-web.json" with its limits, and the store work of admitting and ending a session.
#include <veltra_browser_bridge/server/local.hpp>

#include <algorithm>
#include <variant>

#include <veltra_browser_bridge/identity.hpp>
#include <veltra_browser_bridge/server/config.hpp>
#include <veltra_browser_bridge/server/service.hpp>
#include <veltra_support/files.hpp>
#include <veltra_support/random.hpp>

namespace veltra_browser_bridge::server::local {
namespace {

using veltra_support::fail;
using veltra_support::Result;
using veltra_support::Status;

// Goes in front of every HMAC message in session_token. Changing it changes every token, so a
// repeated sign-in would no longer find its stored session.
constexpr std::string_view kSessionTag = "VELTRA-LOCAL-SESSION-1";
// Shared by session_cookie and cleared_cookie: a browser drops a cookie only when the clearing one
// has the same name and path. The text ends in "Max-Age=" so that the number can follow directly.
constexpr std::string_view kCookieAttributes = "; Path=/local; HttpOnly; SameSite=Strict; Max-Age=";
constexpr const char* kNotSaved = "Lokale websessie niet bewaard";
constexpr const char* kInvalid = "Lokale websessies ongeldig; origineel bewaard";

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_hex64(std::string_view text) { return text.size() == 64 && std::all_of(text.begin(), text.end(), is_hex); }

// Cookie headers may carry spaces and tabs between their pieces; every other byte must be
// visible ASCII.
bool cookie_text(std::string_view text) {
  // Bytes of 0x80 and above fail whether char is signed or not: they are either negative or
  // greater than 0x7e.
  return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\t' || (c >= 0x21 && c <= 0x7e); });
}

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  // With nothing but blanks there is no last character to look for either, so the empty view is
  // returned before the subtraction below. For " a=b " first is 1 and last is 3, which gives
  // substr(1, 3).
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// A stored ticket's claims, read without any signature or time check.
std::optional<local_access::LocalClaims> stored_claims(const local_access::LocalAccess& ticket) {
  auto claims = ticket.claims();
  if (!claims.ok()) return std::nullopt;
  return std::move(claims).value();
}

// Whether a stored session belongs to the same browser and member as a new admission, which
// then replaces it.
bool replaced_by(const local_access::LocalClaims& stored, const grants::Claims& incoming) {
  // Browser and namespace must both match before the member counts. An admission that names a
  // member replaces only that member's session; one without a member replaces sessions that have
  // no member or whose service is "tavendro".
  if (stored.browser != incoming.browser || stored.namespace_ != incoming.namespace_) return false;
  if (incoming.member) return stored.member == *incoming.member;
  return stored.member.empty() || stored.service == "tavendro";
}

// The loaded store behind its held lock, or the load error in its place.
Result<Store*> loaded(veltra_support::Guarded<LocalStore>::Lock& held) {
  // The guarded value is either the text of a load error or the store. The returned pointer points
  // into it, so it may be used only while `held` lives.
  if (auto* failed = std::get_if<std::string>(&held.get())) return fail(*failed);
  return &std::get<Store>(held.get());
}

}  // namespace

Result<Store> read_store(std::string_view text) {
  if (text.size() > kMaxStoreBytes) return fail("Lokale websessies te groot; origineel bewaard");
  auto store = veltra_support::record::read_text<Store>(text);
  if (!store.ok()) return fail("Lokale websessies beschadigd; origineel bewaard");
  // Sessions have a limit of their own and also share kMaxRecords with the used tickets.
  // record_session applies the same two limits before it adds an entry.
  if (store->version != 1 || store->sessions.size() > kMaxSessions ||
      store->sessions.size() + store->used.size() > kMaxRecords) {
    return fail(kInvalid);
  }
  // The keys are hashes that lookups compare as exact text. One malformed key refuses the whole
  // store instead of being skipped, since a later save would otherwise lose that entry.
  for (const auto& [hash, ticket] : store->sessions) {
    if (!is_hex64(hash)) return fail(kInvalid);
  }
  return std::move(store).value();
}

Result<std::string> write_store(const Store& store) {
  auto text = veltra_support::record::write_text(store);
  if (!text.ok()) return fail("Lokale websessies ongeldig");
  // The same cap as in read_store, checked before anything is written: a larger file would be
  // refused at the next load.
  if (text->size() > kMaxStoreBytes) return fail(kFull);
  return std::move(text).value();
}

Result<Store> Store::load(const std::filesystem::path& path) {
  // Only a file that is not there is a new store: any other failure keeps the sessions that
  // may be in it, so that no later save writes over them.
  auto text = veltra_support::read_capped(path, kMaxStoreBytes);
  if (!text.ok()) {
    if (text.error().kind == veltra_support::FileError::Kind::kNotFound) return Store{};
    if (text.error().kind == veltra_support::FileError::Kind::kTooLarge) {
      return fail("Lokale websessies te groot; origineel bewaard");
    }
    return fail("Lokale websessies niet leesbaar; origineel bewaard");
  }
  return read_store(*text);
}

// The store lives in the directory of the config file, with its temporary file beside it under the
// extension "tmp". Callers in this code save a changed copy first and put it in memory only after
// this succeeds.
Status Store::save(const std::filesystem::path& config_path) const {
  VELTRA_ASSIGN(const std::string text, write_store(*this));
  const std::filesystem::path target = config_path.parent_path() / kStoreFile;
  std::filesystem::path temp = target;
  temp.replace_extension("tmp");
  // The file holds whole tickets, which admit a browser: it is private from its first byte.
  if (!veltra_support::write_atomic(target, text, {.mode = 0600, .temp = temp})) return fail(kNotSaved);
  return {};
}

void Store::prune(std::uint64_t now_s) {
  // An entry ends in the very second it expires: at now_s 1000 an expiry of 1000 is erased and
  // 1001 stays. A used entry carries its ticket's own expiry, so it blocks the ticket for as long
  // as that ticket could still count.
  std::erase_if(used, [&](const auto& item) { return item.second.expires <= now_s; });
  std::erase_if(sessions, [&](const auto& item) {
    const auto claims = stored_claims(item.second);
    // A ticket whose claims cannot be read has no known expiry and is dropped as well.
    return !claims || claims->expires <= now_s;
  });
}

std::string cookie_name(Inner& inner) {
  // Takes the config lock itself, so session_with_ticket calls it before taking that lock. When
  // the lock fails, the general name below is used.
  if (auto held = inner.config.lock(); held && (*held)->identity.service == "tavendro") {
    return "veltra_local_tavendro_v1";
  }
  return "veltra_local_v1";
}

std::string session_cookie(std::string_view name, std::string_view token, std::uint64_t max_age_s) {
  return std::string(name) + "=" + std::string(token) + std::string(kCookieAttributes) + std::to_string(max_age_s);
}

// An empty value with Max-Age=0 makes the browser discard the cookie at once.
std::string cleared_cookie(std::string_view name) {
  return std::string(name) + "=" + std::string(kCookieAttributes) + "0";
}

// Searches all Cookie headers for exactly one well-formed cookie of this name and returns the hash
// of its value, which is the key in Store::sessions. A forbidden byte in a header, a malformed
// value or a second cookie of the name gives no hash at all.
std::optional<std::string> cookie_hash(const std::vector<std::string_view>& cookie_headers, std::string_view name) {
  std::optional<std::string> found;
  for (const std::string_view header : cookie_headers) {
    if (!cookie_text(header)) return std::nullopt;
    std::size_t start = 0;
    // The last piece sets start to size + 1, which ends the loop. "a=1; b=2" has size 8: the first
    // piece ends at 3, the second starts at 4 and ends at 8, and start becomes 9.
    while (start <= header.size()) {
      const std::size_t end = std::min(header.find(';', start), header.size());
      const std::string_view piece = trim(header.substr(start, end - start));
      // Moved on before the checks below, whose `continue` would otherwise read the same piece
      // forever.
      start = end + 1;
      const std::size_t equals = piece.find('=');
      if (equals == std::string_view::npos || piece.substr(0, equals) != name) continue;
      const std::string_view value = piece.substr(equals + 1);
      if (found || !is_hex64(value)) return std::nullopt;
      found = identity::hash(value);
    }
  }
  return found;
}

// The token follows from the bridge key and the ticket payload alone, so the same ticket yields
// the same token again. HMAC-SHA256 gives 32 bytes, hence the 64 hex characters that cookie_hash
// demands.
Result<std::string> session_token(const Config& config, const local_access::LocalAccess& ticket) {
  std::string message(kSessionTag);
  // Appended as a single char, so the zero byte really becomes part of the message and separates
  // tag from payload.
  message += '\0';
  message += ticket.payload;
  return veltra_support::hex_lower(veltra_support::hmac_sha256(config.identity.key, message));
}

std::string used_key(std::string_view issuer, std::string_view id) {
  return std::string(issuer) + ":" + std::string(id);
}

bool serving(const Inner& inner, const Config& config) {
  if (!inner.local_enabled || !config.enabled || inner.suspended.load() || inner.closing.load()) return false;
  const auto& bundle = config.identity.bundle;
  // Division by 1000 brings the expiry to whole seconds, rounded down: 5999 becomes 5, so at
  // second 5 the bundle no longer counts.
  return bundle && bundle->expires_at / 1000 > inner.now_s();
}

// Locks the config first and the store second. Code that needs both must keep this order, or two
// threads can wait for each other.
Result<Session> session_with_ticket(Inner& inner, const std::vector<std::string_view>& cookie_headers) {
  auto hash = cookie_hash(cookie_headers, cookie_name(inner));
  if (!hash) return fail(kSignInFirst);
  VELTRA_ASSIGN(auto config, lock(inner.config));
  if (!serving(inner, *config)) return fail("Lokale webbrug is uitgeschakeld");
  VELTRA_ASSIGN(auto held, lock(inner.local_store));
  VELTRA_ASSIGN(const Store* store, loaded(held));
  const auto found = store->sessions.find(*hash);
  if (found == store->sessions.end()) return fail("Lokale websessie ontbreekt");
  local_access::LocalAccess ticket = found->second;
  // Being in the store is not enough: the ticket is verified against the current identity and time
  // on each call, and only the claims from that check are tested for revocation.
  VELTRA_ASSIGN(grants::Claims claims, ticket.verify_at(config->identity, inner.now_s()));
  if (config->is_revoked(claims.id, claims.issuer)) return fail("Lokale webtoegang ingetrokken");
  return Session{std::move(*hash), std::move(claims), std::move(ticket)};
}

// Tells whether the session is still stored with the same ticket id and issuer. Any failure to
// lock or load counts as not active. Expiry and revocation are not looked at here;
// session_with_ticket does that.
bool active(Inner& inner, std::string_view session_hash, const grants::Claims& claims) {
  auto held = inner.local_store.lock();
  if (!held) return false;
  const auto* store = std::get_if<Store>(&held->get());
  if (store == nullptr) return false;
  const auto found = store->sessions.find(std::string(session_hash));
  if (found == store->sessions.end()) return false;
  const auto stored = stored_claims(found->second);
  return stored && stored->id == claims.id && stored->issuer == claims.issuer;
}

Result<std::string> record_session(Inner& inner, const Config& config, const local_access::LocalAccess& ticket,
                                   const grants::Claims& claims) {
  VELTRA_ASSIGN(auto held, lock(inner.local_store));
  VELTRA_ASSIGN(const Store* live, loaded(held));
  // All changes go into a copy while the lock stays held, so a refusal or a failed save leaves the
  // live store as it was, and no other change can slip in between.
  Store copy = *live;
  copy.prune(inner.now_s());
  if (copy.used.count(used_key(claims.issuer, claims.id)) != 0) {
    return fail("Dit lokale ticket is uitgelogd; meld opnieuw online aan");
  }
  VELTRA_ASSIGN(std::string token, session_token(config, ticket));
  const std::string hash = identity::hash(token);
  // The same ticket admitted again returns its existing token without writing the file.
  if (const auto same = copy.sessions.find(hash); same != copy.sessions.end() && same->second.payload == ticket.payload) {
    return token;
  }
  // Done before the limits are tested, so that a browser signing in again can take over its own
  // slot in a full store.
  std::erase_if(copy.sessions, [&](const auto& item) {
    const auto stored = stored_claims(item.second);
    return stored && replaced_by(*stored, claims);
  });
  // One session is about to be added, so reaching a limit already refuses it.
  if (copy.sessions.size() >= kMaxSessions || copy.sessions.size() + copy.used.size() >= kMaxRecords) {
    return fail(kFull);
  }
  copy.sessions.insert_or_assign(hash, ticket);
  VELTRA_TRY(copy.save(inner.path));
  held.get() = std::move(copy);
  return token;
}

Status record_logout(Inner& inner, const std::optional<std::string>& session_hash) {
  VELTRA_ASSIGN(auto held, lock(inner.local_store));
  VELTRA_ASSIGN(const Store* live, loaded(held));
  Store copy = *live;
  if (session_hash) {
    if (const auto found = copy.sessions.find(*session_hash); found != copy.sessions.end()) {
      const auto claims = stored_claims(found->second);
      if (!claims) return fail("Lokale sessie ongeldig");
      // Remembering the ticket as used makes record_session refuse it after logout. The entry
      // takes the place of the session erased below, so the total of records does not grow.
      copy.used.insert_or_assign(used_key(claims->issuer, claims->id),
                                 Used{claims->expires, identity::hash(found->second.payload)});
      copy.sessions.erase(found);
    }
  }
  // Runs after the move above, so a ticket that had already expired leaves no used entry behind.
  // Without a hash, or with an unknown one, pruning is all that happens.
  copy.prune(inner.now_s());
  // Anyone on the band network may post a logout: one that changes nothing writes nothing.
  if (copy == *live) return {};
  VELTRA_TRY(copy.save(inner.path));
  held.get() = std::move(copy);
  return {};
}

}  // namespace veltra_browser_bridge::server::local
