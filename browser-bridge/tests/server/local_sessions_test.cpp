/*
 * Exercises the store, cookie and session functions of `server::local`: how a signed ticket is
 * verified, turned into a cookie token, filed under that token's hash, looked up again and spent
 * on logout. The store and cookie tests call the functions directly on temporary files and header
 * strings. The fixture tests run a real service: `start` writes the config and opens it, `admit`
 * verifies and records a ticket, and `session` resolves the resulting token. State lives both in
 * the service's `Inner` and in `local-web.json` beside the config, so many tests check the two
 * together. The service must be reset before a test replaces the stored file and starts again.
 */
#include <veltra_browser_bridge/server/local.hpp>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <filesystem>
#include <fstream>

#include <veltra_browser_bridge/local_access.hpp>
#include <veltra_browser_bridge/server/service.hpp>

#include "bridge_fixture.hpp"
#include "local_tickets.hpp"

namespace bridge_test {
namespace {

using nlohmann::json;
using veltra_browser_bridge::local_access::LocalAccess;
using veltra_browser_bridge::local_access::LocalClaims;
namespace local = server::local;
namespace record = veltra_support::record;

// Seconds. Moving the clock from `now_s` by this much puts it at the expiry of a ticket from the
// fixture's mint.
constexpr std::uint64_t kHour = 3'600;
// The answer to a well-formed cookie whose hash has no stored session. A cookie that cannot be
// used at all gives `local::kSignInFirst` instead, and the tests below keep the two apart.
constexpr const char* kMissing = "Lokale websessie ontbreekt";

// HMAC-SHA-256 through OpenSSL's EVP_MAC, independent of the product's own call.
std::string reference_token(const std::string& key, const std::string& payload) {
  // Appending `'\0'` as a char keeps the zero byte in the MAC input. Written inside the literal it
  // would end the C string, and the separator between label and payload would be lost.
  std::string message = std::string("VELTRA-LOCAL-SESSION-1") + '\0' + payload;
  unsigned char mac[32];
  // Starts at zero so that a MAC call that produces nothing gives an empty token, which then fails
  // the comparison, and not 32 bytes of uninitialised memory.
  std::size_t size = 0;
  EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
            reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, sizeof mac, &size);
  std::string out;
  // Two hexadecimal digits and the terminator `snprintf` writes. The 32 MAC bytes become 64
  // lower-case characters, the length the cookie parser demands.
  char digits[3];
  for (std::size_t i = 0; i < size; ++i) {
    std::snprintf(digits, sizeof digits, "%02x", mac[i]);
    out += digits;
  }
  return out;
}

// Replaces the whole file with exactly these bytes; binary mode prevents newline translation. The
// stream is a temporary, so it is flushed and closed before the function returns and the next load
// sees the full content.
void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Member order matters: `mint` takes `pki` and `now_s` from the base, which is built first, and
// `velko_issuer` refers into `mint`, so it must stay below it. `service` comes last and is
// therefore destroyed first.
struct LocalSessionsTest : BridgeFixture {
  server::Config config = config_with_bundle("admin");
  TicketMint mint = TicketMint::make(pki, now_s);
  const identity::Identity& velko_issuer = mint.issuer;
  std::filesystem::path store_path = path.parent_path() / "local-web.json";
  std::optional<server::Service> service;

  // Each call makes a separate mint and returns its issuer by value, so the result outlives the
  // temporary it came from.
  identity::Identity issuer(const char* role) const { return TicketMint::make(pki, now_s, role).issuer; }
  // Without a second argument each call stands for a new browser, so its session sits beside the
  // others. Passing an earlier ticket's browser is how a test provokes replacement.
  LocalClaims claims_for(std::string member, std::string browser = veltra_support::uuid_v4()) const {
    return mint.claims_for(std::move(member), std::move(browser));
  }
  LocalAccess ticket(const LocalClaims& claims) const { return mint.ticket(claims); }
  // A stored session of a ticket nobody signed: the store reads only its claims.
  static LocalAccess unsigned_ticket(const LocalClaims& claims) { return LocalAccess{*record::write_text(claims), "", "", ""}; }

