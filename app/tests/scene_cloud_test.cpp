// The online mix-backup archive through the desktop command `app_api`: the access check, the
// checks of Tavendro's settings and of the request, and one call of a loopback archive over TLS.
#include <korvala_app_lib/scene_cloud.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "fakes.hpp"
#include "scene_archive.hpp"
#include <korvala_app_lib/commands.hpp>
#include <korvala_app_lib/runtime.hpp>
#include <korvala_core/controller.hpp>
#include <veltra_network/diagnostics.hpp>
#include <veltra_network/testing/companion_doubles.hpp>
#include <veltra_network/tcp.hpp>
#include <veltra_support/clock.hpp>
#include <veltra_support/testing/matchers.hpp>

namespace {

namespace fs = std::filesystem;
namespace activity = veltra_browser_bridge::activity;
using korvala_app_tests::SceneArchive;
using nlohmann::json;
using veltra_network::testing::Reply;

// Expected request targets are built from these two: an empty request path reaches kRoot itself,
// and kPath, which brings its own leading slash, reaches kRoot + kPath.
const std::string kRoot = korvala_app_lib::scene_cloud::kBackupsPath;
const std::string kPath = std::string("/") + SceneArchive::kUuid;

// Each test gets its own HOME, core and loopback archive. SetUp leaves a working state: a device
// bound and paired as admin, and settings that point at the archive. A test then spoils one thing,
// calls through cloud(), and compares the archive's request count to tell a refusal made before
// the network from one made after it.
class SceneCloud : public ::testing::Test {
 protected:
  // Declared first and so destroyed last: the folder outlives the core and the archive, which work
  // with files in it.
  veltra_testing::TempDir temp;
  korvala_app_tests::Env env;
  korvala_app_lib::BuiltCore built;
  std::shared_ptr<activity::Activity> tracker;
  korvala_app_lib::CallContext context;
  // Optional because it is constructed in SetUp, once HOME and the core are in place.
  std::optional<SceneArchive> archive;
  // The session of the last bind_device call, sent along by cloud(). A test overwrites it to act
  // as an unknown session.
  std::string token;

  void SetUp() override {
    // Both variables are set before build_core and archive->link, so that nothing is looked up in
    // the real home folder.
    env.set("HOME", temp.path().string());
    env.set("KORVALA_NATIVE_DATA", (temp.path() / "korvala").string());
    fs::create_directories(temp.path() / "korvala");
    auto core = korvala_app_lib::build_core((temp.path() / "korvala").string());
    ASSERT_OK(core);
    built = *core;
    tracker = activity::Activity::create(korvala_app_lib::sleep_wake_callback(nullptr, built.link),
                                         std::make_shared<veltra_support::ManualClock>());
    // The third entry is the bridge, which stays null: these tests reach the archive without it.
    context = korvala_app_lib::CallContext{
        {built.handle, built.link, nullptr, tracker, std::make_shared<veltra_network::companion::Launcher>(),
         temp.path() / "korvala"},
        nullptr, nullptr};
    // Needs the filled context, because pairing goes through the same dispatcher as the calls
    // under test.
    bind_device("admin");
    archive.emplace();
    archive->link(temp.path());
  }

  // Binds this device to `role` (as an earlier run would have) and pairs a page as that role.
  void bind_device(const std::string& role) {
    {
      // The inner block ends this lock before the pair call below, since that command works on the
      // same Controller.
      auto lock = built.handle->lock();
      ASSERT_TRUE(lock.has_value());
      korvala_core::Controller& controller = **lock;
      controller.data.device_role = role;
      ASSERT_OK(controller.save());
    }
    // The role doubles as the pin, so bind_device("admin") pairs with the pin "admin" and a
    // member's name pairs as that member.
    auto paired = korvala_app_tests::call(context, "app_api", json{{"path", "pair"}, {"body", {{"pin", role}}}}.dump());
    ASSERT_OK(paired);
    // A second bind_device replaces the token, so later cloud() calls run in the new role's
    // session.
    token = (*paired)["token"].get<std::string>();
  }

