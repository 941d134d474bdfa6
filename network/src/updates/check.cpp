// The update feed: fetching it through the internet route, its strict validation, the choice of
// one release and the process-wide cache of outcomes.
#include <atomic>
#include <charconv>
#include <map>
#include <mutex>
#include <variant>

#include <veltra_network/gateway.hpp>
#include <veltra_network/https.hpp>
#include <veltra_network/updates.hpp>
#include <veltra_support/record.hpp>

#include "updates_internal.hpp"

#ifndef VELTRA_SERVICE_ORIGIN
// Used only when the build does not define an origin itself. It has no slash at the end, because
// the paths appended to it begin with one.
#define VELTRA_SERVICE_ORIGIN "https://www.ruvodezoru.com"
#endif

namespace veltra_network::updates {
namespace {

using json = nlohmann::json;
using veltra_support::fail;
using veltra_support::Result;

// Six hours for an answer but ten minutes for a failure, so a passing outage is soon tried again
// without asking the server on each call.
constexpr std::chrono::seconds kAnswerLifetime{21'600};
constexpr std::chrono::seconds kErrorLifetime{600};
constexpr std::size_t kMaxReleases = 20;
constexpr std::chrono::milliseconds kCheckTimeout{5'000};
// The wait bound alone would let a server that drips its bytes hold a check for days; the whole
// feed request ends after three such waits.
constexpr std::chrono::milliseconds kFeedRequestTimeout{15'000};

// The mutex covers URL and test certificate together, so a reader does not get one from the old
// origin and one from the new.
struct OriginSlot {
  std::mutex mutex;
  Origin value{VELTRA_SERVICE_ORIGIN, ""};
};

OriginSlot& origin_slot() {
  static OriginSlot slot;
  return slot;
}

// An outcome is either the answer made by select or the sentence of a failure; check tells the two
// apart by the type held. The time is from the steady clock, so changing the wall clock does not
// alter an entry's age.
struct Entry {
  veltra_support::Clock::SteadyPoint stored;
  std::variant<json, std::string> outcome;
};

struct Cache {
  std::mutex mutex;
  std::map<std::string, Entry, std::less<>> entries;
};

// Created on first use and never emptied; `created` lets `cached_latest` see a cache that does
// not exist yet without making it.
std::atomic<bool> cache_created{false};
Cache& cache() {
  static Cache instance;
  cache_created.store(true);
  return instance;
}

// The installed version is part of the key, as in "korvala:mac:1.2.3", because an answer's status
// depends on it. After an update the old answer is therefore not found.
std::string key_of(std::string_view app, std::string_view platform, std::string_view current) {
  return std::string(app) + ":" + std::string(platform) + ":" + std::string(current);
}

bool text_member(const json& object, const char* key) {
  const json* value = member(object, key);
  return value != nullptr && value->is_string();
}

// Accepts two or more non-empty segments joined by dots, at most 160 bytes in total. "a.b_1"
// passes; "a" has one segment, and "a..b" and "a.b." each contain an empty one.
bool package_name(const json* value) {
  if (value == nullptr || !value->is_string()) return false;
  const std::string& name = value->get_ref<const std::string&>();
  if (name.size() > 160) return false;
  std::size_t segments = 0;
  std::size_t start = 0;
  for (;;) {
    const auto dot = name.find('.', start);
    const std::string_view segment =
        std::string_view(name).substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (segment.empty()) return false;
    for (char c : segment) {
      if (!ascii_alnum(c) && c != '_') return false;
    }
    ++segments;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return segments >= 2;
}

// The list must hold 1 to 16 strings of 1 to 64 bytes; the names themselves are not compared with
// known ones.
bool abis(const json* value) {
  if (value == nullptr || !value->is_array() || value->empty() || value->size() > 16) return false;
  for (const auto& abi : *value) {
    if (!abi.is_string() || abi.get_ref<const std::string&>().empty() || abi.get_ref<const std::string&>().size() > 64) {
      return false;
    }
  }
  return true;
}

json fallback() { return origin().url + "/apps/downloads/"; }

// Fetches and parses the feed; every failure is its Dutch sentence.
Result<json> fetch_feed(bool force, const veltra_support::Clock& clock) {
  https::ClientBuilder builder;
  builder.https_only().timeout(kCheckTimeout).total_timeout(kFeedRequestTimeout).clock(clock);
  // One copy serves both the certificate and the address, so they belong together even if the
  // origin is replaced meanwhile.
  const Origin where = origin();
  if (!where.test_ca_pem.empty()) builder.trust_test_ca(where.test_ca_pem);
  // Only a forced check lifts direct_only.
  builder = gateway::configure_kind(std::move(builder), {.ruvo = false, .direct_only = !force});
  auto client = builder.build();
  if (!client) return fail("Updatecontrole kon niet starten");

  const https::Request request{"GET", where.url + "/downloads/updates.json", {{"Accept", "application/json"}}, {}};
  auto received = https::send_capped(*client, request, {kMaxFeedBytes, "Updateoverzicht te groot", [](long status) {
                                                          return status >= 200 && status <= 299;
                                                        }});
  if (!received) return fail(received.error());
  // The order of these tests decides the sentence shown: a 503 with a body that was not fully
  // received is reported as an unavailable server, not as an incomplete feed.
  if (received->outcome == https::Outcome::kNoAnswer) {
    return fail("Geen verbinding met de updateserver. Probeer het later opnieuw.");
  }
  if (received->status < 200 || received->status > 299) {
    return fail("Updateserver tijdelijk niet beschikbaar. Probeer het later opnieuw.");
  }
  if (received->outcome != https::Outcome::kComplete) return fail("Updateoverzicht niet volledig ontvangen");

  auto node = veltra_support::record::parse(received->body);
  json feed;
  if (!node || !veltra_support::record::read_into(*node, feed)) return fail("Updateoverzicht niet herkend");
  return feed;
}

}  // namespace

// The pointer leads into `object` and is valid only as long as that value lives unchanged. A
// missing key and a value that is not an object both give null, and the checks below accept null,
// so calls can be nested without a test in between.
const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// A number may be stored as signed or unsigned, so both forms are tried. Negative numbers,
// fractions and floating-point values such as 5.0 give nullopt.
std::optional<std::uint64_t> whole_number(const json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  return std::nullopt;
}

// Compares ranges instead of calling isalnum, which depends on the locale and may not be given a
// negative char.
bool ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// 64 hexadecimal digits are the 32 bytes of a SHA-256 digest. Both letter cases pass, and select
// copies the text as it was written.
bool sha256_text(const json* value) {
  if (value == nullptr || !value->is_string()) return false;
  const std::string& digest = value->get_ref<const std::string&>();
  if (digest.size() != 64) return false;
  for (char c : digest) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

std::optional<std::uint64_t> release_size(const json* value) {
  const auto size = whole_number(value);
  if (!size || *size < 1 || *size > kMaxDownloadBytes) return std::nullopt;
  return size;
}

bool known_app(std::string_view app) {
  return app == "korvala" || app == "tavendro" || app == "quenmar" || app == "stavlo";
}

// Without the dot, which select puts in front when it compares the end of the address.
std::optional<std::string_view> extension_for(std::string_view platform) {
  if (platform == "mac") return "zip";
  if (platform == "windows") return "exe";
  if (platform == "android") return "apk";
  return std::nullopt;
}

Origin origin() {
  auto& slot = origin_slot();
  std::lock_guard lock(slot.mutex);
  return slot.value;
}

// The inner block releases the origin's mutex before the cache's mutex is taken. The two are not
// held together anywhere here, so they cannot deadlock.
void set_origin_for_tests(Origin value) {
  {
    auto& slot = origin_slot();
    std::lock_guard lock(slot.mutex);
    slot.value = std::move(value);
  }
  // Outcomes fetched from the old origin say nothing about the new one.
  if (cache_created.load()) {
    Cache& shared = cache();
    std::lock_guard lock(shared.mutex);
    shared.entries.clear();
  }
}

// Requires exactly three decimal numbers. The resulting arrays compare from left to right as
// numbers, so 1.10.0 is newer than 1.9.9, which a text comparison would get wrong.
std::optional<std::array<std::uint64_t, 3>> version(std::string_view text) {
  std::array<std::uint64_t, 3> parts{};
  std::size_t index = 0;
  std::size_t start = 0;
  for (;;) {
    const auto dot = text.find('.', start);
    const std::string_view piece = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // A fourth piece stops here before parts[3] would be written. Empty pieces, as in "1..2" or
    // "1.2.", stop here too.
    if (index == 3 || piece.empty()) return std::nullopt;
    for (char c : piece) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), parts[index]);
    // A number above the 64-bit range makes from_chars report an error, so such a version is
    // refused and does not wrap around.
    if (error != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
    ++index;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (index != 3) return std::nullopt;
  return parts;
}

// Accepts one file name directly under the origin's downloads path. The slash after the host
// belongs to the prefix, so a longer host name that merely starts the same does not match.
bool safe_download(std::string_view address) {
  const std::string prefix = origin().url + "/downloads/";
  if (!address.starts_with(prefix)) return false;
  const std::string_view name = address.substr(prefix.size());
  if (name.size() < 4 || name.front() == '.' || name.find("..") != std::string_view::npos) return false;
  // Slash, percent sign and question mark are not in this set, so the name can hold no subfolder,
  // escape or query.
  for (char c : name) {
    if (!ascii_alnum(c) && c != '.' && c != '-' && c != '_') return false;
  }
  return name.ends_with(".apk") || name.ends_with(".exe") || name.ends_with(".zip");
}

// Looks for the one entry for this app and platform and checks each field before copying it. The
// answer has "release" only when an entry was found; without one it is still a success, with
// status "unsupported".
Result<json> select(const json& feed, std::string_view app, std::string_view platform, std::string_view current) {
  const auto installed = version(current);
  if (!known_app(app) || !installed) return fail("De appversie kan niet worden bepaald");
  const json* schema = member(feed, "schema");
  // The type test comes first because the JSON library finds 1.0 equal to 1; a floating-point
  // schema is refused.
  if (schema == nullptr || !(schema->is_number_integer() || schema->is_number_unsigned()) || *schema != 1) {
    return fail("Het updateoverzicht wordt nog niet ondersteund");
  }
  const json* releases = member(feed, "releases");
  if (releases == nullptr || !releases->is_array() || releases->size() > kMaxReleases) {
    return fail("Het updateoverzicht is ongeldig");
  }
  const json* chosen = nullptr;
  for (const auto& entry : *releases) {
    // Entries without a usable app or platform are skipped, so one of them does not spoil the feed
    // for others. The test must also come before entry["app"], since reading a missing key from a
    // const object is undefined in this library.
    if (!entry.is_object() || !text_member(entry, "app") || !text_member(entry, "platform")) continue;
    if (entry["app"] != app || entry["platform"] != platform) continue;
    // Two matching entries are an error, as nothing here says which of them should win.
    if (chosen != nullptr) return fail("Het updateoverzicht bevat dubbele versies");
    chosen = &entry;
  }
  json answer = {{"current", std::string(current)}, {"fallback", fallback()}};
  if (chosen == nullptr) {
    answer["status"] = "unsupported";
    answer["message"] = "Download voor dit apparaat bekijken";
    return answer;
  }
  const json& entry = *chosen;
  const json* release_version = member(entry, "version");
  const auto offered = release_version != nullptr && release_version->is_string()
                           ? version(release_version->get_ref<const std::string&>())
                           : std::nullopt;
  if (!offered) return fail("De updateversie is ongeldig");
  const json* url = member(entry, "url");
  if (url == nullptr || !url->is_string() || !safe_download(url->get_ref<const std::string&>())) {
    return fail("De downloadlink is ongeldig");
  }
  const auto size = release_size(member(entry, "size"));
  if (!size) return fail("De downloadgrootte is ongeldig");
  if (!sha256_text(member(entry, "sha256"))) return fail("De bestandscontrole ontbreekt");
  // Reached with an unknown platform only if the feed itself lists that platform; otherwise the
  // answer was already "unsupported".
  const auto extension = extension_for(platform);
  if (!extension) return fail("Geen download voor dit apparaat");
  if (!url->get_ref<const std::string&>().ends_with("." + std::string(*extension))) {
    return fail("De download past niet bij dit apparaat");
  }
  // Built field by field, so other keys in the feed entry do not reach the caller.
  json summary = {{"app", std::string(app)}, {"platform", std::string(platform)}, {"version", *release_version},
                  {"url", *url}, {"size", *size}, {"sha256", entry["sha256"]}};
  if (platform == "android") {
    if (!package_name(member(entry, "packageName"))) return fail("Android-pakketnaam ontbreekt");
    const auto code = whole_number(member(entry, "versionCode"));
    if (!code || *code < 1) return fail("Android-versiecode ontbreekt");
    const auto sdk = whole_number(member(entry, "minSdk"));
    if (!sdk || *sdk < 24 || *sdk > 100) return fail("Android-minimumversie ontbreekt");
    if (!abis(member(entry, "abis"))) return fail("Android-architectuur ontbreekt");
    summary["packageName"] = entry["packageName"];
    summary["versionCode"] = *code;
    summary["minSdk"] = *sdk;
    summary["abis"] = entry["abis"];
  }
  // An equal or older release gives "current": with 1.9.5 installed, 1.10.0 is "available" and
  // 1.9.0 is not. The release is included in both cases, and cached_latest reads it from there.
  answer["status"] = *offered > *installed ? "available" : "current";
  answer["release"] = std::move(summary);
  return answer;
}

// Returns a fresh enough cached outcome, or fetches, selects and stores a new one. `force` skips
// the lookup but still stores, so later unforced calls get the forced result.
Result<json> check(std::string_view app, std::string_view platform, std::string_view current, bool force,
                   const veltra_support::Clock& clock) {
  const std::string key = key_of(app, platform, current);
  Cache& shared = cache();
  if (!force) {
    std::lock_guard lock(shared.mutex);
    const auto found = shared.entries.find(key);
    if (found != shared.entries.end()) {
      const auto age = std::chrono::duration_cast<std::chrono::seconds>(clock.steady_now() - found->second.stored);
      const bool is_answer = std::holds_alternative<json>(found->second.outcome);
      // An error stored 599 seconds ago is returned again; at 600 seconds the feed is fetched
      // anew.
      if (age < (is_answer ? kAnswerLifetime : kErrorLifetime)) {
        if (is_answer) return std::get<json>(found->second.outcome);
        return fail(std::get<std::string>(found->second.outcome));
      }
    }
  }
  // The lambda catches the early return of VELTRA_ASSIGN, so a failed fetch also reaches the cache
  // below. No lock is held during the request: other lookups go on, two calls for one key may both
  // fetch, and the last to finish is kept.
  Result<json> outcome = [&]() -> Result<json> {
    VELTRA_ASSIGN(json feed, fetch_feed(force, clock));
    return select(feed, app, platform, current);
  }();
  std::lock_guard lock(shared.mutex);
  // Stamped after the fetch, so a slow request does not use up part of the lifetime.
  Entry entry{clock.steady_now(), outcome ? std::variant<json, std::string>(*outcome)
                                          : std::variant<json, std::string>(outcome.error())};
  shared.entries.insert_or_assign(key, std::move(entry));
  return outcome;
}

// Gives the version of the last stored release without network access and without waiting for the
// cache's mutex; if another thread holds it, the result is nullopt. Age is not looked at, so an
// expired answer counts too, and the version may equal `current`.
std::optional<std::string> cached_latest(std::string_view app, std::string_view platform, std::string_view current) {
  if (!cache_created.load()) return std::nullopt;
  Cache& shared = cache();
  std::unique_lock lock(shared.mutex, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  const auto found = shared.entries.find(key_of(app, platform, current));
  if (found == shared.entries.end() || !std::holds_alternative<json>(found->second.outcome)) return std::nullopt;
  const json& answer = std::get<json>(found->second.outcome);
  // An "unsupported" answer has no release and ends in nullopt through the null checks.
  const json* release = member(answer, "release");
  const json* offered = release == nullptr ? nullptr : member(*release, "version");
  if (offered == nullptr || !offered->is_string()) return std::nullopt;
  return offered->get<std::string>();
}

}  // namespace veltra_network::updates
