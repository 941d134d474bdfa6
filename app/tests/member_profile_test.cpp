// The member-profile request against a loopback profile service over TLS: the checks of the
// request and of the asker, the status answers, the cache after good answers and the offline
// answer from it.
#include <korvala_app_lib/member_profile.hpp>

#include <gtest/gtest.h>

#include <fstream>

#include "profile_service.hpp"
#include <veltra_network/testing/companion_doubles.hpp>
#include <veltra_support/record.hpp>
#include <veltra_network/testing/online_doubles.hpp>
#include <veltra_network/updates.hpp>
#include <veltra_support/testing/matchers.hpp>

namespace korvala_app_lib::member_profile {
namespace {

using nlohmann::json;
using veltra_network::testing::Reply;
using veltra_network::testing::SeenRequest;

// The prefix has 14 characters and the hex digits are 64, which makes 78. The refusal rows are cut
// from this value: substr(1) leaves 77, and substr(0, 77) + "g" keeps the length but ends in a
// letter that is no hex digit. Its lowercase and uppercase halves show that both are accepted.
const std::string kCode = std::string("veltra_device_") + std::string(32, 'a') + std::string(32, 'F');

// The document as the service sends it. The defaults belong to Velko in "veltra" at revision 4; a
// test changes only the field it wants refused, or the revision, to tell two documents apart.
json document(const std::string& member = "Velko", const std::string& space = "veltra", std::uint64_t revision = 4) {
  return {{"protocol", "veltra-member-profile-1"},
          {"namespace", space},
          {"member", member},
          {"revision", revision},
          {"data", {{"ab", {{"slot", "A"}}}}}};
}

// `if_match` goes in as it stands, quotes included: put("\"4\"") is well formed, while put("12")
// lacks the quotes and is refused.
json put(const std::string& if_match, json body = {{"protocol", "veltra-member-profile-1"}, {"data", json::object()}}) {
  return {{"method", "PUT"}, {"if_match", if_match}, {"body", std::move(body)}};
}

const json kGet = {{"method", "GET"}};

// The profile service, with a temp HOME without a phone route.
class ProfileService : public korvala_app_tests::ProfileService {
 public:
  // Members are built before this body runs, so home_ already exists when its path is used.
  ProfileService() { env_.set("HOME", home_.path().string()); }
  Online online() const { return {origin(), kCode}; }