  // Two different paths are in play: the outer one selects the command, the one inside `body`
  // selects the backup. For example cloud({{"path", ""}}) sends
  // {"path":"scene/cloud","body":{"path":""},"token":...}.
  korvala_app_lib::Answer cloud(const json& body, const std::string& path = "scene/cloud") {
    return korvala_app_tests::call(context, "app_api", json{{"path", path}, {"body", body}, {"token", token}}.dump());
  }
  // Takes raw text rather than JSON, so that a test can also write a broken, oversized or
  // non-object settings file.
  void settings(const std::string& text) { korvala_app_tests::write_cloud_settings(temp.path(), text); }
  json with_token(const json& token_value) {
    // Starts from settings that work and changes the token alone, so a refusal can only come from
    // the token. The parameter is JSON so that a number can be stored too.
    json s = archive->settings();
    s["token"] = token_value;
    return s;
  }
};

// A table of refusals. The call count in each row fixes where the refusal falls: 0 for the
// settings and request checks, 1 for an answer that the archive did give but that is not accepted.
TEST_F(SceneCloud, FailuresAnswerTheirTextAndCallTheArchiveOnlyWhenTheRequestGotThatFar) {
  const std::string code = archive->token();
  const std::string prefix = korvala_app_lib::scene_cloud::service().device_code_prefix;
  json too_big = archive->settings();
  // The empty pad goes in first so that its key, quotes and comma are part of the measured size.
  // Each 'x' then adds exactly one byte: settings that measure 200 bytes get 7993 of them and end
  // at 8193, one over the limit.
  too_big["pad"] = "";
  too_big["pad"] = std::string(8193 - too_big.dump().size(), 'x');
  ASSERT_EQ(too_big.dump().size(), 8193u);
  json other_origin = archive->settings();
  // Differs by a trailing slash only, which shows that the origin has to match exactly.
  other_origin["origin"] = archive->origin() + "/";
  json disabled = archive->settings();
  // The text "true" instead of the boolean; it must not count as switched on.
  disabled["enabled"] = "true";
  json no_token = archive->settings();
  no_token.erase("token");
  // Names no method, so it runs as a GET. The settings and answer rows share it, because their
  // outcome does not depend on the request.
  const json get = {{"path", kPath}};

  struct Case {
    std::string name;
    std::function<void()> setup;
    json body;
    std::string text;
    std::size_t calls;  // requests the archive saw
  };
  const std::vector<Case> cases = {
      {"HOME not set", [&] { env.unset("HOME"); }, get, "Appopslag ontbreekt", 0},
      {"no cloud.json", [&] { fs::remove(korvala_app_tests::tavendro_folder(temp.path()) / "cloud.json"); }, get,
       "Koppel eerst de online bibliotheek in Tavendro", 0},
      {"cloud.json of 8193 bytes", [&] { settings(too_big.dump()); }, get, "Online instellingen ongeldig", 0},
      {"cloud.json not JSON", [&] { settings("{\"enabled\":true,"); }, get, "Online instellingen ongeldig", 0},
      {"enabled as a text", [&] { settings(disabled.dump()); }, get, "Zet online synchronisatie in Tavendro aan", 0},
      {"another origin", [&] { settings(other_origin.dump()); }, get, "Zet online synchronisatie in Tavendro aan", 0},
      {"settings not an object", [&] { settings("[true]"); }, get, "Zet online synchronisatie in Tavendro aan", 0},
      {"token missing", [&] { settings(no_token.dump()); }, get, "Online apparaatcode ontbreekt", 0},
      {"token a number", [&] { settings(with_token(7).dump()); }, get, "Online apparaatcode ontbreekt", 0},
      {"token with upper-case hex", [&] { settings(with_token(prefix + std::string(64, 'A')).dump()); }, get,
       "Online apparaatcode ongeldig", 0},
      {"token of 77 characters", [&] { settings(with_token(code.substr(0, 77)).dump()); }, get,
       "Online apparaatcode ongeldig", 0},
      {"token of 79 characters", [&] { settings(with_token(code + "a").dump()); }, get, "Online apparaatcode ongeldig",
       0},
      {"token with another prefix", [&] { settings(with_token("x" + code.substr(1)).dump()); }, get,
       "Online apparaatcode ongeldig", 0},
      {"token shorter than the prefix", [&] { settings(with_token(prefix.substr(0, 5)).dump()); }, get,
       "Online apparaatcode ongeldig", 0},
      {"no path", [] {}, {{"method", "GET"}}, "Back-upfunctie ontbreekt", 0},
      {"path a number", [] {}, {{"path", 5}}, "Back-upfunctie ontbreekt", 0},
      {"request a list", [] {}, json::array({kPath}), "Back-upfunctie ontbreekt", 0},
      {"method POST", [] {}, {{"method", "POST"}, {"path", kPath}}, "Ongeldige online back-upfunctie", 0},
      {"method get", [] {}, {{"method", "get"}, {"path", kPath}}, "Ongeldige online back-upfunctie", 0},
      {"another key", [] {}, {{"path", kPath}, {"transport", false}}, "Ongeldige online back-upfunctie", 0},
      {"transport with a path", [] {}, {{"transport", true}, {"path", ""}}, "Ongeldige online back-upfunctie", 0},
      {"empty path with DELETE", [] {}, {{"method", "DELETE"}, {"path", ""}}, "Back-up ontbreekt", 0},
      {"id without hyphens", [] {}, {{"path", "/3f2b8c1e9d4a4e6b8a710c5d2e9f4b13"}}, "Onbekende online back-up", 0},
      {"id without the leading slash", [] {}, {{"path", SceneArchive::kUuid}}, "Onbekende online back-up", 0},
      {"id with a trailing slash", [] {}, {{"path", kPath + "/"}}, "Onbekende online back-up", 0},
      {"id with another character", [] {}, {{"path", "/3f2b8c1e-9d4a-4e6b-8a71-0c5d2e9f4b1g"}},
       "Onbekende online back-up", 0},
      {"request over 3 MiB", [] {},
       {{"method", "PUT"}, {"path", kPath}, {"body", std::string(korvala_app_lib::scene_cloud::kMaxRequestBytes, 'x')}},
       "Back-up is te groot", 0},
      {"direct_only a text, before the settings are read",
       [&] { fs::remove(korvala_app_tests::tavendro_folder(temp.path()) / "cloud.json"); },
       {{"path", kPath}, {"direct_only", "ja"}}, "Ongeldige transportkeuze", 0},
      {"answer not JSON", [&] { archive->answer_with(Reply{.body = "<html>"}); }, get,
       "Ongeldig antwoord van online back-ups", 1},
      {"204 with an empty body", [&] { archive->answer_with(Reply{.status = 204}); }, get,
       "Ongeldig antwoord van online back-ups", 1},
      {"answer of 3 MiB plus one byte",
       [&] { archive->answer_with(Reply{.body = "\"" + std::string(korvala_app_lib::scene_cloud::kMaxAnswerBytes - 1, 'a') + "\""}); },
       get, "Online back-up is te groot", 1},
      {"answer over 3 MiB without a length",
       [&] {
         // Without a Content-Length the size is not known beforehand, so the limit has to hold for
         // the bytes as they are read. The body is 100 bytes over it.
         archive->answer_with(Reply{.body = std::string(korvala_app_lib::scene_cloud::kMaxAnswerBytes + 100, ' '),
                                    .close_delimited = true});
       },
       get, "Online back-up is te groot", 1},
      {"answer broken off", [&] { archive->answer_with(Reply{.body = "{\"items\":", .content_length = 4000}); }, get,
       "Download onderbroken", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    korvala_app_tests::Env case_env;
    // Undoes the row that unsets HOME. Rows share one fixture, so whatever a setup may change is
    // put back before the next setup runs.
    env.set("HOME", temp.path().string());
    // Drops the scripted reply of an earlier row, which would otherwise answer this one.
    archive->answer_normally();
    // Writes the working settings again, since earlier rows remove or overwrite cloud.json.
    archive->link(temp.path());
    // The archive keeps counting over all rows, so only the difference is compared: 2 requests
    // before and 3 after means that this row made 1.
    const std::size_t before = archive->request_count();
    // Runs after the resets above; before them its change would be undone.
    c.setup();
    EXPECT_FAILS_WITH(cloud(c.body), c.text);
    EXPECT_EQ(archive->request_count() - before, c.calls);
  }
}

TEST_F(SceneCloud, AnArchiveThatCannotBeReachedAnswersThatLocalFilesAreKept) {
  // A loopback port that was free a moment ago: nothing listens there.
  std::uint16_t port = 0;
  {
    // Port 0 lets the system choose a free port. The listener closes at the end of the block, so
    // the later connection finds nobody there.
    auto listener = veltra_network::TcpListener::bind_loopback(0);
    ASSERT_OK(listener);
    port = *listener->local_port();
  }
  const std::string nowhere = "https://127.0.0.1:" + std::to_string(port);
  // The expected origin and the one in the settings must change together. With only one of them
  // changed, the origin check would answer first and no connection would be tried.
  veltra_network::updates::set_origin_for_tests({nowhere, veltra_network::updates::origin().test_ca_pem});
  json s = archive->settings();
  s["origin"] = nowhere;
  settings(s.dump());
  EXPECT_FAILS_WITH(cloud({{"path", kPath}}), "Online back-ups tijdelijk niet bereikbaar; lokale bestanden behouden");
}

// The accepted side of the size limit; the table above refuses the same kind of file at 8193
// bytes.
TEST_F(SceneCloud, SettingsOfExactly8192BytesAreRead) {
  json s = archive->settings();
  // Same padding as for the oversized file: measure with an empty pad, then fill up to the exact
  // size.
  s["pad"] = "";
  s["pad"] = std::string(8192 - s.dump().size(), 'x');
  settings(s.dump());
  const auto answer = cloud({{"path", ""}});
  ASSERT_OK(answer);
  EXPECT_EQ((*answer)["status"], 200);
  // Upper-case hexadecimal digits pass in a backup id (only the device code must be lower case).
  ASSERT_OK(cloud({{"path", "/3F2B8C1E-9D4A-4E6B-8A71-0C5D2E9F4B13"}}));
  // The id arrives as it was typed, not turned into lower case.
  EXPECT_EQ(archive->requests().back().target, kRoot + "/3F2B8C1E-9D4A-4E6B-8A71-0C5D2E9F4B13");
}

// Two deletes of the same item: one without an expected version, which the archive refuses with
// 409, and one with version 1, which it accepts.
TEST_F(SceneCloud, DeleteReachesTheItemWithTheBearerCodeAndTheJsonNull) {
  const auto answer = cloud({{"method", "DELETE"}, {"path", kPath}});
  ASSERT_OK(answer);
  ASSERT_EQ(archive->request_count(), 1u);
  const auto seen = archive->requests()[0];
  EXPECT_EQ(seen.method, "DELETE");
  EXPECT_EQ(seen.target, kRoot + kPath);
  EXPECT_EQ(seen.headers.at("authorization"), "Bearer " + archive->token());
  EXPECT_EQ(seen.headers.at("content-type"), "application/json");
  // A request without a `body` still sends a JSON document, the four characters null, and not an
  // empty body.
  EXPECT_EQ(seen.body, "null");
  // The archive's refusal comes back as its answer, not as a failure.
  EXPECT_EQ(*answer, (json{{"status", 409},
                           {"value", {{"error", "Online versie is intussen veranderd"}}},
                           {"via_bridge", nullptr}}));

  // The stored item is at version 1, so this expectation matches and the delete goes through.
  const auto deleted = cloud({{"method", "DELETE"}, {"path", kPath}, {"body", {{"expected_version", 1}}}});
  ASSERT_OK(deleted);
  // The delete raises the version from 1 to 2. via_bridge is null because the call did not go
  // through Tavendro's proxy.
  EXPECT_EQ(*deleted, (json{{"status", 200}, {"value", {{"protected", false}, {"version", 2}}}, {"via_bridge", nullptr}}));
  EXPECT_EQ(archive->requests()[1].body, R"({"expected_version":1})");
}

TEST_F(SceneCloud, GetSendsNoBodyAndIsTheDefault) {
  // Only an empty path: a GET of the collection, whatever `body` says.
  ASSERT_OK(cloud({{"path", ""}, {"body", {{"ignored", true}}}}));
  // A method that is not a text counts as absent and becomes GET, whereas the text "get" is
  // refused in the table above.
  ASSERT_OK(cloud({{"method", 7}, {"path", kPath}}));
  ASSERT_EQ(archive->request_count(), 2u);
  for (const auto& seen : archive->requests()) {
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.body, "");
    // No content type either: the header goes only with requests that carry a body.
    EXPECT_EQ(seen.headers.count("content-type"), 0u);
  }
  EXPECT_EQ(archive->requests()[0].target, kRoot);
  EXPECT_EQ(archive->requests()[1].target, kRoot + kPath);

  // PUT and PATCH carry their body as JSON.
  const json put = {{"backup", {{"id", SceneArchive::kUuid}}}, {"protected", true}};
  // Index 2 below is this request, after the two GETs. The body is compared as parsed JSON, so key
  // order and spacing do not matter.
  const auto stored = cloud({{"method", "PUT"}, {"path", kPath}, {"body", put}});
  ASSERT_OK(stored);
  EXPECT_EQ(archive->requests()[2].method, "PUT");
  EXPECT_EQ(json::parse(archive->requests()[2].body), put);
  // PUT moves the item from version 1 to 2. The PATCH that follows expects 2 and gets 3, so the
  // order of these calls matters.
  EXPECT_EQ((*stored)["value"], (json{{"protected", true}, {"version", 2}}));
  const auto patched =
      cloud({{"method", "PATCH"}, {"path", kPath}, {"body", {{"expected_version", 2}, {"protected", false}}}});
  ASSERT_OK(patched);
  EXPECT_EQ((*patched)["value"], (json{{"protected", false}, {"version", 3}}));
}

TEST_F(SceneCloud, HttpErrorsAndRedirectsComeBackUnfollowed) {
  // A well-formed id that the archive does not hold: the 404 is an answer with a status, and the
  // call itself succeeds.
  const auto missing = cloud({{"path", "/00000000-0000-4000-8000-000000000000"}});
  ASSERT_OK(missing);
  EXPECT_EQ(*missing, (json{{"status", 404},
                            {"value", {{"error", "Online back-up bestaat niet (meer)"}}},
                            {"via_bridge", nullptr}}));

  // A redirect is handled like other statuses: its JSON body becomes the value and the Location is
  // ignored.
  archive->answer_with(Reply{.status = 302,
                             .headers = {{"Location", archive->origin() + kRoot}},
                             .body = R"({"error":"verhuisd"})"});
  const auto moved = cloud({{"path", kPath}});
  ASSERT_OK(moved);
  EXPECT_EQ((*moved)["status"], 302);
  EXPECT_EQ((*moved)["value"], (json{{"error", "verhuisd"}}));
  // The same redirect without a body fails, since an empty body is not JSON whatever the status
  // says.
  archive->answer_with(Reply{.status = 302, .headers = {{"Location", archive->origin() + kRoot}}});
  EXPECT_FAILS_WITH(cloud({{"path", kPath}}), "Ongeldig antwoord van online back-ups");
  EXPECT_EQ(archive->request_count(), 3u);  // never the Location
}

TEST_F(SceneCloud, AnAnswerOfExactlyThreeMebibytesIsAccepted) {
  // Two bytes are left for the quotes around the text, so the whole body is exactly the limit. The
  // table's refused answer has one 'a' more.
  const std::string text(korvala_app_lib::scene_cloud::kMaxAnswerBytes - 2, 'a');
  archive->answer_with(Reply{.body = "\"" + text + "\""});
  const auto answer = cloud({{"path", kPath}});
  ASSERT_OK(answer);
  // Compares sizes through a reference, which avoids copying 3 MiB and printing it when the check
  // fails.
  EXPECT_EQ((*answer)["value"].get_ref<const std::string&>().size(), text.size());
}

TEST_F(SceneCloud, TheTransportQueryReadsNoSettingsAndCallsNoArchive) {
  // With the folder gone, a query that read the settings would fail with the text about linking
  // the online library.
  fs::remove_all(korvala_app_tests::tavendro_folder(temp.path()));
  const auto answer = cloud({{"transport", true}});
  ASSERT_OK(answer);
  // Without a proxy the state has just these two fields, and the answer has no via_bridge beside
  // them.
  EXPECT_EQ(*answer, (json{{"status", 200}, {"value", {{"available", false}, {"on_request", false}}}}));
  EXPECT_EQ(archive->request_count(), 0u);
  // Only the value true makes it the transport query.
  EXPECT_FAILS_WITH(cloud({{"transport", 1}}), "Back-upfunctie ontbreekt");
}

// The proxy plays two parts: it answers the state query itself with the canned text, and it
// carries the calls for the archive.
TEST_F(SceneCloud, ThroughTavendrosProxyTheRouteStateAndMarkersFollowTheRequest) {
  veltra_network::testing::FakeProxy proxy(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n"
      R"({"available":true,"availability_revision":3,"on_request":true,"via_bridge":true})");
  // Written into the fake HOME before the first call, so that the calls find the proxy's port
  // there.
  veltra_network::testing::write_gateway_file(
      temp.path(), veltra_network::testing::gateway_json(proxy.port(), std::string(64, 'c')));

  const auto state = cloud({{"transport", true}});
  ASSERT_OK(state);
  // The proxy's state is passed on whole, including the revision and via_bridge.
  EXPECT_EQ((*state)["value"],
            (json{{"available", true}, {"availability_revision", 3}, {"on_request", true}, {"via_bridge", true}}));

  const auto direct = cloud({{"path", kPath}, {"direct_only", true}});
  ASSERT_OK(direct);
  EXPECT_EQ((*direct)["via_bridge"], true);
  ASSERT_OK(cloud({{"path", kPath}, {"direct_only", false}}));
  // Two connections for three calls: the state query opens no tunnel.
  const auto connects = proxy.connects();
  ASSERT_EQ(connects.size(), 2u);
  EXPECT_EQ(connects[0].headers.count("x-veltra-direct-only"), 1u);
  // The marker is left out for false rather than sent with a false value, so its presence alone
  // carries the choice.
  EXPECT_EQ(connects[1].headers.count("x-veltra-direct-only"), 0u);
  // Both tunnelled calls did reach the archive; the state query did not.
  EXPECT_EQ(archive->request_count(), 2u);
}

TEST_F(SceneCloud, TheAccessCheckIsTheListOfScenes) {
  const json body = {{"path", kPath}};
  // The expected text is taken from scene/list instead of being written out, so the test compares
  // the two checks and not their wording.
  const auto listed = korvala_app_tests::call(context, "app_api", R"({"path":"scene/list","token":"alt"})");
  ASSERT_FALSE(listed.ok());
  for (const char* path : {"scene/cloud", "scene/open-management"}) {
    SCOPED_TRACE(path);
    EXPECT_FAILS_WITH(
        korvala_app_tests::call(context, "app_api", json{{"path", path}, {"body", body}, {"token", "alt"}}.dump()),
        listed.error());
  }
  EXPECT_EQ(archive->request_count(), 0u);

  // A poisoned Controller lock answers its own text.
  built.handle->poison();
  // Last in the test, because the lock stays poisoned for whatever would follow.
  EXPECT_FAILS_WITH(cloud(body), "Korvala bezet");
  EXPECT_EQ(archive->request_count(), 0u);
}

// A call that changes the band's online backups needs Beheer on this device, as the changing
// scene paths do; a member's session still reads them and asks for the route's state.
TEST_F(SceneCloud, OnlyBeheerChangesTheOnlineBackups) {
  // Replaces the admin session from SetUp with that of a member.
  bind_device("Velko");
  // POST and "get" are not valid methods even for admin. Here they get the refusal about Beheer,
  // so the role is checked before the method.
  for (const char* method : {"PUT", "PATCH", "DELETE", "POST", "get"}) {
    SCOPED_TRACE(method);
    EXPECT_FAILS_WITH(cloud({{"method", method}, {"path", kPath}, {"body", {{"expected_version", 1}}}}),
                      "Deze actie is alleen voor Beheer op een beheertoestel");
  }
  EXPECT_EQ(archive->request_count(), 0u);
  ASSERT_OK(cloud({{"path", kPath}}));
  ASSERT_OK(cloud({{"method", "GET"}, {"path", ""}}));
  // A method of 7 runs as a GET, so the role check has to read it the same way and let it pass.
  ASSERT_OK(cloud({{"method", 7}, {"path", kPath}}));
  ASSERT_OK(cloud({{"transport", true}}));
  // Three and not four: the transport query calls no archive.
  ASSERT_EQ(archive->request_count(), 3u);
  for (const auto& seen : archive->requests()) EXPECT_EQ(seen.method, "GET");
  // The session check still comes first.
  token = "alt";
  const auto listed = korvala_app_tests::call(context, "app_api", R"({"path":"scene/list","token":"alt"})");
  ASSERT_FALSE(listed.ok());
  // This session is both unknown and asking for a change; the session's error wins.
  EXPECT_FAILS_WITH(cloud({{"method", "DELETE"}, {"path", kPath}}), listed.error());
}

TEST_F(SceneCloud, TheDeviceCodeIsNeverInAnAnswerOrTheLog) {
  const std::string code = archive->token();
  // The search uses the part after the prefix alone, so a copy of the code that lost its prefix is
  // found as well.
  const std::string digits = code.substr(korvala_app_lib::scene_cloud::service().device_code_prefix.size());
  std::vector<std::string> seen;
  // Keeps what a caller would see: the answer's JSON on success, the error text on failure.
  const auto keep = [&](const korvala_app_lib::Answer& answer) {
    seen.push_back(answer.ok() ? answer->dump() : answer.error());
  };
  keep(cloud({{"path", kPath}}));
  keep(cloud({{"method", "DELETE"}, {"path", kPath}}));
  archive->answer_with(Reply{.body = "{"});
  keep(cloud({{"path", kPath}}));
  archive->answer_with(Reply{.body = "{\"a\":", .content_length = 100});
  keep(cloud({{"path", kPath}}));
  keep(cloud({{"path", "/x"}}));
  // The stored code is now one character too long and is refused. An error that quoted it would
  // still contain the digits searched for.
  settings(with_token(code + "0").dump());
  keep(cloud({{"path", kPath}}));
  for (const auto& line : veltra_network::diagnostics::logs("korvala")) seen.push_back(line);
  // One text for each of the six calls above, so the search below cannot pass on an empty list.
  ASSERT_GE(seen.size(), 6u);
  for (const auto& text : seen) {
    EXPECT_EQ(text.find(digits), std::string::npos) << text;
  }
  for (const auto& entry : fs::recursive_directory_iterator(temp.path())) {
    // cloud.json is the one file that has to hold the code; other files under HOME must not.
    if (!entry.is_regular_file() || entry.path().filename() == "cloud.json") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    // The extra parentheses around the first iterator keep this line from being read as a function
    // declaration.
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find(digits), std::string::npos) << entry.path();
  }
}

