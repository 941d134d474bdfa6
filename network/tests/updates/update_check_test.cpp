/*
 * Tests the update check in two layers: fetching the feed from a local service with caching, size
 * and time limits, and choosing a release from a feed already in memory. A check uses its cached
 * answer unless it is forced, the answer has expired or the service has moved to another origin;
 * failures are cached too, for a shorter time. The service counts its feed requests, which is how
 * the tests tell a cached answer from a fresh one. The origin is shared by the whole process, so
 * each test sets it before use, directly or through its service.
 */
#include <gtest/gtest.h>

#include <atomic>

#include <veltra_network/testing/update_service.hpp>
#include <veltra_network/updates.hpp>
#include <veltra_support/testing/matchers.hpp>

#include "companion_test_support.hpp"

namespace veltra_network::updates {
namespace {

using nlohmann::json;
using testing::Reply;
using testing::UpdateService;

// Has the form of a SHA-256 digest, which is enough here because the download itself is not
// fetched.
const std::string kSha = std::string(64, 'a');

// Members are destroyed in reverse order, so the service stops and the home folder goes before the
// environment guard does.
struct Online {
  testing::EnvGuard env;
  veltra_testing::TempDir home;
  UpdateService service;
  Online() { env.set("HOME", home.path().string()); }
};

// Gives a valid entry with the requested changes: a null removes the field, another value replaces
// or adds it. Changing one field at a time keeps the other rules out of play.
json release(const std::string& origin, json changes = json::object()) {
  json entry = {{"app", "korvala"},      {"platform", "mac"},   {"version", "0.9.1"},
                {"url", origin + "/downloads/VELTRA_korvala_0.9.1.zip"}, {"size", 1000}, {"sha256", kSha}};
  for (auto& [key, value] : changes.items()) {
    if (value.is_null()) {
      entry.erase(key);
    } else {
      entry[key] = value;
    }
  }
  return entry;
}

json feed(json releases) { return {{"schema", 1}, {"releases", std::move(releases)}}; }

TEST(UpdateCheck, AvailableAnswerIsCachedUntilForced) {
  Online online;
  const std::string bytes = "nieuwe versie";
  online.service.set_feed(online.service.korvala_feed("0.9.1", bytes));
  // This call reads the cache and does not fetch: a release is on offer, yet nothing is known
  // before the first check.
  EXPECT_FALSE(cached_latest("korvala", "mac", "0.8.50").has_value());

  const auto answer = check("korvala", "mac", "0.8.50", false);
  ASSERT_OK(answer);
  const std::string origin = online.service.origin();
  // The whole answer is compared, so a field added to it or lost from it fails here. Size and
  // digest must be those of the offered bytes.
  EXPECT_EQ(*answer, (json{{"current", "0.8.50"},
                           {"fallback", origin + "/apps/downloads/"},
                           {"release", {{"app", "korvala"}, {"platform", "mac"}, {"version", "0.9.1"},
                                        {"url", origin + "/downloads/VELTRA_korvala_0.9.1.zip"},
                                        {"size", bytes.size()},
                                        {"sha256", veltra_support::hex_lower(veltra_support::sha256(bytes))}}},
                           {"status", "available"}}));
  ASSERT_EQ(online.service.feed_requests(), 1u);
  const auto seen = online.service.requests()[0];
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.headers.at("accept"), "application/json");
  // The request must not carry credentials or cookies.
  EXPECT_EQ(seen.headers.count("authorization"), 0u);
  EXPECT_EQ(seen.headers.count("cookie"), 0u);

  EXPECT_EQ(*check("korvala", "mac", "0.8.50", false), *answer);
  // The count stays at 1 for the repeated check and rises to 2 when forced, although the answer is
  // the same.
  EXPECT_EQ(online.service.feed_requests(), 1u);
  EXPECT_OK(check("korvala", "mac", "0.8.50", true));
  EXPECT_EQ(online.service.feed_requests(), 2u);
  EXPECT_EQ(cached_latest("korvala", "mac", "0.8.50"), "0.9.1");
  // The cache is tied to the installed version: an answer found for 0.8.50 says nothing to 0.8.49.
  EXPECT_FALSE(cached_latest("korvala", "mac", "0.8.49").has_value());

