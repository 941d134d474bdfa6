// The app API's order of checks, the session and pairing, the soundcheck fence and the table.
#include "controller/api_fixture.hpp"
#include "iem/session_fixture.hpp"

#include <veltra_network/updates.hpp>
#include <veltra_support/random.hpp>

namespace korvala_core::testing {
namespace {

using nlohmann::json;

constexpr const char* kExpired = "Sessie verlopen. Koppel de app opnieuw.";
constexpr const char* kFence = "Soundcheck bezig: rond de check af voordat je andere instellingen of mixen wijzigt";

// The text form of a UUID has its version digit at index 14 and its variant digit at index 19, so
// 0f8fad5b-d9cb-469f-a165-70867728950e passes with '4' and 'a'. The UUID check stands first
// because && then skips the indexing for a string that failed it.
bool is_lower_v4(const std::string& token) {
  return veltra_support::is_lower_uuid(token) && token[14] == '4' && std::string("89ab").find(token[19]) != std::string::npos;
}

// A missing token and one that was never issued get the same text. The unknown path sync/now gets
// it too, so the session is checked before the path is looked up. Bootstrap and pair need no
// token, but they still refuse a body that is not an object.
TEST_F(ApiTest, WithoutSessionOnlyBootstrapAndPairAnswer) {
  EXPECT_FAILS_WITH(call("state"), kExpired);
  EXPECT_FAILS_WITH(call("sync/now"), kExpired);
  EXPECT_FAILS_WITH(call("state", json::object(), std::string("not-a-token")), kExpired);
  auto boot = call("bootstrap");
  ASSERT_OK(boot);
  EXPECT_EQ(*boot, json::parse(R"({"beheer_device": false, "device_owner": null, "device_role": null})"));
  EXPECT_FAILS_WITH(call("bootstrap", json::array()), "Bericht moet een JSON-object zijn");
  EXPECT_FAILS_WITH(call("pair", json(3)), "Bericht moet een JSON-object zijn");
}

// The array body alone would make bootstrap and pair fail with the text about a JSON object.
// Getting the pause text instead shows that the pause is checked before the body, and the valid
// token shows that a session does not help either.
TEST_F(ApiTest, PausedRefusesEverythingFirst) {
  std::string token = pair("Velko");
  c().paused = true;
  for (const char* path : {"bootstrap", "pair", "state", "song"}) {
    SCOPED_TRACE(path);
    EXPECT_FAILS_WITH(call(path, json::array(), token), "App gepauzeerd na zes uur; open de app opnieuw");
  }
}

TEST_F(ApiTest, PairBindsTheDeviceAndHandsOutOneToken) {
  auto paired = call("pair", json{{"pin", "Velko"}});
  ASSERT_OK(paired);
  EXPECT_EQ((*paired)["role"], "Velko");
  const std::string first = (*paired)["token"].get<std::string>();
  EXPECT_TRUE(is_lower_v4(first)) << first;
  EXPECT_EQ(file_json()["device_role"], "Velko");
  EXPECT_EQ(file_json()["device_owner"], "Velko");

  // The file is compared once, after the whole run of refused pairings, so a refusal that still
  // changed the stored text would show up there.
  const std::string saved = file_text();
  EXPECT_FAILS_WITH(call("pair", json{{"pin", "Zeft"}}), "Dit apparaat is ingesteld voor een andere gebruiker");
  EXPECT_FAILS_WITH(call("pair", json{{"pin", "admin"}}),
                    "Dit toestel heeft lidtoegang. Beheerrechten zijn niet bevestigd.");
  EXPECT_FAILS_WITH(call("pair", json{{"pin", "X"}}), "Kies je eigen naam of beheer");
  // Names are matched with their capitals: "velko" is an unknown name, even though Velko owns this
  // device.
  EXPECT_FAILS_WITH(call("pair", json{{"pin", "velko"}}), "Kies je eigen naam of beheer");
  EXPECT_FAILS_WITH(call("pair", json::object()), "App-gebruiker moet tekst zijn");
  EXPECT_FAILS_WITH(call("pair", json{{"pin", 5}}), "App-gebruiker moet tekst zijn");
  EXPECT_EQ(file_text(), saved);

  // A refused pairing leaves the session alone; a second pairing ends it.
  EXPECT_FAILS_WITH(as(first, "sync/now"), "Onbekende app-actie");
  auto again = call("pair", json{{"pin", "Velko"}});
  ASSERT_OK(again);
  const std::string second = (*again)["token"].get<std::string>();
  EXPECT_NE(second, first);
  // sync/now exists in no table, which makes it a probe for the session: "Onbekende app-actie"
  // means the token was accepted, kExpired means it was not.
  EXPECT_FAILS_WITH(as(first, "sync/now"), kExpired);
  EXPECT_FAILS_WITH(as(second, "sync/now"), "Onbekende app-actie");
}

TEST_F(ApiTest, TheSessionDoesNotSurviveARestart) {
  std::string token = pair("Velko");
  // The new Controller reads the same data file, so the device binding comes back, but the token
  // lived only in the old object.
  start();
  EXPECT_FAILS_WITH(as(token, "sync/now"), kExpired);
}

TEST_F(ApiTest, PairAsBeheerOnABeheerDevice) {
  store([](Data& d) { d.device_role = "admin"; });
  auto boot = call("bootstrap");
  ASSERT_OK(boot);
  EXPECT_EQ(*boot, json::parse(R"({"beheer_device": true, "device_owner": null, "device_role": "admin"})"));
  auto paired = call("pair", json{{"pin", "admin"}});
  ASSERT_OK(paired);
  EXPECT_EQ((*paired)["role"], "admin");
  // Beheer is not a band member, so pairing as admin binds no owner. A null field and an absent
  // one both pass here.
  EXPECT_FALSE(file_json()["device_owner"].is_string());
}

TEST_F(ApiTest, AFailedSaveDuringPairingIssuesNoToken) {
  // A directory under the name mixes.tmp makes the save fail. Other tests use the same trick to
  // provoke a storage error.
  std::filesystem::create_directory(dir_.path() / "mixes.tmp");
  auto paired = call("pair", json{{"pin", "Velko"}});
  ASSERT_FALSE(paired.ok());
  // Memory has to roll back along with the refused save. A role or owner left behind would be
  // written by the next save that succeeds, although this pairing reported failure.
  EXPECT_FALSE(c().session_token.has_value());
  EXPECT_FALSE(c().data.device_role.has_value());
  EXPECT_FALSE(c().data.device_owner.has_value());
}

TEST_F(ApiTest, ValidTokenWithoutLocalRole) {
  std::string token = pair("Velko");
  // Pairing sets both fields, so they are cleared afterwards and in memory only. That leaves a
  // valid token on a device from which no role can be derived.
  c().data.device_role.reset();
  c().data.device_owner.reset();
  EXPECT_FAILS_WITH(as(token, "state"), "Kies eerst je eigen mix");
}

TEST_F(ApiTest, TheMemberOfTheCall) {
  std::string token = pair("Velko");
  EXPECT_FAILS_WITH(as(token, "mix/send", json{{"member", "Zeft"}}), "Je kunt alleen je eigen monitormix bedienen");
  // The member argument wins over the body's member.
  EXPECT_FAILS_WITH(call("mix/send", json{{"member", "Velko"}}, token, std::string("Zeft")),
                    "Je kunt alleen je eigen monitormix bedienen");
  // The reverse of the case above: the body asks for Zeft, which Velko may not have, yet the call
  // succeeds because the argument replaces the body's member.
  auto own = call("profiles/export", json{{"member", "Zeft"}}, token, std::string("Velko"));
  ASSERT_OK(own);
  EXPECT_EQ((*own)["member"], "Velko");
  // A member that is not a text is no request for another member.
  auto numeric = as(token, "profiles/export", json{{"member", 7}});
  ASSERT_OK(numeric);
  EXPECT_EQ((*numeric)["member"], "Velko");
}

// Admin may name a known band member and gets Vrosk when none is named. A member role may name
// only itself, and "velko" in lower case is refused even without a request.
TEST_F(ApiTest, MemberRules) {
  EXPECT_EQ(*c().member("admin", std::nullopt), "Vrosk");
  EXPECT_EQ(*c().member("admin", std::string("Zeft")), "Zeft");
  EXPECT_FAILS_WITH(c().member("admin", std::string("Bob")), "Onbekend bandlid");
  EXPECT_EQ(*c().member("Velko", std::string("Velko")), "Velko");
  EXPECT_FAILS_WITH(c().member("Velko", std::string("Zeft")), "Je kunt alleen je eigen monitormix bedienen");
  EXPECT_FAILS_WITH(c().member("velko", std::nullopt), "Je kunt alleen je eigen monitormix bedienen");
  EXPECT_OK(c().admin("admin"));
  EXPECT_FAILS_WITH(c().admin("Velko"), "Deze actie is alleen voor beheer");
}

// The first three paths match no row: capitals count, and a known prefix such as mix/ is not
// enough. The next three do exist and answer with what they miss: the Beheer right, a mixer
// connection, a search that was started.
TEST_F(ApiTest, PathTableRefusalsForAMemberDevice) {
  std::string token = pair("Velko");
  EXPECT_FAILS_WITH(as(token, "sync/now"), "Onbekende app-actie");
  EXPECT_FAILS_WITH(as(token, "Song"), "Onbekende app-actie");
  EXPECT_FAILS_WITH(as(token, "mix/unknown"), "Onbekende app-actie");
  EXPECT_FAILS_WITH(as(token, "recorder/host"), "Deze actie is alleen voor Beheer op een beheertoestel");
  EXPECT_FAILS_WITH(as(token, "mix/duck"), "Verbind eerst met de X32");
  EXPECT_FAILS_WITH(as(token, "network/rescan"), "Start eerst automatisch zoeken");
  auto status = as(token, "network/status");
  ASSERT_OK(status);
  EXPECT_EQ(*status, json::parse(R"({"started": false, "mixers": [], "managers": []})"));
  // Stopping a search that never started is no error and gives the same answer as asking for the
  // status.
  auto stopped = as(token, "network/stop");
  ASSERT_OK(stopped);
  EXPECT_EQ(*stopped, *status);
}

TEST_F(ApiTest, DisconnectTwiceRenewsTheConnectionId) {
  std::string token = pair("Velko");
  c().live_error = "oud";
  const std::string before = c().connection_id;
  // The second round disconnects when there is nothing left to disconnect and must give the same
  // answer. The id is compared after both rounds, so the test does not tell which of them renewed
  // it.
  for (int i = 0; i < 2; ++i) {
    auto answer = as(token, "live/disconnect");
    ASSERT_OK(answer);
    EXPECT_EQ(*answer, json::parse(R"({"connected": false})"));
  }
  EXPECT_NE(c().connection_id, before);
  EXPECT_FALSE(c().live_error.has_value());
}

TEST_F(ApiTest, OwnerRequiredPaths) {
  // Role admin without a stored owner allows pairing but gives no band member to work for, and
  // both paths below need one.
  store([](Data& d) { d.device_role = "admin"; });
  std::string token = pair("admin");
  EXPECT_FAILS_WITH(as(token, "inspect/read", json{{"section", "mix"}, {"channel", 0}}),
                    "Kies eerst de vaste gebruiker van dit apparaat");
  EXPECT_FAILS_WITH(as(token, "peer/join"), "Kies eerst het vaste bandlid van dit apparaat");
}

TEST_F(ApiTest, SoundcheckFence) {
  std::string token = pair("Velko");
  c().soundcheck_view = soundcheck::View{json{{"fence", true}}, std::nullopt, c().clock->steady_now()};
  // Checked up front, because without a raised fence the loop over the allowed paths would pass
  // without proving anything.
  ASSERT_TRUE(c().soundcheck_fenced());
  // The lights' internet check goes to a loopback port nobody listens on.
  veltra_network::updates::set_origin_for_tests({"https://127.0.0.1:1", ""});

  // Allowed paths reach their rows (which answer that they are not built yet).
  for (const char* path : {"state", "peer/status", "status/lights", "network/status"}) {
    auto answer = as(token, path);
    // An allowed path may still fail for a reason of its own; only the fence text counts as a
    // failure here.
    if (!answer.ok()) {
      EXPECT_NE(answer.error(), kFence) << path;
    }
  }
  EXPECT_OK(call("bootstrap"));
  EXPECT_FAILS_WITH(as(token, "user/switch", json{{"role", "Velko"}}), kFence);
  EXPECT_FAILS_WITH(as(token, "mix/send"), kFence);
  EXPECT_FAILS_WITH(as(token, "song", json{{"title", "X"}}), kFence);
  // The unknown path gets the fence text instead of "Onbekende app-actie", so the fence is checked
  // before the table.
  EXPECT_FAILS_WITH(as(token, "sync/now"), kFence);
}

TEST_F(ApiTest, ListenAlongGuardCatchesMixAndProfilePathsOnly) {
  std::string token = pair("Velko");
  // No session is set here: a load error in the listen-along state is enough to switch these paths
  // off.
  c().iem.load_error = "Journaal onleesbaar";
  constexpr const char* kGuard = "Een andere gebruiker luistert mee via deze brug; bediening staat tijdelijk uit";
  EXPECT_FAILS_WITH(as(token, "mix/undo"), kGuard);
  EXPECT_FAILS_WITH(as(token, "profile/save"), kGuard);
  // This path does not exist, yet the guard answers, so it acts before the table lookup. By
  // contrast, profiles/export passes, although it differs from the profile/ paths by a single
  // letter.
  EXPECT_FAILS_WITH(as(token, "mix/nothing"), kGuard);
  EXPECT_OK(as(token, "profiles/export"));
}

TEST_F(ApiTest, ListenAlongSessionOfTheOwner) {
  std::string token = pair("Velko");
  c().iem.session = iem::testing::session_of("Velko", "Zeft", "listening");
  // The owner listens along: the guard lets the call through to the mix checks.
  EXPECT_FAILS_WITH(as(token, "mix/undo"), "Herstel eerst je IEM-mix; alleen de bevestigde meeluistermix is bedienbaar");
  EXPECT_FAILS_WITH(as(token, "mix/fx"), "FX-bediening vraagt je eigen mix of een bevestigde IEM-meeluistermix");
  EXPECT_FAILS_WITH(as(token, "profiles/import"),
                    "Keer eerst terug naar je eigen IEM-mix; de faders zijn tijdelijk vergrendeld");
  // The same two names swapped: now Zeft is the one listening along, so the session paired as
  // Velko meets the guard instead of the mix checks.
  c().iem.session = iem::testing::session_of("Zeft", "Velko", "listening");
  EXPECT_FAILS_WITH(as(token, "mix/undo"),
                    "Een andere gebruiker luistert mee via deze brug; bediening staat tijdelijk uit");
}

TEST_F(ApiTest, FxCheckOnTheOwnMix) {
  std::string token = pair("Velko");
  auto own = as(token, "mix/fx");
  // Without a mixer the call fails either way. The point is that it fails on something later than
  // the check for the own mix.
  ASSERT_FALSE(own.ok());
  EXPECT_NE(own.error(), "FX-bediening vraagt je eigen mix of een bevestigde IEM-meeluistermix");
  c().iem.session = iem::testing::session_of("Velko", "Zeft", "listening");
  // Marking the session as verified is not enough by itself: with Velko in this "listening"
  // session, mix/fx stays refused.
  c().iem.verified = true;
  EXPECT_FAILS_WITH(as(token, "mix/fx"), "FX-bediening vraagt je eigen mix of een bevestigde IEM-meeluistermix");
}

TEST_F(ApiTest, BootstrapShowsTheBridgeRoleUnderMemberRights) {
  // The rights carry the same id as suite_device_id, so they apply, and "member" overrules the
  // stored admin role. Bootstrap therefore reports no Beheer device and shows the bridge role Zeft
  // where it would otherwise show admin.
  store([](Data& d) {
    d.device_role = "admin";
    d.bridge_role = "Zeft";
    d.suite_device_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    d.online_rights = OnlineRights{"0f8fad5b-d9cb-469f-a165-70867728950e", "member"};
  });
  auto boot = call("bootstrap");
  ASSERT_OK(boot);
  EXPECT_EQ(*boot, json::parse(R"({"beheer_device": false, "device_owner": null, "device_role": "Zeft"})"));
}

}  // namespace
}  // namespace korvala_core::testing