  // The service of an app that carries the band web app, with its local server marked as running
  // where the server's own start would mark it.
  void start() {
    // The config and the asset must both be in place before `open`: the service reads the config
    // there, and it loads the session store only if the handler has a web app. `local_enabled` can
    // be set only once the service exists.
    write(config);
    handler->set_asset(server::Asset{"text/html", "<!doctype html>"});
    auto opened = open();
    ASSERT_OK(opened);
    service.emplace(std::move(opened).value());
    inner().local_enabled = true;
  }
  server::Inner& inner() { return *service->inner(); }
  // Returns a copy, so the lock is held only for this expression. Tests edit the copy and assign
  // it back through a new lock.
  server::Config live_config() { return **server::lock(inner().config); }

  // Verification comes first, against the running identity and the service's own clock, so a
  // ticket that fails it does not reach `record_session`. On success the result is the cookie
  // token, not its hash.
  veltra_support::Result<std::string> admit(const LocalAccess& t) {
    auto claims = t.verify_at(live_config().identity, inner().now_s());
    if (!claims.ok()) return veltra_support::fail(claims.error());
    return local::record_session(inner(), live_config(), t, *claims);
  }
  // Puts the token behind an unrelated cookie, so each lookup also goes through the header parsing
  // and hashing that a request would need.
  veltra_support::Result<local::Session> session(const std::string& token) {
    const std::string header = "theme=dark; veltra_local_v1=" + token;
    return local::session_with_ticket(inner(), {header});
  }
  // Makes the save's temporary name a folder, so that every later save fails.
  void make_folder() const { std::filesystem::create_directories(path.parent_path()); }
  // Stays in force until the folder is removed; the admitted-ticket test removes it before it
  // continues.
  void block_saves() { std::filesystem::create_directories(path.parent_path() / "local-web.tmp"); }
  // Reads from disk each time, so comparisons show what was really saved and not what the service
  // holds in memory.
  std::string stored() const { return veltra_testing::read_file(store_path); }
};

// Builds store JSON by hand, so that it can exceed limits or carry a version that `save` would not
// write. Session keys are the hashes of "0", "1" and so on, which makes them distinct and well
// formed; used marks are "i:0", "i:1". The payload "p" is not readable as claims, yet such stores
// load: loading checks shape and limits, not the tickets.
std::string store_text(std::size_t sessions, std::size_t used, std::string_view version = "1") {
  std::string text = "{\"version\":" + std::string(version) + ",\"sessions\":{";
  for (std::size_t i = 0; i < sessions; ++i) {
    text += (i == 0 ? "\"" : ",\"") + identity::hash(std::to_string(i)) +
            "\":{\"payload\":\"p\",\"signature\":\"\",\"certificate\":\"\",\"intermediate\":\"\"}";
  }
  text += "},\"used\":{";
  for (std::size_t i = 0; i < used; ++i) {
    text += (i == 0 ? "\"i:" : ",\"i:") + std::to_string(i) + "\":{\"expires\":1,\"digest\":\"d\"}";
  }
  return text + "}}";
}

TEST(LocalStoreFile, ReadsOnlyStoresWithinTheirLimits) {
  // Trailing spaces are valid after a JSON document, so only the size can decide. The empty store
  // takes 37 bytes and 2,097,115 spaces fill it to exactly 2,097,152.
  const std::string padded = store_text(0, 0) + std::string(2'097'152 - store_text(0, 0).size(), ' ');
  struct Case {
    const char* what;
    std::string text;
    const char* error;  // nullptr: loads
  };
  // The three messages separate three stages: "te groot" is the byte limit, "beschadigd" is text
  // that does not parse into the expected members and types, and "ongeldig" is a readable store
  // that breaks a rule on version, keys or counts. Two counts apply: at most 128 sessions, and at
  // most 512 sessions and used marks together, so 128 + 384 loads while 100 + 413 = 513 does not.
  // A repeated key counts as damage; the last one does not silently win.
  const std::vector<Case> cases = {
      {"exactly the size limit", padded, nullptr},
      {"one byte over the limit", padded + " ", "Lokale websessies te groot; origineel bewaard"},
      {"without used marks", R"({"version":1,"sessions":{}})", nullptr},
      {"unknown member", R"({"version":1,"sessions":{},"later":true})", nullptr},
      {"upper-case session key", "{\"version\":1,\"sessions\":{\"" + std::string(64, 'A') +
                                     "\":{\"payload\":\"p\",\"signature\":\"\",\"certificate\":\"\",\"intermediate\":\"\"}}}",
       nullptr},
      {"128 sessions and 384 used", store_text(128, 384), nullptr},
      {"version 2", store_text(0, 0, "2"), "Lokale websessies ongeldig; origineel bewaard"},
      {"129 sessions", store_text(129, 0), "Lokale websessies ongeldig; origineel bewaard"},
      {"100 sessions and 413 used", store_text(100, 413), "Lokale websessies ongeldig; origineel bewaard"},
      {"63-character key", "{\"version\":1,\"sessions\":{\"" + std::string(63, 'a') +
                               "\":{\"payload\":\"p\",\"signature\":\"\",\"certificate\":\"\",\"intermediate\":\"\"}}}",
       "Lokale websessies ongeldig; origineel bewaard"},
      {"not hexadecimal", "{\"version\":1,\"sessions\":{\"" + std::string(64, 'g') +
                              "\":{\"payload\":\"p\",\"signature\":\"\",\"certificate\":\"\",\"intermediate\":\"\"}}}",
       "Lokale websessies ongeldig; origineel bewaard"},
      {"not JSON", "{\"version\":1,", "Lokale websessies beschadigd; origineel bewaard"},
      {"trailing text", store_text(0, 0) + "x", "Lokale websessies beschadigd; origineel bewaard"},
      {"sessions missing", R"({"version":1,"used":{}})", "Lokale websessies beschadigd; origineel bewaard"},
      {"used without digest", R"({"version":1,"sessions":{},"used":{"a:b":{"expires":1}}})",
       "Lokale websessies beschadigd; origineel bewaard"},
      {"version as text", R"({"version":"1","sessions":{}})", "Lokale websessies beschadigd; origineel bewaard"},
      {"version as float", R"({"version":1.0,"sessions":{}})", "Lokale websessies beschadigd; origineel bewaard"},
      {"repeated key", R"({"version":1,"sessions":{},"used":{"a:b":{"expires":1,"digest":"d"},"a:b":{"expires":1,"digest":"d"}}})",
       "Lokale websessies beschadigd; origineel bewaard"},
  };
  veltra_testing::TempDir folder;
  const auto file = folder.path() / "local-web.json";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_bytes(file, c.text);
    const auto loaded = local::Store::load(file);
    if (c.error == nullptr) {
      EXPECT_OK(loaded);
    } else {
      EXPECT_FAILS_WITH(loaded, c.error);
    }
    // Holds for accepted and refused files alike: loading must leave the bytes untouched, or the
    // promise in the messages that the original is kept would be broken.
    EXPECT_EQ(veltra_testing::read_file(file), c.text);
  }