  // A service on another origin is asked again: the cached answer came from the old one.
  Online moved;
  moved.service.set_feed(moved.service.korvala_feed("0.9.2", bytes));
  const auto fresh = check("korvala", "mac", "0.8.50", false);
  ASSERT_OK(fresh);
  EXPECT_EQ((*fresh)["fallback"], moved.service.origin() + "/apps/downloads/");
  EXPECT_EQ(moved.service.feed_requests(), 1u);
}

TEST(UpdateCheck, CacheLifetimes) {
  Online online;
  // Time moves by hand, so lifetimes of minutes and hours are tested to the second without
  // waiting.
  veltra_support::ManualClock clock;
  online.service.set_feed(Reply{.status = 503});
  EXPECT_FAILS_WITH(check("korvala", "mac", "1.0.1", false, clock),
                    "Updateserver tijdelijk niet beschikbaar. Probeer het later opnieuw.");
  online.service.set_feed(online.service.korvala_feed("1.0.2", "x"));
  // A failure is kept for 600 seconds. At 599 the old error still comes back although the feed is
  // good by now; one second later the second request goes out.
  clock.advance(std::chrono::seconds(599));
  EXPECT_FAILS_WITH(check("korvala", "mac", "1.0.1", false, clock),
                    "Updateserver tijdelijk niet beschikbaar. Probeer het later opnieuw.");
  EXPECT_EQ(online.service.feed_requests(), 1u);
  clock.advance(std::chrono::seconds(1));
  EXPECT_OK(check("korvala", "mac", "1.0.1", false, clock));
  EXPECT_EQ(online.service.feed_requests(), 2u);

  // A good answer is kept for 21,600 seconds, which is six hours, counted from the request that
  // fetched it. At 21,599 the count is still 2, and one second later it becomes 3.
  clock.advance(std::chrono::seconds(21'599));
  EXPECT_OK(check("korvala", "mac", "1.0.1", false, clock));
  EXPECT_EQ(online.service.feed_requests(), 2u);
  clock.advance(std::chrono::seconds(1));
  EXPECT_OK(check("korvala", "mac", "1.0.1", false, clock));
  EXPECT_EQ(online.service.feed_requests(), 3u);

  // A forced check that fails replaces the good answer for the next unforced checks.
  online.service.set_feed(Reply{.status = 500});
  EXPECT_FALSE(check("korvala", "mac", "1.0.1", true, clock).ok());
  EXPECT_FAILS_WITH(check("korvala", "mac", "1.0.1", false, clock),
                    "Updateserver tijdelijk niet beschikbaar. Probeer het later opnieuw.");
  // The forced failure was the fourth request. The unforced check after it got the cached failure,
  // so the count does not rise.
  EXPECT_EQ(online.service.feed_requests(), 4u);
  // Once the failure has taken the place of the good answer, no latest version is known either.
  EXPECT_FALSE(cached_latest("korvala", "mac", "1.0.1").has_value());
}

TEST(UpdateCheck, TransportFailures) {
  Online online;
  const std::string valid = feed(json::array({release(online.service.origin())})).dump();
  std::string exact = valid;
  // Padding with spaces keeps the text valid JSON, so the two sizes differ in nothing but the
  // limit: 65,536 bytes pass and 65,537 do not.
  exact.resize(65'536, ' ');
  std::string over = valid;
  over.resize(65'537, ' ');
  // Each way of failing has its own text where the user can act on it or it helps support. A
  // redirect is not followed but counts as an unavailable server. The cut-short reply announces
  // ten bytes more than it sends, so a complete JSON text is still refused as an incomplete
  // transfer.
  const struct {
    const char* name;
    Reply reply;
    const char* error;  // nullptr: the check succeeds
  } cases[] = {
      {"redirect", Reply{.status = 302, .headers = {{"Location", "/elders.json"}}},
       "Updateserver tijdelijk niet beschikbaar. Probeer het later opnieuw."},
      {"65,537 bytes", Reply{.body = over}, "Updateoverzicht te groot"},
      {"65,536 bytes", Reply{.body = exact}, nullptr},
      {"not JSON", Reply{.body = "<html>"}, "Updateoverzicht niet herkend"},
      {"repeated key", Reply{.body = R"({"schema":1,"schema":1,"releases":[]})"}, "Updateoverzicht niet herkend"},
      {"cut short", Reply{.body = valid, .content_length = valid.size() + 10}, "Updateoverzicht niet volledig ontvangen"},
      {"silent", Reply{.silent = true}, "Geen verbinding met de updateserver. Probeer het later opnieuw."},
  };
  int n = 0;
  for (const auto& c : cases) {
    online.service.set_feed(c.reply);
    // Every case uses another installed version and forces the check, so no answer from an earlier
    // case can stand in for a fetch.
    const std::string current = "2.0." + std::to_string(n++);
    const auto answer = check("korvala", "mac", current, true);
    if (c.error == nullptr) {
      {
      SCOPED_TRACE(c.name);
      EXPECT_OK(answer);
    }
    } else {
      {
      SCOPED_TRACE(c.name);
      EXPECT_FAILS_WITH(answer, c.error);
    }
    }
  }
  // Replaces the origin set by the service with a loopback port where no server is expected. A
  // failed connection gives the same text as a server that stays silent.
  set_origin_for_tests({"https://127.0.0.1:1", ""});
  EXPECT_FAILS_WITH(check("korvala", "mac", "2.1.0", true),
                    "Geen verbinding met de updateserver. Probeer het later opnieuw.");
}

// A clock that moves on by `step` each time it is read: time passes while a transfer runs,
// however fast or busy the machine is.
class TickingClock final : public veltra_support::Clock {
 public:
  explicit TickingClock(std::chrono::milliseconds step) : step_(step) {}
  // fetch_add returns the count before the increment, so with a step of 100 ms the reads give 100,
  // 200, 300 ms and so on. Counting reads makes the time limit independent of real speed.
  SteadyPoint steady_now() const override { return SteadyPoint{} + step_ * reads_.fetch_add(1); }
  SystemPoint system_now() const override { return SystemPoint{}; }
  // Returns at once and does not move the time, so waiting costs nothing and deadlines approach
  // through reads alone.
  void sleep_for(std::chrono::nanoseconds) override {}

 private:
  std::chrono::milliseconds step_;
  // Mutable because reading the clock is a const call that must still advance it, and atomic so
  // that reads from several threads each get their own value.
  mutable std::atomic<std::int64_t> reads_{1};
};

// Every byte of this feed comes well within the wait bound, so only a bound on the whole
// request ends the check before the feed has dripped in completely.
TEST(UpdateCheck, AFeedThatDripsInEndsAtTheBoundOfTheWholeRequest) {
  Online online;
  // The leading spaces make the transfer long while the total stays under the 65,536-byte limit,
  // so the size rule cannot be what ends it.
  std::string body(60'000, ' ');
  body += feed(json::array({release(online.service.origin())})).dump();
  online.service.set_feed(Reply{.body = body, .drip = true});
  TickingClock clock(std::chrono::milliseconds(100));
  // Running out of time halfway is reported as an incomplete feed, not as a failed connection.
  EXPECT_FAILS_WITH(check("korvala", "mac", "3.0.0", true, clock), "Updateoverzicht niet volledig ontvangen");
  EXPECT_EQ(online.service.feed_requests(), 1u);
}

TEST(UpdateSelect, FeedRules) {
  const std::string origin = "https://updates.test";
  // Sets the origin that download links must match. The name needs no server, since select works
  // on the feed it is given.
  set_origin_for_tests({origin, ""});
  // The version of this entry is not valid, yet it does no harm: entries for another app are
  // passed over before their fields are checked.
  const json other = {{"app", "tavendro"}, {"platform", "mac"}, {"version", "kapot"}};
  json twenty = json::array();
  // Nineteen foreign entries plus the wanted one at the end make 20, the highest number accepted.
  // One more makes the whole feed invalid, even though the wanted entry is still in it.
  for (int i = 0; i < 19; ++i) twenty.push_back(other);
  twenty.push_back(release(origin));
  json twenty_one = twenty;
  twenty_one.push_back(other);
  // Most rows change one field of a valid feed. Numbers are strict: schema 1.0 and size 1.5 are
  // refused, and a size must lie between 1 and 209,715,200, which is 200 × 1024 × 1024. Versions
  // compare part by part as numbers, so 0.10.0 is newer than 0.9.1 and 1.10.0 newer than 1.9.9. An
  // unknown platform is merely unsupported while the feed has no entry for it, but an error once
  // it has.
  const struct {
    const char* name;
    json feed;
    std::string current;
    std::string platform;
    // Either this or the status is set. With nullptr here the row expects an answer with that
    // status.
    const char* error;
    const char* status;
  } cases[] = {
      {"schema as text", {{"schema", "1"}, {"releases", {release(origin)}}}, "0.8.50", "mac",
       "Het updateoverzicht wordt nog niet ondersteund", nullptr},
      {"schema 2", {{"schema", 2}, {"releases", {release(origin)}}}, "0.8.50", "mac",
       "Het updateoverzicht wordt nog niet ondersteund", nullptr},
      {"schema 1.0", {{"schema", 1.0}, {"releases", {release(origin)}}}, "0.8.50", "mac",
       "Het updateoverzicht wordt nog niet ondersteund", nullptr},
      {"21 releases", feed(twenty_one), "0.8.50", "mac", "Het updateoverzicht is ongeldig", nullptr},
      {"20 releases", feed(twenty), "0.8.50", "mac", nullptr, "available"},
      {"no releases", {{"schema", 1}}, "0.8.50", "mac", "Het updateoverzicht is ongeldig", nullptr},
      {"duplicate versions", feed({release(origin), release(origin)}), "0.8.50", "mac",
       "Het updateoverzicht bevat dubbele versies", nullptr},
      {"no entry", feed({other, 5}), "0.8.50", "mac", nullptr, "unsupported"},
      {"installed 1.2", feed({release(origin)}), "1.2", "mac", "De appversie kan niet worden bepaald", nullptr},
      {"installed with suffix", feed({release(origin)}), "1.2.3-beta", "mac", "De appversie kan niet worden bepaald",
       nullptr},
      {"installed with a space", feed({release(origin)}), " 1.2.3", "mac", "De appversie kan niet worden bepaald",
       nullptr},
      {"release version", feed({release(origin, {{"version", "v0.9.1"}})}), "0.8.50", "mac",
       "De updateversie is ongeldig", nullptr},
      {"sub-folder", feed({release(origin, {{"url", origin + "/downloads/oud/VELTRA_korvala_0.9.1.zip"}})}), "0.8.50",
       "mac", "De downloadlink is ongeldig", nullptr},
      {"hidden name", feed({release(origin, {{"url", origin + "/downloads/.x.zip"}})}), "0.8.50", "mac",
       "De downloadlink is ongeldig", nullptr},
      {"dots", feed({release(origin, {{"url", origin + "/downloads/a..b.zip"}})}), "0.8.50", "mac",
       "De downloadlink is ongeldig", nullptr},
      {"query", feed({release(origin, {{"url", origin + "/downloads/a.zip?x=1"}})}), "0.8.50", "mac",
       "De downloadlink is ongeldig", nullptr},
      {"other host", feed({release(origin, {{"url", "https://elders.test/downloads/a.zip"}})}), "0.8.50", "mac",
       "De downloadlink is ongeldig", nullptr},
      {".exe for mac", feed({release(origin, {{"url", origin + "/downloads/VELTRA_korvala_0.9.1.exe"}})}), "0.8.50",
       "mac", "De download past niet bij dit apparaat", nullptr},
      {"size 209,715,201", feed({release(origin, {{"size", 209'715'201}})}), "0.8.50", "mac",
       "De downloadgrootte is ongeldig", nullptr},
      {"size 209,715,200", feed({release(origin, {{"size", 209'715'200}})}), "0.8.50", "mac", nullptr, "available"},
      {"size 0", feed({release(origin, {{"size", 0}})}), "0.8.50", "mac", "De downloadgrootte is ongeldig", nullptr},
      {"size -1", feed({release(origin, {{"size", -1}})}), "0.8.50", "mac", "De downloadgrootte is ongeldig", nullptr},
      {"size 1.5", feed({release(origin, {{"size", 1.5}})}), "0.8.50", "mac", "De downloadgrootte is ongeldig", nullptr},
      {"63 digits", feed({release(origin, {{"sha256", std::string(63, 'a')}})}), "0.8.50", "mac",
       "De bestandscontrole ontbreekt", nullptr},
      {"platform linux", feed({release(origin, {{"platform", "linux"}})}), "0.8.50", "linux",
       "Geen download voor dit apparaat", nullptr},
      {"platform linux without entry", feed({release(origin)}), "0.8.50", "linux", nullptr, "unsupported"},
      {"equal version", feed({release(origin)}), "0.9.1", "mac", nullptr, "current"},
      {"newer installed", feed({release(origin)}), "0.10.0", "mac", nullptr, "current"},
      {"1.10.0 over 1.9.9", feed({release(origin, {{"version", "1.10.0"}})}), "1.9.9", "mac", nullptr, "available"},
  };
  for (const auto& c : cases) {
    const auto answer = select(c.feed, "korvala", c.platform, c.current);
    if (c.error != nullptr) {
      {
      SCOPED_TRACE(c.name);
      EXPECT_FAILS_WITH(answer, c.error);
    }
    } else {
      {
      SCOPED_TRACE(c.name);
      // Stops the test on an error, because the lines after it read fields from the answer.
      ASSERT_OK(answer);
    }
      EXPECT_EQ((*answer)["status"], c.status) << c.name;
      EXPECT_EQ((*answer)["current"], c.current) << c.name;
      EXPECT_EQ((*answer)["fallback"], origin + "/apps/downloads/") << c.name;
      // The extra message goes with "unsupported" alone; the other statuses must come without it.
      EXPECT_EQ(answer->contains("message"), std::string(c.status) == "unsupported") << c.name;
    }
  }
  // An unknown app name gives the same text as an unreadable version, although 0.8.50 is well
  // formed.
  EXPECT_FAILS_WITH(select(feed({}), "stavlo2", "mac", "0.8.50"), "De appversie kan niet worden bepaald");

  // Capital hex digits are valid and are passed on unchanged, so whoever compares the digest later
  // has to allow for both cases. Fields the check does not know are left out of the answer.
  json upper = release(origin, {{"sha256", std::string(64, 'A')}, {"extra", true}});
  const auto kept = select(feed({upper}), "korvala", "mac", "0.8.50");
  ASSERT_OK(kept);
  EXPECT_EQ((*kept)["release"]["sha256"], std::string(64, 'A'));
  EXPECT_FALSE((*kept)["release"].contains("extra"));
}

TEST(UpdateSelect, AndroidFields) {
  const std::string origin = "https://updates.test";
  set_origin_for_tests({origin, ""});
  const json base = {{"app", "stavlo"}, {"platform", "android"}, {"version", "3.0.0"},
                     {"url", origin + "/downloads/stavlo-3.0.0.apk"}, {"size", 10}, {"sha256", kSha},
                     {"packageName", "nl.veltra.stavlo"}, {"versionCode", 30}, {"minSdk", 24},
                     {"abis", {"arm64-v8a"}}};
  // The unchanged entry must pass first; otherwise the refusals below could come from something
  // other than the changed field.
  const auto ok = select(feed({base}), "stavlo", "android", "2.0.0");
  ASSERT_OK(ok);
  EXPECT_EQ((*ok)["release"]["abis"], json::array({"arm64-v8a"}));
  EXPECT_EQ((*ok)["release"]["packageName"], "nl.veltra.stavlo");
  // A package name needs at least two parts and no empty one. The version code starts at 1, and
  // the minimum of 24 that passed above borders on the refused 23.
  const struct {
    const char* key;
    json value;
    const char* error;
  } cases[] = {
      {"packageName", "stavlo", "Android-pakketnaam ontbreekt"},
      {"packageName", "nl..stavlo", "Android-pakketnaam ontbreekt"},
      {"versionCode", 0, "Android-versiecode ontbreekt"},
      {"minSdk", 23, "Android-minimumversie ontbreekt"},
      {"minSdk", 101, "Android-minimumversie ontbreekt"},
      {"abis", json::array(), "Android-architectuur ontbreekt"},
      {"abis", {""}, "Android-architectuur ontbreekt"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each row, so a bad value does not carry over to the next.
    json entry = base;
    entry[c.key] = c.value;
    {
      SCOPED_TRACE(c.key);
      EXPECT_FAILS_WITH(select(feed({entry}), "stavlo", "android", "2.0.0"), c.error);
    }
  }
}

TEST(UpdateVersion, Rule) {
  EXPECT_EQ(version("01.2.3"), (std::array<std::uint64_t, 3>{1, 2, 3}));
  // The largest 64-bit value still fits. One more, the first entry below, must be refused and not
  // wrap round to 0, which would make it look like a very old version.
  EXPECT_EQ(version("18446744073709551615.0.0"), (std::array<std::uint64_t, 3>{18446744073709551615ULL, 0, 0}));
  // Exactly three groups of digits are accepted, without sign, prefix or suffix. A leading zero is
  // allowed, as "01.2.3" shows.
  for (const char* bad : {"18446744073709551616.0.0", "1.2", "1.2.3.4", "+1.2.3", "1.2.3-beta", "v1.2.3", "1..3", ""}) {
    EXPECT_FALSE(version(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace veltra_network::updates