// A stand-in opener on PATH that records its arguments, one per line.
void install_opener(const fs::path& bin, const fs::path& record) {
  fs::create_directories(bin);
  // Writes to a .tmp name and renames it afterwards, so a test that waits for the record never
  // reads half of it.
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >'" << record.string()
                                  << ".tmp'\nmv '" << record.string() << ".tmp' '" << record.string() << "'\n";
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
}

TEST_F(SceneCloud, OpenManagementStartsTheOpenerOnTheManagementPage) {
  const fs::path record = temp.path() / "opened.txt";
  install_opener(temp.path() / "bin", record);
  veltra_network::testing::EnvGuard path;
  path.set("PATH", (temp.path() / "bin").string() + ":/usr/bin:/bin");
  const auto answer = cloud(json::object(), "scene/open-management");
  ASSERT_OK(answer);
  EXPECT_EQ(*answer, (json{{"opened", true}}));
  // The command does not wait for the opener, so the test polls: at most 400 times 50 ms, or 20
  // seconds.
  for (int i = 0; i < 400 && !fs::exists(record); ++i) {
    veltra_support::system_clock()->sleep_for(std::chrono::milliseconds(50));
  }
  // One line in the record means one argument: the page's address and nothing else.
  EXPECT_EQ(veltra_testing::read_file(record), korvala_app_lib::scene_cloud::service().management_page + "\n");
  EXPECT_EQ(archive->request_count(), 0u);

  // This folder is never created, so no opener can be found on PATH.
  path.set("PATH", (temp.path() / "empty").string());
  EXPECT_FAILS_WITH(cloud(json::object(), "scene/open-management"), "Browser kon niet openen");
}

}  // namespace