  // The comma expression writes the file first and then hands its path to `load`.
  const auto without_used = local::Store::load((write_bytes(file, R"({"version":1,"sessions":{}})"), file));
  ASSERT_OK(without_used);
  EXPECT_EQ(*without_used, local::Store{});
  // A file that does not exist is the normal first start and gives an empty store without an
  // error.
  EXPECT_OK(local::Store::load(folder.path() / "absent.json"));
  EXPECT_EQ(*local::Store::load(folder.path() / "absent.json"), local::Store{});
  // A folder in the file's place cannot be read; it is no new store either.
  std::filesystem::create_directories(folder.path() / "folder.json");
  EXPECT_FAILS_WITH(local::Store::load(folder.path() / "folder.json"), "Lokale websessies niet leesbaar; origineel bewaard");
  // Here the parent is a regular file, so the path fails with a different error than plain
  // absence. Treating it as a new store would hide a broken location.
  EXPECT_FAILS_WITH(local::Store::load(file / "below-a-file.json"), "Lokale websessies niet leesbaar; origineel bewaard");
}

TEST(LocalStoreFile, SavesCompactSortedAndPrivate) {
  veltra_testing::TempDir folder;
  // `save` takes the path of the config and puts `local-web.json` in the same folder. The config
  // file itself need not exist.
  const auto config_path = folder.path() / "browser-bridge.json";
  local::Store store;
  const LocalAccess t{"{\"id\":1}", "s", "c", "i"};
  // Keys go in out of order, here and for the used marks, so the expected text below proves that
  // the output is sorted and does not follow insertion.
  store.sessions[std::string(64, 'b')] = t;
  store.sessions[std::string(64, 'a')] = t;
  store.used["z:1"] = {7, "d1"};
  store.used["a:2"] = {9, "d2"};
  ASSERT_OK(store.save(config_path));
  const std::string ticket = R"({"payload":"{\"id\":1}","signature":"s","certificate":"c","intermediate":"i"})";
  EXPECT_EQ(veltra_testing::read_file(folder.path() / "local-web.json"),
            "{\"version\":1,\"sessions\":{\"" + std::string(64, 'a') + "\":" + ticket + ",\"" + std::string(64, 'b') +
                "\":" + ticket + "},\"used\":{\"a:2\":{\"expires\":9,\"digest\":\"d2\"},\"z:1\":{\"expires\":7,\"digest\":\"d1\"}}}");
  EXPECT_EQ(BridgeFixture::mode_of(folder.path() / "local-web.json"), 0600u);
  // The temporary must be gone after a successful save, which leaves the finished store as the
  // only file.
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "local-web.tmp"));
  EXPECT_EQ(*local::Store::load(folder.path() / "local-web.json"), store);

  // Too large to write: nothing is written.
  const std::string before = veltra_testing::read_file(folder.path() / "local-web.json");
  local::Store big;
  // The payload alone fills the byte limit, so the JSON around it pushes the text over. `save`
  // applies the same limit as `load`; otherwise it could write a file that the next start refuses.
  big.sessions[std::string(64, 'c')] = LocalAccess{std::string(2'097'152, 'x'), "", "", ""};
  EXPECT_FAILS_WITH(big.save(config_path), "Lokale websessies vol; bestaande toegang behouden");
  // A temporary that cannot be made: the file keeps its content.
  std::filesystem::create_directories(folder.path() / "local-web.tmp");
  EXPECT_FAILS_WITH(local::Store{}.save(config_path), "Lokale websessie niet bewaard");
  EXPECT_EQ(veltra_testing::read_file(folder.path() / "local-web.json"), before);
}