 private:
  veltra_network::testing::EnvGuard env_;
  veltra_testing::TempDir home_;
};

using veltra_browser_bridge::local_access::LocalClaims;
using korvala_app_tests::mix_claims;
using korvala_app_tests::ticket_of;

// The raw text of the cache file, so a test can show byte for byte that a step left it alone.
std::string cache_bytes(const std::filesystem::path& folder) { return veltra_testing::read_file(folder / kCacheFile); }

// Each row breaks one rule of an otherwise good call and names the exact text it must fail with.
TEST(MemberProfile, RefusesRequestsAndAskersBeforeGoingOnline) {
  ProfileService service;
  veltra_testing::TempDir dir;
  const Online good = service.online();
  // ticket_of(std::nullopt) gives a ticket without claims. The read-only one has Velko's own
  // claims with just `writable` turned off, and is refused even for a GET.
  const Ticket unreadable = ticket_of(std::nullopt), other_member = ticket_of(mix_claims("Zeft")), read_only = ticket_of([] {
    auto claims = mix_claims();
    claims.writable = false;
    return claims;
  }());
  // `claims` is taken by value, so `library` keeps its own namespace when a copy of it is moved to
  // another band.
  const auto of_band = [](LocalClaims claims, const char* band) {
    claims.namespace_ = band;
    return ticket_of(claims);
  };
  // A library session has no member of its own, so its row below asks with the member "". Being
  // read-only is normal for it, so the band is the only thing wrong there.
  LocalClaims library = mix_claims();
  library.service = "tavendro";
  library.member = "library";
  library.writable = false;
  const Ticket other_band = of_band(mix_claims(), "andere-band"), other_band_library = of_band(library, "andere-band"),
               no_band = of_band(mix_claims(), "");
  // Some rows sit close to a limit. A GET whose body is null still has a body and is refused. A
  // revision of 21 digits is too long, while the PUT test below sends one of 20. The 262,144
  // letters under "x" are over the size limit once the object around them is counted.
  const struct {
    const char* name;
    json call;
    Online online;
    std::string member;
    const Ticket* ticket;
    const char* error;
    std::optional<std::string> space = "veltra";  // the session's namespace, given with a ticket
  } cases[] = {
      {"not an object", json::array(), good, "Velko", nullptr, "Ongeldig profielverzoek"},
      {"unknown member", {{"method", "GET"}, {"path", "/"}}, good, "Velko", nullptr, "Ongeldig profielverzoek"},
      {"no method", {{"if_match", "\"1\""}}, good, "Velko", nullptr, "Profielhandeling ontbreekt"},
      {"GET with a body", {{"method", "GET"}, {"body", nullptr}}, good, "Velko", nullptr,
       "Alleen GET en PUT zijn beschikbaar voor persoonlijke profielen"},
      {"DELETE", {{"method", "DELETE"}}, good, "Velko", nullptr, "Alleen GET en PUT zijn beschikbaar voor persoonlijke profielen"},
      {"PUT without body", {{"method", "PUT"}, {"if_match", "\"1\""}}, good, "Velko", nullptr,
       "Alleen GET en PUT zijn beschikbaar voor persoonlijke profielen"},
      {"if_match 12", put("12"), good, "Velko", nullptr, "If-Match moet een geciteerde revisie bevatten"},
      {"if_match one quote", put("\""), good, "Velko", nullptr, "If-Match moet een geciteerde revisie bevatten"},
      {"if_match empty quotes", put("\"\""), good, "Velko", nullptr, "If-Match is ongeldig"},
      {"if_match 1a", put("\"1a\""), good, "Velko", nullptr, "If-Match is ongeldig"},
      {"if_match 21 digits", put("\"" + std::string(21, '9') + "\""), good, "Velko", nullptr, "If-Match is ongeldig"},
      {"body with a third member", put("\"1\"", {{"protocol", "veltra-member-profile-1"}, {"data", json::object()}, {"x", 1}}),
       good, "Velko", nullptr, "Ongeldig profielverzoek"},
      {"data not an object", put("\"1\"", {{"protocol", "veltra-member-profile-1"}, {"data", json::array()}}), good,
       "Velko", nullptr, "Ongeldig profielverzoek"},
      {"data too large",
       put("\"1\"", {{"protocol", "veltra-member-profile-1"}, {"data", {{"x", std::string(262'144, 'a')}}}}), good,
       "Velko", nullptr, "Profielgegevens zijn te groot"},
      {"origin with a trailing slash", kGet, {good.origin + "/", kCode}, "Velko", nullptr,
       "Profielidentiteit of online koppeling ongeldig"},
      {"device code of 77 characters", kGet, {good.origin, kCode.substr(1)}, "Velko", nullptr,
       "Profielidentiteit of online koppeling ongeldig"},
      {"device code with a non-hex digit", kGet, {good.origin, kCode.substr(0, 77) + "g"}, "Velko", nullptr,
       "Profielidentiteit of online koppeling ongeldig"},
      {"member admin", kGet, good, "admin", nullptr, "Persoonlijke profielgebruiker ontbreekt"},
      {"unreadable ticket", kGet, good, "Velko", &unreadable, "Lokaal toegangsticket ongeldig"},
      {"ticket of another member", kGet, good, "Velko", &other_member, "Lokaal ticket hoort niet bij dit profiel"},
      {"read-only mix ticket", kGet, good, "Velko", &read_only, "Lokaal ticket hoort niet bij dit profiel"},
      {"mix ticket of another band", kGet, good, "Velko", &other_band, "Lokaal ticket hoort niet bij dit profiel"},
      {"library ticket of another band", kGet, good, "", &other_band_library,
       "Lokaal ticket hoort niet bij dit profiel"},
      {"PUT with a ticket of another band", put("\"4\""), good, "Velko", &other_band,
       "Lokaal ticket hoort niet bij dit profiel"},
      {"ticket of a band, no namespace given", kGet, good, "Velko", &other_band,
       "Lokaal ticket hoort niet bij dit profiel", std::nullopt},
      {"ticket without a band, namespace given", kGet, good, "Velko", &no_band,
       "Lokaal ticket hoort niet bij dit profiel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows without a ticket run as the desktop does, without a namespace, so the default "veltra"
    // in the table counts only where a ticket is given.
    const std::optional<std::string> space = c.ticket ? c.space : std::nullopt;
    EXPECT_FAILS_WITH(request(dir.path(), c.online, c.member, space, c.ticket, c.call), c.error);
  }
  // The error texts alone would not show when a call was refused. That the service saw no request
  // proves that all these checks come before the network.
  EXPECT_EQ(service.requests().size(), 0u);
}

TEST(MemberProfile, PutSendsTheRevisionAndBodyUnchanged) {
  ProfileService service;
  veltra_testing::TempDir dir;
  // Twenty nines are more than an unsigned 64-bit number can hold (the largest is
  // 18446744073709551615), so the header can match only if the revision is carried as text and not
  // converted.
  const std::string revision = "\"" + std::string(20, '9') + "\"";
  service.answer(201, document("Velko", "veltra", 5));
  // The keys are given as b, a on purpose. nlohmann::json keeps object keys sorted, so the body
  // goes out with "a" before "b" and "data" before "protocol", as checked below.
  const json body = {{"protocol", "veltra-member-profile-1"}, {"data", {{"b", 2}, {"a", 1}}}};
  auto answer = request(dir.path(), service.online(), "Velko", std::nullopt, nullptr, put(revision, body));
  ASSERT_OK(answer);
  // The extra parentheses are needed: the preprocessor does not treat braces as grouping, so the
  // commas inside would split the value into several macro arguments.
  EXPECT_EQ(*answer, (json{{"status", 201}, {"value", document("Velko", "veltra", 5)}, {"via_bridge", false}}));
  const auto seen = service.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].target, "/api/grupelo/v1/member-profile");
  EXPECT_EQ(seen[0].headers.at("if-match"), revision);
  EXPECT_EQ(seen[0].headers.at("authorization"), "Bearer " + kCode);
  EXPECT_EQ(seen[0].headers.at("accept"), "application/json");
  EXPECT_EQ(seen[0].headers.at("content-type"), "application/json");
  // Without a ticket there is no grant to send; the device code alone identifies the caller.
  EXPECT_EQ(seen[0].headers.count("x-veltra-profile-grant"), 0u);
  EXPECT_EQ(seen[0].body, R"({"data":{"a":1,"b":2},"protocol":"veltra-member-profile-1"})");
  // A PUT that is answered with 201 fills the cache too. "native" is the scope of calls without a
  // ticket.
  EXPECT_EQ(*cache_read(dir.path(), kCode, "Velko", std::nullopt, "native"), document("Velko", "veltra", 5));
}

TEST(MemberProfile, StatusAnswersAndWhatTheyLeaveInTheCache) {
  ProfileService service;
  veltra_testing::TempDir dir;
  // All steps share one folder, so each one meets the cache the earlier ones left. Their order
  // matters: the 404 must come first, while there is no cache file yet.
  const auto call = [&](const json& request_object) {
    return request(dir.path(), service.online(), "Velko", std::nullopt, nullptr, request_object);
  };

  // A 404 is an answer and not a failure: the status and the service's own error object are handed
  // on, and no cache file is made.
  service.answer(404, {{"error", "geen profiel"}});
  auto missing = call(kGet);
  ASSERT_OK(missing);
  EXPECT_EQ(*missing, (json{{"status", 404}, {"value", {{"error", "geen profiel"}}}, {"via_bridge", false}}));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / kCacheFile));

  service.answer(200, document());
  auto found = call(kGet);
  ASSERT_OK(found);
  EXPECT_EQ((*found)["value"], document());
  // The baseline for the rest of the test. It must not be empty, or the comparisons below would
  // also hold for a cache that was never written.
  const std::string cached = cache_bytes(dir.path());
  ASSERT_FALSE(cached.empty());

  // The statuses here are good ones, but the document belongs to someone else or has the revision
  // 1.5. The call must fail, and the refused document must not replace the good one.
  const struct {
    const char* name;
    int status;
    json body;
    json request_object;
    const char* error;
  } refusals[] = {
      {"GET 200 for another member", 200, document("Zeft"), kGet, "Online profiel hoort bij een andere gebruiker of brug"},
      {"GET 200 with a fractional revision", 200, [] {
         auto d = document();
         d["revision"] = 1.5;
         return d;
       }(), kGet, "Online profiel hoort bij een andere gebruiker of brug"},
      {"PUT 201 for another member", 201, document("Zeft"), put("\"4\""),
       "Online profielantwoord hoort bij een andere gebruiker of brug"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    service.answer(c.status, c.body);
    EXPECT_FAILS_WITH(call(c.request_object), c.error);
    EXPECT_EQ(cache_bytes(dir.path()), cached);
  }

  // A conflict carries the service's current document: passed on, checked, not cached.
  service.answer(409, document("Velko", "veltra", 9));
  auto conflict = call(put("\"4\""));
  ASSERT_OK(conflict);
  EXPECT_EQ((*conflict)["status"], 409);
  EXPECT_EQ((*conflict)["value"], document("Velko", "veltra", 9));
  // The conflict's document has revision 9 and the cached one revision 4, so storing it would
  // change these bytes.
  EXPECT_EQ(cache_bytes(dir.path()), cached);

  // Each reply fails for a single reason. The large one is valid JSON, an empty array with 524,288
  // spaces inside, so only its size is wrong. The broken one announces 100 bytes and sends 5.
  const struct {
    const char* name;
    Reply reply;
    const char* error;
  } broken[] = {
      {"not JSON", Reply{.body = "<html>"}, "Online profielantwoord is ongeldig"},
      {"too large", Reply{.body = "[" + std::string(524'288, ' ') + "]"}, "Online profielantwoord is te groot"},
      {"broken off", Reply{.body = "{\"a\":", .content_length = 100}, "Online profielantwoord onderbroken"},
  };
  // Velko's document is in the cache by now, yet these calls fail instead of answering from it: a
  // bad answer from a service that was reached does not count as being offline.
  for (const auto& c : broken) {
    SCOPED_TRACE(c.name);
    service.answer(c.reply);
    EXPECT_FAILS_WITH(call(kGet), c.error);
  }
}

TEST(MemberProfile, WithoutTheServiceAGetAnswersFromTheCache) {
  veltra_network::testing::EnvGuard env;
  veltra_testing::TempDir home, dir;
  env.set("HOME", home.path().string());
  const auto saved = veltra_network::updates::origin();
  // Port 1 on the loopback stands for a service that cannot be reached. The updates origin is set
  // to the same address as `online`.
  const std::string nowhere = "https://127.0.0.1:1";
  veltra_network::updates::set_origin_for_tests({nowhere, ""});
  const Online online{nowhere, kCode};

  // With an empty cache, a GET has nothing to fall back on and fails.
  EXPECT_FAILS_WITH(request(dir.path(), online, "Velko", std::nullopt, nullptr, kGet),
                    "Online profielopslag niet bereikbaar; lokale instellingen behouden");
  // No ticket means the "native" scope, which is where the next request looks.
  cache_write(dir.path(), kCode, nullptr, document());
  auto offline = request(dir.path(), online, "Velko", std::nullopt, nullptr, kGet);
  ASSERT_OK(offline);
  // The offline answer is a success with status 503. The stored document comes under "cached",
  // while "value" holds an error object, so a caller cannot take the old copy for a fresh one.
  EXPECT_EQ(*offline, (json{{"cached", document()},
                            {"offline", true},
                            {"status", 503},
                            {"value", {{"error", "Offline; opgeslagen rechten blijven behouden"}}},
                            {"via_bridge", false}}));
  // The cache holds Velko's document only, and a lookup for another member must not return it.
  EXPECT_FAILS_WITH(request(dir.path(), online, "Zeft", std::nullopt, nullptr, kGet),
                    "Online profielopslag niet bereikbaar; lokale instellingen behouden");
  // A PUT does not fall back on the cache, though Velko's document is there: a change that was not
  // delivered has to fail. Its text is also shorter than the one for a GET.
  EXPECT_FAILS_WITH(request(dir.path(), online, "Velko", std::nullopt, nullptr, put("\"4\"")),
                    "Online profielopslag niet bereikbaar");

  // A web session's ticket has a scope of its own; the desktop's copy is not its copy.
  const Ticket ticket = ticket_of(mix_claims());
  EXPECT_FAILS_WITH(request(dir.path(), online, "Velko", "veltra", &ticket, kGet),
                    "Online profielopslag niet bereikbaar; lokale instellingen behouden");
  // Revision 7 tells this copy from the desktop's revision 4, so the check below shows which of
  // the two was found.
  cache_write(dir.path(), kCode, &ticket, document("Velko", "veltra", 7));
  auto scoped = request(dir.path(), online, "Velko", "veltra", &ticket, kGet);
  ASSERT_OK(scoped);
  EXPECT_EQ((*scoped)["cached"], document("Velko", "veltra", 7));
  veltra_network::updates::set_origin_for_tests(saved);
}

TEST(MemberProfile, TicketRequestsCarryTheGrantAndCacheUnderTheirScope) {
  ProfileService service;
  veltra_testing::TempDir dir;
  const Ticket ticket = ticket_of(mix_claims());
  service.answer(200, document());
  ASSERT_OK(request(dir.path(), service.online(), "Velko", "veltra", &ticket, kGet));
  // The ticket travels whole, as the compact record in base64url without padding.
  const std::string grant = service.requests().at(0).headers.at("x-veltra-profile-grant");
  EXPECT_EQ(grant, ticket.profile_grant_header().value());
  EXPECT_EQ(grant.find_first_of("+/="), std::string::npos);
  // The scope is written out here instead of taken from ticket_scope, so a change in how it is
  // built fails this test. Such a change would leave documents already cached under the old scope
  // unfound.
  EXPECT_EQ(cache_read(dir.path(), kCode, "Velko", "veltra", "local:66666666-7777-4888-9999-000000000000:11111111-2222-4333-8444-555555555555"),
            document());
  EXPECT_FALSE(cache_read(dir.path(), kCode, "Velko", std::nullopt, "native").has_value());

  // Tavendro's library session: no member, read-only "library" claims, any band member's document.
  LocalClaims library = mix_claims();
  library.service = "tavendro";
  library.member = "library";
  library.writable = false;
  library.id = "22222222-2222-4333-8444-555555555555";
  const Ticket library_ticket = ticket_of(library);
  // The request names no member, so a document for Zeft is accepted; the same answer to a request
  // for Velko is refused, as the status test shows.
  service.answer(200, document("Zeft"));
  ASSERT_OK(request(dir.path(), service.online(), "", "veltra", &library_ticket, kGet));
  EXPECT_EQ(cache_read(dir.path(), kCode, "", "veltra", *ticket_scope(library_ticket)), document("Zeft"));
}

TEST(MemberProfileCache, KeepsThirtyTwoDocumentsAndDropsTheSmallestKey) {
  veltra_testing::TempDir dir;
  // Reads and parses the file anew at each call, so every check sees what was really written.
  const auto documents = [&] { return *parse_cache(cache_bytes(dir.path())); };
  // Adding 100 keeps the numbers at three digits, band-101 to band-132, so that their order as
  // text is their order as numbers; band-2 would sort after band-10.
  for (int i = 1; i <= 32; ++i) cache_write(dir.path(), kCode, nullptr, document("Velko", "band-" + std::to_string(100 + i)));
  ASSERT_EQ(documents().size(), 32u);
  const auto smallest = *cache_key(kCode, "band-101", "Velko", "native");
  EXPECT_EQ(documents().begin().key(), smallest);

  // One document too many. The new key sorts last, so band-101 has to go. It is also the oldest
  // entry, which is why the band-000 step below is needed to show that the key decides and not the
  // age.
  cache_write(dir.path(), kCode, nullptr, document("Velko", "band-200"));
  EXPECT_EQ(documents().size(), 32u);
  EXPECT_FALSE(documents().contains(smallest));
  EXPECT_TRUE(documents().contains(*cache_key(kCode, "band-200", "Velko", "native")));

  // A 33rd document whose key is the smallest leaves at once.
  cache_write(dir.path(), kCode, nullptr, document("Velko", "band-000"));
  EXPECT_FALSE(documents().contains(*cache_key(kCode, "band-000", "Velko", "native")));
  EXPECT_EQ(documents().size(), 32u);

  // The file: compact, "documents" first, NUL written as an escape.
  EXPECT_EQ(cache_bytes(dir.path()).rfind("{\"documents\":{\"", 0), 0u);
  // The scope stands between two NUL characters in the key. The doubled backslashes make this look
  // for the six written characters of the escape, not for a NUL byte.
  EXPECT_NE(cache_bytes(dir.path()).find("\\u0000native\\u0000"), std::string::npos);
}

TEST(MemberProfileCache, AnUnreadableCacheFindsNothingAndIsReplacedAtTheNextWrite) {
  veltra_testing::TempDir dir;
  const auto key = *cache_key(kCode, "veltra", "Velko", "native");
  // The first two texts hold the right document under the right key, so only the version, 2 or the
  // fractional 1.0, can make them unreadable. The third is written by hand because a json object
  // cannot hold "documents" twice.
  for (const std::string& text : {json{{"documents", {{key, document()}}}, {"version", 2}}.dump(),
                                 json{{"documents", {{key, document()}}}, {"version", 1.0}}.dump(),
                                 std::string(R"({"version":1,"documents":{},"documents":{}})"),
                                 json{{"documents", json::array()}, {"version", 1}}.dump()}) {
    SCOPED_TRACE(text);
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before cache_read opens it.
    std::ofstream(dir.path() / kCacheFile, std::ios::trunc) << text;
    EXPECT_FALSE(cache_read(dir.path(), kCode, "Velko", std::nullopt, "native").has_value());
  }
  // The write meets the last unreadable text and must start afresh instead of failing. Storing
  // Zeft's document makes sure that the entry found below comes from this write.
  cache_write(dir.path(), kCode, nullptr, document("Zeft"));
  auto fresh = parse_cache(cache_bytes(dir.path()));
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->size(), 1u);
  EXPECT_TRUE(fresh->contains(*cache_key(kCode, "veltra", "Zeft", "native")));
}

TEST(MemberProfile, ValidEnvelopeRules) {
  // Without a namespace to compare, any valid one will do, but an empty one or one of 161
  // characters is still refused. An empty member accepts any band member, yet "library" is not
  // one.
  EXPECT_TRUE(valid_envelope(document(), "Velko", std::nullopt));
  EXPECT_TRUE(valid_envelope(document("Vrosk"), "", "veltra"));
  EXPECT_FALSE(valid_envelope(document("library"), "", std::nullopt));
  EXPECT_FALSE(valid_envelope(document(), "Velko", "andere-band"));
  EXPECT_FALSE(valid_envelope(document("Velko", ""), "Velko", std::nullopt));
  EXPECT_FALSE(valid_envelope(document("Velko", std::string(161, 'b')), "Velko", std::nullopt));
  auto negative = document();
  // document() takes an unsigned revision, so a negative one has to be put in afterwards.
  negative["revision"] = -1;
  EXPECT_FALSE(valid_envelope(negative, "Velko", std::nullopt));
  auto protocol = document();
  protocol["protocol"] = "veltra-member-profile-2";
  EXPECT_FALSE(valid_envelope(protocol, "Velko", std::nullopt));
  // A key is refused for a part that is too long or empty, so callers must check the result before
  // using it.
  EXPECT_FALSE(cache_key(kCode, "veltra", std::string(161, 'x'), "native").has_value());
  EXPECT_FALSE(cache_key(kCode, "", "Velko", "native").has_value());
}

}  // namespace
}  // namespace korvala_app_lib::member_profile