// An entry is dropped when its expiry is at or before now: at 1,000 the entries with 1,000 go and
// those with 1,001 stay, in both maps. A session whose payload cannot be read as claims has no
// known expiry and goes too.
TEST(LocalStoreFile, PruneDropsWhatExpiredByNow) {
  LocalClaims claims;
  claims.expires = 1'000;
  const auto with_expiry = [&](std::uint64_t expires) {
    claims.expires = expires;
    return LocalAccess{*record::write_text(claims), "", "", ""};
  };
  local::Store store;
  store.sessions["a"] = with_expiry(1'000);
  store.sessions["b"] = with_expiry(1'001);
  store.sessions["c"] = LocalAccess{"not claims", "", "", ""};
  store.used["x:1"] = {1'000, "d"};
  store.used["x:2"] = {1'001, "d"};
  store.prune(1'000);
  EXPECT_EQ(store.sessions.size(), 1u);
  EXPECT_EQ(store.sessions.count("b"), 1u);
  EXPECT_EQ(store.used.size(), 1u);
  EXPECT_EQ(store.used.count("x:2"), 1u);
}

// `cookie_hash` yields the hash of the value, the form in which the store files sessions, and
// nothing at all when the headers leave any doubt.
TEST(LocalCookie, FindsOnlyOneWellFormedCookieOfItsName) {
  const std::string token(64, 'a');
  const std::string upper(64, 'A');
  const std::string hash = identity::hash(token);
  struct Case {
    const char* what;
    std::vector<std::string> headers;
    std::optional<std::string> expected;
  };
  // The name must appear exactly once over all headers together, and a malformed second one still
  // spoils the first. Spaces and tabs around a pair are dropped, but a space between name and
  // equals sign makes another name. A control or non-ASCII byte voids the lookup even when it sits
  // in a different cookie. Hex case is kept, so the upper-case value hashes differently.
  const std::vector<Case> cases = {
      {"alone", {"veltra_local_v1=" + token}, hash},
      {"among others", {"a=1; veltra_local_v1=" + token + " ;b"}, hash},
      {"in a second header", {"a=1", "\tveltra_local_v1=" + token}, hash},
      {"upper-case hex is its own value", {"veltra_local_v1=" + upper}, identity::hash(upper)},
      {"63 characters", {"veltra_local_v1=" + token.substr(1)}, std::nullopt},
      {"65 characters", {"veltra_local_v1=" + token + "a"}, std::nullopt},
      {"not hexadecimal", {"veltra_local_v1=" + std::string(64, 'g')}, std::nullopt},
      {"twice in one header", {"veltra_local_v1=" + token + "; veltra_local_v1=" + token}, std::nullopt},
      {"twice in two headers", {"veltra_local_v1=" + token, "veltra_local_v1=" + token}, std::nullopt},
      {"twice, the second malformed", {"veltra_local_v1=" + token + "; veltra_local_v1=x"}, std::nullopt},
      {"space before the equals sign", {"veltra_local_v1 =" + token}, std::nullopt},
      {"other name only", {"veltra_local_tavendro_v1=" + token}, std::nullopt},
      {"control byte", {"veltra_local_v1=" + token + "; a=\x01"}, std::nullopt},
      {"non-ASCII byte", {"a=\xc3\xa9; veltra_local_v1=" + token}, std::nullopt},
      {"none", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<std::string_view> views(c.headers.begin(), c.headers.end());
    EXPECT_EQ(local::cookie_hash(views, "veltra_local_v1"), c.expected);
  }
  EXPECT_EQ(local::session_cookie("veltra_local_v1", token, 3'600),
            "veltra_local_v1=" + token + "; Path=/local; HttpOnly; SameSite=Strict; Max-Age=3600");
  // Clearing repeats the path and attributes used for setting: a browser replaces a cookie only if
  // name and path match, and `Max-Age=0` then removes it.
  EXPECT_EQ(local::cleared_cookie("veltra_local_tavendro_v1"),
            "veltra_local_tavendro_v1=; Path=/local; HttpOnly; SameSite=Strict; Max-Age=0");
}

TEST_F(LocalSessionsTest, TokenIsTheBridgeKeysMacOfThePayload) {
  start();
  const LocalAccess t = ticket(claims_for("Velko"));
  const auto token = local::session_token(live_config(), t);
  ASSERT_OK(token);
  // The token depends only on the bridge key and the payload, so the same ticket gives the same
  // cookie each time and nothing random has to be stored to recreate it.
  EXPECT_EQ(*token, reference_token(live_config().identity.key, t.payload));
  EXPECT_EQ(local::cookie_name(inner()), "veltra_local_v1");
  // The name must stay available after the config lock is poisoned.
  inner().config.poison();
  EXPECT_EQ(local::cookie_name(inner()), "veltra_local_v1");
}

// Browsers share cookies between the ports of one host, so two bridges on one machine using the
// same name and path would overwrite each other's session.
TEST_F(LocalSessionsTest, TavendroBridgeNamesItsOwnCookie) {
  server::Config tavendro;
  tavendro.identity = *identity::Identity::create("tavendro");
  write(tavendro);
  auto opened = open("tavendro");
  ASSERT_OK(opened);
  EXPECT_EQ(local::cookie_name(*opened->inner()), "veltra_local_tavendro_v1");
}

TEST_F(LocalSessionsTest, AdmittedTicketResolvesToItsSessionUntilItEnds) {
  start();
  const LocalClaims velko = claims_for("Velko");
  const LocalAccess t = ticket(velko);
  const auto token = admit(t);
  ASSERT_OK(token);
  EXPECT_EQ(*token, reference_token(live_config().identity.key, t.payload));
  const std::string hash = identity::hash(*token);
  const std::string file = stored();
  // The quotes matter: they show the hash stands in the file as a complete key.
  EXPECT_NE(file.find("\"" + hash + "\""), std::string::npos);
  EXPECT_EQ(file.find(*token), std::string::npos);  // the token itself is never stored
  EXPECT_EQ(mode_of(store_path), 0600u);

  // The same ticket again: the same cookie and no write (a save would fail now).
  block_saves();
  const auto again = admit(t);
  ASSERT_OK(again);
  EXPECT_EQ(*again, *token);
  EXPECT_EQ(stored(), file);
  std::filesystem::remove(path.parent_path() / "local-web.tmp");

  const auto found = session(*token);
  ASSERT_OK(found);
  EXPECT_EQ(found->hash, hash);
  EXPECT_EQ(found->claims.member, std::optional<std::string>("Velko"));
  EXPECT_EQ(found->claims.id, velko.id);
  EXPECT_EQ(found->ticket, t);
  // `active` needs the hash to be stored and the claims to match. Changing only the ticket id,
  // only the issuer, or only the hash must each make it false.
  EXPECT_TRUE(local::active(inner(), hash, found->claims));
  grants::Claims other = found->claims;
  other.id = veltra_support::uuid_v4();
  EXPECT_FALSE(local::active(inner(), hash, other));
  other = found->claims;
  other.issuer = veltra_support::uuid_v4();
  EXPECT_FALSE(local::active(inner(), hash, other));
  EXPECT_FALSE(local::active(inner(), identity::hash(std::string(64, '0')), found->claims));

  // An upper-case token is still a well-formed cookie but hashes to an unknown key, hence
  // `kMissing`. The shortened and the doubled cookie do not yield a hash at all, hence
  // `kSignInFirst`.
  std::string upper = *token;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FAILS_WITH(session(upper), kMissing);
  EXPECT_FAILS_WITH(session(token->substr(1)), local::kSignInFirst);
  EXPECT_FAILS_WITH(local::session_with_ticket(inner(), {"veltra_local_v1=" + *token, "veltra_local_v1=" + *token}),
                    local::kSignInFirst);

  // Revoked, then switched off, then the ticket's own expiry.
  server::Config revoked = live_config();
  // A revocation names both ticket id and issuer. It is changed in memory only and the stored
  // session is left alone, so the refusal shows that each lookup checks the current config.
  revoked.revoked.push_back(server::Revocation{velko.id, velko.issuer});
  **server::lock(inner().config) = revoked;
  EXPECT_FAILS_WITH(session(*token), "Lokale webtoegang ingetrokken");
  server::Config off = live_config();
  off.revoked.clear();
  off.enabled = false;
  **server::lock(inner().config) = off;
  EXPECT_FAILS_WITH(session(*token), "Lokale webbrug is uitgeschakeld");
  off.enabled = true;
  **server::lock(inner().config) = off;
  inner().suspended = true;
  EXPECT_FAILS_WITH(session(*token), "Lokale webbrug is uitgeschakeld");
  inner().suspended = false;
  // With everything restored the session works again, so the failure that follows can come only
  // from the clock.
  ASSERT_OK(session(*token));
  clock->set_system(std::chrono::system_clock::time_point(std::chrono::seconds(now_s + kHour)));
  EXPECT_FAILS_WITH(session(*token), "Lokaal toegangsticket verlopen of voor een andere band/mix");
}

TEST_F(LocalSessionsTest, LogoutSpendsTheTicketUntilItExpires) {
  start();
  const LocalClaims velko = claims_for("Velko");
  const LocalAccess t = ticket(velko);
  const auto token = admit(t);
  ASSERT_OK(token);
  const std::string hash = identity::hash(*token);
  // Taken before the logout, because afterwards the session no longer resolves and its claims
  // could not be obtained.
  const grants::Claims claims = session(*token)->claims;

  ASSERT_OK(local::record_logout(inner(), hash));
  EXPECT_FALSE(local::active(inner(), hash, claims));
  EXPECT_FAILS_WITH(session(*token), kMissing);
  // Logout moves the ticket from one map to the other: the session entry goes, and a mark under
  // "issuer:id" stays with the ticket's own expiry and the hash of its payload. Without the mark
  // the still valid ticket could be admitted again and would bring back the very same cookie.
  EXPECT_EQ(stored(), "{\"version\":1,\"sessions\":{},\"used\":{\"" + velko.issuer + ":" + velko.id +
                          "\":{\"expires\":" + std::to_string(velko.expires) + ",\"digest\":\"" +
                          identity::hash(t.payload) + "\"}}}");
  EXPECT_FAILS_WITH(admit(t), "Dit lokale ticket is uitgelogd; meld opnieuw online aan");

  // A logout without a session still saves the pruned store; a second ticket of the same browser
  // is admitted while the first stays spent.
  ASSERT_OK(local::record_logout(inner(), std::nullopt));
  ASSERT_OK(local::record_logout(inner(), identity::hash(std::string(64, '1'))));
  ASSERT_OK(admit(ticket(claims_for("Velko", velko.browser))));
  EXPECT_FAILS_WITH(admit(t), "Dit lokale ticket is uitgelogd; meld opnieuw online aan");

  // At the ticket's expiry the next change drops the mark.
  clock->set_system(std::chrono::system_clock::time_point(std::chrono::seconds(now_s + kHour)));
  ASSERT_OK(local::record_logout(inner(), std::nullopt));
  EXPECT_EQ(stored(), "{\"version\":1,\"sessions\":{},\"used\":{}}");
}

TEST_F(LocalSessionsTest, NewTicketOfTheSameBrowserAndMemberReplacesItsSession) {
  start();
  const LocalClaims first = claims_for("Velko");
  const auto first_token = admit(ticket(first));
  ASSERT_OK(first_token);
  // Same browser, another member: a session beside it.
  LocalClaims zeft = claims_for("Zeft", first.browser);
  const identity::Identity zeft_issuer = issuer("admin");
  // The issuer id must be set before the claims are written as text, since the signature covers
  // that text. The same string is then signed and carried in the ticket; any later change would
  // break verification.
  zeft.issuer = zeft_issuer.id;
  const std::string zeft_payload = *record::write_text(zeft);
  const LocalAccess zeft_ticket{zeft_payload, *zeft_issuer.sign(veltra_browser_bridge::local_access::signed_text(zeft_payload)),
                                zeft_issuer.bundle->certificate, zeft_issuer.bundle->intermediate};
  const auto zeft_token = admit(zeft_ticket);
  ASSERT_OK(zeft_token);
  EXPECT_OK(session(*first_token));
  // Same browser and member: the earlier session goes.
  const auto second_token = admit(ticket(claims_for("Velko", first.browser)));
  ASSERT_OK(second_token);
  EXPECT_FAILS_WITH(session(*first_token), kMissing);
  EXPECT_OK(session(*second_token));
  EXPECT_OK(session(*zeft_token));
  // Three admissions leave two sessions: Zeft's and the second one of Velko.
  EXPECT_EQ(std::get<local::Store>(**server::lock(inner().local_store)).sessions.size(), 2u);
}

TEST_F(LocalSessionsTest, AdmissionKeepsTheLimitsAndAFailedSaveChangesNothing) {
  // Stored sessions of other browsers (their claims readable and alive) and used marks.
  const auto fill = [&](std::size_t sessions, std::size_t used) {
    local::Store store;
    for (std::size_t i = 0; i < sessions; ++i) {
      store.sessions[identity::hash(std::to_string(i))] = unsigned_ticket(claims_for("Velko"));
    }
    for (std::size_t i = 0; i < used; ++i) store.used["i:" + std::to_string(i)] = {now + kHour, "d"};
    // `fill` runs before `start` writes the config, so the folder may not exist yet.
    make_folder();
    ASSERT_OK(store.save(path));
  };
  struct Case {
    const char* what;
    std::size_t sessions, used;
    bool same_browser;  // the new ticket replaces one of the stored sessions
    bool admitted;
  };
  // The limits apply to the store as it would be after admission: 127 + 1 = 128 fits, 128 + 1 does
  // not, and 128 - 1 + 1 fits again when the browser's old session is replaced. With used marks
  // the total counts: 100 + 411 + 1 = 512 is admitted, 100 + 412 + 1 = 513 is refused.
  const std::vector<Case> cases = {
      {"127 sessions", 127, 0, false, true},
      {"128 sessions", 128, 0, false, false},
      {"128 sessions, one replaced", 128, 0, true, true},
      {"100 sessions and 411 used", 100, 411, false, true},
      {"100 sessions and 412 used", 100, 412, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The old service must be gone before the file is replaced; the next `start` then loads the
    // new content.
    service.reset();
    fill(c.sessions, c.used);
    start();
    LocalClaims claims = claims_for("Velko");
    if (c.same_browser) {
      const auto& first = std::get<local::Store>(**server::lock(inner().local_store)).sessions.begin()->second;
      claims.browser = first.claims()->browser;
    }
    const std::string before = stored();
    const auto token = admit(ticket(claims));
    if (c.admitted) {
      ASSERT_OK(token);
      EXPECT_OK(session(*token));
    } else {
      EXPECT_FAILS_WITH(token, local::kFull);
      EXPECT_EQ(stored(), before);
    }
  }

  service.reset();
  fill(1, 0);
  start();
  const std::string before = stored();
  // Must come after `fill` and `start`, because `fill` itself needs a working save.
  block_saves();
  const LocalAccess t = ticket(claims_for("Velko"));
  EXPECT_FAILS_WITH(admit(t), "Lokale websessie niet bewaard");
  // The token is computed directly, since the failed admission returned none. It must not resolve:
  // a session kept in memory without being saved would vanish at the next start.
  EXPECT_FAILS_WITH(session(*local::session_token(live_config(), t)), kMissing);
  EXPECT_EQ(std::get<local::Store>(**server::lock(inner().local_store)).sessions.size(), 1u);
  EXPECT_EQ(stored(), before);
}

TEST_F(LocalSessionsTest, StoreThatFailsToLoadStaysAsItIsAndStopsTheSessions) {
  const std::vector<std::pair<std::string, const char*>> files = {
      {store_text(0, 0, "2"), "Lokale websessies ongeldig; origineel bewaard"},
      {store_text(129, 0), "Lokale websessies ongeldig; origineel bewaard"},
      {store_text(0, 0) + std::string(2'097'153 - store_text(0, 0).size(), ' '),
       "Lokale websessies te groot; origineel bewaard"},
  };
  for (const auto& [text, error] : files) {
    SCOPED_TRACE(error);
    service.reset();
    write_bytes(store_path, text);
    // Opening still succeeds with a bad store. Only the local sessions stop, and the status answer
    // carries the load error as `local_error`.
    start();
    const auto answer = service->api("bridge/status", json::object());
    ASSERT_OK(answer);
    EXPECT_EQ((*answer)["local_error"], error);
    const LocalAccess t = ticket(claims_for("Velko"));
    EXPECT_FAILS_WITH(admit(t), error);
    // A logout saves even when there is no session to end, so without this refusal it would
    // overwrite the preserved file with an empty store.
    EXPECT_FAILS_WITH(local::record_logout(inner(), std::nullopt), error);
    const std::string token = *local::session_token(live_config(), t);
    EXPECT_FAILS_WITH(session(token), error);
    EXPECT_FALSE(local::active(inner(), identity::hash(token), grants::Claims{}));
    // The service is closed before the file is compared, so a write during shutdown would be
    // noticed as well.
    service.reset();
    EXPECT_EQ(stored(), text);
  }
}

TEST_F(LocalSessionsTest, StoreIsLoadedOnlyByAnAppThatServesTheBandWebApp) {
  // A stored session loads with the service; without the band web app the file is not read.
  local::Store store;
  const LocalClaims velko = claims_for("Velko");
  const LocalAccess t = ticket(velko);
  // Uses `config` because no service is running yet. `start` writes that same config, so the key
  // and therefore the hash match after opening.
  store.sessions[identity::hash(*local::session_token(config, t))] = t;
  make_folder();
  ASSERT_OK(store.save(path));
  start();
  EXPECT_EQ(std::get<local::Store>(**server::lock(inner().local_store)), store);
  ASSERT_OK(session(*local::session_token(config, t)));

  service.reset();
  handler->set_asset(std::nullopt);
  // Opens directly and not through `start`, which would set the asset again.
  auto opened = open();
  ASSERT_OK(opened);
  // The file from above is still there, yet the result is a plain empty store and not a load
  // error.
  EXPECT_EQ(std::get<local::Store>(**server::lock(opened->inner()->local_store)), local::Store{});
  EXPECT_FALSE(local::active(*opened->inner(), identity::hash(*local::session_token(config, t)),
                             grants::Claims{.id = velko.id, .issuer = velko.issuer}));
}

}  // namespace
}  // namespace bridge_test
