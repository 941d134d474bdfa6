// Device owner, Beheer right, local role, user switch, online bindings and identity changes.
#include "controller/api_fixture.hpp"

namespace korvala_core::testing {
namespace {

using nlohmann::json;

// Two different well-formed ids, needed to tell rights for this device from rights for another
// one.
constexpr const char* kSuite = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kOther = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// A member role doubles as the owner while none is stored. "admin" is no band member and gives no
// owner, and a stored owner counts whatever the role is.
TEST_F(ApiTest, DeviceOwnerFallsBackToAMemberRole) {
  c().data.device_role = "Velko";
  EXPECT_EQ(c().device_owner(), "Velko");
  c().data.device_role = "admin";
  EXPECT_EQ(c().device_owner(), std::nullopt);
  c().data.device_owner = "Zeft";
  EXPECT_EQ(c().device_owner(), "Zeft");
}

TEST_F(ApiTest, BeheerRightLocalAndOnline) {
  c().data.device_role = "admin";
  EXPECT_TRUE(c().explicit_beheer());
  EXPECT_OK(c().require_beheer());
  c().data.suite_device_id = kSuite;
  // Once online rights exist they decide, and the local admin role no longer counts.
  c().data.online_rights = OnlineRights{kSuite, "member"};
  EXPECT_FALSE(c().explicit_beheer());
  EXPECT_FAILS_WITH(c().require_beheer(), "Deze actie is alleen voor Beheer op een beheertoestel");
  // The role says beheer, but the id is not the one this device is bound to, so the right does not
  // count.
  c().data.online_rights = OnlineRights{kOther, "beheer"};
  EXPECT_FALSE(c().explicit_beheer());
  c().data.online_rights = OnlineRights{kSuite, "beheer"};
  EXPECT_TRUE(c().explicit_beheer());
  // The other way round: matching beheer rights are enough, even with a member as device role and
  // no bridge role.
  c().data.device_role = "Velko";
  c().data.bridge_role.reset();
  EXPECT_TRUE(c().explicit_beheer());
}

TEST_F(ApiTest, LocalRoleRules) {
  EXPECT_EQ(c().local_role(), std::nullopt);
  c().data.device_role = "Velko";
  EXPECT_EQ(c().local_role(), "Velko");
  // The user being shown goes before the device role.
  c().user = "Zeft";
  EXPECT_EQ(c().local_role(), "Zeft");
  // "admin" as the shown user on a device that lost its Beheer right falls back to the owner.
  c().user = "admin";
  EXPECT_EQ(c().local_role(), "Velko");
  // A bridge role of admin gives the device its Beheer right back, so the shown user "admin" is
  // accepted again.
  c().data.bridge_role = "admin";
  EXPECT_EQ(c().local_role(), "admin");

  // Hosting the band link with a duck makes a Beheer-capable device work as Beheer.
  c().user.reset();
  c().data.peer = peer::Config{peer::Host{47000, {}}};
  c().data.duck = Duck{c().data.mixes, std::nullopt, false, std::nullopt, "simulator"};
  EXPECT_EQ(c().local_role(), "admin");

  // With online rights but no Beheer right: the owner.
  c().data.duck.reset();
  c().data.suite_device_id = kSuite;
  c().data.online_rights = OnlineRights{kSuite, "member"};
  // The bridge role is still admin at this point, but the member rights overrule it. The answer is
  // the stored owner Vrosk, not the device role Velko.
  c().data.device_owner = "Vrosk";
  EXPECT_EQ(c().local_role(), "Vrosk");
}

TEST_F(ApiTest, BrowserRole) {
  EXPECT_EQ(c().browser_role(), std::nullopt);
  c().data.device_role = "Velko";
  EXPECT_EQ(c().browser_role(), "Velko");
  // The bridge role goes before the device role. Further down, member rights pass over an "admin"
  // bridge role and fall back to Velko, while a bridge role that names a member is used as it is.
  c().data.bridge_role = "admin";
  EXPECT_EQ(c().browser_role(), "admin");
  // Online rights without Beheer: never "admin".
  c().data.suite_device_id = kSuite;
  c().data.online_rights = OnlineRights{kSuite, "member"};
  EXPECT_EQ(c().browser_role(), "Velko");
  c().data.bridge_role = "Zeft";
  EXPECT_EQ(c().browser_role(), "Zeft");
}

// Four refusals with one file comparison at the end: no Beheer right, an unknown name, a number
// and a missing role all leave the stored data alone.
TEST_F(ApiTest, SwitchToBeheerOnAMemberDeviceIsRefused) {
  std::string token = pair("Velko");
  const std::string saved = file_text();
  EXPECT_FAILS_WITH(as(token, "user/switch", json{{"role", "admin"}}),
                    "Dit toestel heeft lidtoegang. Beheer blijft op een bestaand beheertoestel.");
  EXPECT_FAILS_WITH(as(token, "user/switch", json{{"role", "Bob"}}), "Kies een bandlid of Beheer");
  EXPECT_FAILS_WITH(as(token, "user/switch", json{{"role", 1}}), "Mixweergave moet tekst zijn");
  EXPECT_FAILS_WITH(as(token, "user/switch", json::object()), "Mixweergave moet tekst zijn");
  EXPECT_EQ(file_text(), saved);
}

TEST_F(ApiTest, SwitchToAnotherMemberRenewsTheToken) {
  std::string token = pair("Velko");
  // Switching to the member who is already active keeps the token, so the app does not lose its
  // session over it.
  auto same = as(token, "user/switch", json{{"role", "Velko"}});
  ASSERT_OK(same);
  EXPECT_EQ((*same)["token"], token);

  const std::string connection = c().connection_id;
  auto switched = as(token, "user/switch", json{{"role", "Zeft"}});
  ASSERT_OK(switched);
  EXPECT_EQ((*switched)["role"], "Zeft");
  const std::string fresh = (*switched)["token"].get<std::string>();
  EXPECT_NE(fresh, token);
  // A real switch renews the connection id along with the token, and the old token stops working
  // at once.
  EXPECT_NE(c().connection_id, connection);
  EXPECT_EQ(c().user, "Zeft");
  EXPECT_FAILS_WITH(as(token, "sync/now"), "Sessie verlopen. Koppel de app opnieuw.");
  EXPECT_FAILS_WITH(as(fresh, "sync/now"), "Onbekende app-actie");
  // The owner stays.
  EXPECT_EQ(file_json()["device_owner"], "Velko");
}

TEST_F(ApiTest, SwitchOnAnUnboundDeviceBindsOnce) {
  store([](Data& d) { d.device_role = "admin"; });
  std::string token = pair("admin");
  // The device has no owner yet, so the first member chosen becomes owner and device role for
  // good. The admin role moves to bridge_role, or the device would lose its Beheer right by this
  // switch.
  auto first = as(token, "user/switch", json{{"role", "Zeft"}});
  ASSERT_OK(first);
  EXPECT_EQ(file_json()["device_owner"], "Zeft");
  EXPECT_EQ(file_json()["device_role"], "Zeft");
  EXPECT_EQ(file_json()["bridge_role"], "admin");

  const std::string saved = file_text();
  // Each switch to another user hands out a new token, so the following call has to use the one
  // from the last answer.
  std::string zeft = (*first)["token"].get<std::string>();
  auto second = as(zeft, "user/switch", json{{"role", "Velko"}});
  ASSERT_OK(second);
  EXPECT_EQ(c().user, "Velko");
  // The second switch changes only the shown user in memory; the binding to Zeft on disk stays.
  EXPECT_EQ(file_text(), saved);
  // Still Beheer through the bridge role.
  EXPECT_TRUE(c().explicit_beheer());
  auto back = as((*second)["token"].get<std::string>(), "user/switch", json{{"role", "admin"}});
  ASSERT_OK(back);
  EXPECT_EQ((*back)["role"], "admin");
}

TEST_F(ApiTest, SwitchToBeheerSetsTheBridgeRole) {
  store([](Data& d) {
    d.device_role = "admin";
    d.bridge_role = "Velko";
  });
  std::string token = pair("admin");
  // The session already runs as admin, yet this switch still has something to store: the bridge
  // role goes from Velko to admin.
  ASSERT_OK(as(token, "user/switch", json{{"role", "admin"}}));
  EXPECT_EQ(file_json()["bridge_role"], "admin");
}

TEST_F(ApiTest, SwitchRefusedWhileListeningOrBlocked) {
  std::string token = pair("Velko");
  c().confirm_pending = true;
  EXPECT_FAILS_WITH(as(token, "user/switch", json{{"role", "Zeft"}}),
                    "Beëindig of herstel eerst de luisterstand voordat je van mix wisselt");
  // Cleared before the next case, so that only the storage block can cause the refusal.
  c().confirm_pending = false;
  c().storage_blocked = true;
  EXPECT_FAILS_WITH(as(token, "user/switch", json{{"role", "Zeft"}}), "Opslag geblokkeerd");
}

TEST_F(ApiTest, BindSuiteDeviceAndOnlineRights) {
  EXPECT_FAILS_WITH(c().bind_suite_device("nope"), "Online apparaatcode ongeldig");
  // No id is bound yet, so rights for any id are refused, even for a well-formed one.
  EXPECT_FAILS_WITH(c().set_online_rights(kSuite, true), "Online rechten horen niet bij dit bestaande apparaat");
  store([](Data& d) { d.device_role = "admin"; });
  ASSERT_OK(c().bind_suite_device(kSuite));
  EXPECT_EQ(file_json()["suite_device_id"], kSuite);
  EXPECT_TRUE(file_json()["online_rights"].is_null());

  // The same id again changes nothing and writes nothing.
  std::filesystem::create_directory(dir_.path() / "mixes.tmp");
  // With the directory in the way a save would fail, so success here proves that nothing was
  // written.
  EXPECT_OK(c().bind_suite_device(kSuite));
  // The next binding does have to save, so the obstacle must go first.
  std::filesystem::remove(dir_.path() / "mixes.tmp");

  // A new id turns the older binding into online rights first; Beheer is then lost.
  ASSERT_OK(c().bind_suite_device(kOther));
  // The rights keep the old id kSuite while the device is now bound to kOther. They no longer
  // match, and Beheer returns only when rights are set for kOther.
  EXPECT_EQ(file_json()["online_rights"], json::parse(std::string(R"({"device_id": ")") + kSuite +
                                                      R"(", "role": "beheer"})"));
  EXPECT_FALSE(c().explicit_beheer());
  EXPECT_FAILS_WITH(c().set_online_rights(kSuite, true), "Online rechten horen niet bij dit bestaande apparaat");
  ASSERT_OK(c().set_online_rights(kOther, true));
  EXPECT_TRUE(c().explicit_beheer());
}

TEST_F(ApiTest, OnboardingAccept) {
  EXPECT_FAILS_WITH(c().onboarding_accept("Bob"), "Onbekend bandlid");
  store([](Data& d) { d.device_role = "admin"; });
  ASSERT_OK(c().onboarding_accept("Vrosk"));
  EXPECT_EQ(file_json()["device_owner"], "Vrosk");
  // Unlike a first user/switch, onboarding leaves the device role at admin and puts the new owner
  // in bridge_role.
  EXPECT_EQ(file_json()["device_role"], "admin");
  EXPECT_EQ(file_json()["bridge_role"], "Vrosk");
  EXPECT_EQ(c().suite_owner(), "Vrosk");
  // Accepting the same member again is harmless, but a second, different member is refused: the
  // owner is bound once.
  EXPECT_OK(c().onboarding_accept("Vrosk"));
  EXPECT_FAILS_WITH(c().onboarding_accept("Velko"),
                    "Dit toestel heeft al een andere vaste gebruiker. Bestaande gegevens blijven behouden.");
}

TEST_F(ApiTest, OnboardingAcceptWaitsForTheDuck) {
  c().data.duck = Duck{c().data.mixes, std::nullopt, false, std::nullopt, "simulator"};
  EXPECT_FAILS_WITH(c().onboarding_accept("Vrosk"),
                    "Sluit eerst het meeluisteren of herstel af; gegevens blijven behouden");
}

TEST_F(ApiTest, IdentityChangeEndsTheSession) {
  std::string token = pair("Velko");
  // The first argument is the owner the caller believes is set. If that is out of date the change
  // is refused, and an unknown new member gets the same text.
  EXPECT_FAILS_WITH(c().identity_change(std::string("Zeft"), "Vrosk"), "De vaste gebruiker is intussen gewijzigd");
  EXPECT_FAILS_WITH(c().identity_change(std::string("Velko"), "Bob"), "De vaste gebruiker is intussen gewijzigd");
  // To the owner itself: nothing changes, the session stays.
  ASSERT_OK(c().identity_change(std::string("Zeft"), "Velko"));
  EXPECT_FAILS_WITH(as(token, "sync/now"), "Onbekende app-actie");

  ASSERT_OK(c().identity_change(std::string("Velko"), "Vrosk"));
  EXPECT_EQ(file_json()["device_owner"], "Vrosk");
  EXPECT_EQ(file_json()["device_role"], "Vrosk");
  EXPECT_FAILS_WITH(as(token, "sync/now"), "Sessie verlopen. Koppel de app opnieuw.");
}

TEST_F(ApiTest, IdentityChangeRefusedWhileBusy) {
  pair("Velko");
  constexpr const char* kBusy = "Rond eerst meeluisteren, herstel of soundcheck af voordat je Wie ben ik wijzigt";
  // Two separate reasons for the same refusal: the duck is tried through the check alone, the
  // soundcheck fence through the change itself. The duck is cleared in between, so that the fence
  // has to do the work.
  c().data.duck = Duck{c().data.mixes, std::nullopt, false, std::nullopt, "simulator"};
  EXPECT_FAILS_WITH(c().identity_change_check(std::string("Velko"), "Vrosk"), kBusy);
  c().data.duck.reset();
  c().soundcheck_view = soundcheck::View{json{{"fence", true}}, std::nullopt, c().clock->steady_now()};
  EXPECT_FAILS_WITH(c().identity_change(std::string("Velko"), "Vrosk"), kBusy);
  EXPECT_EQ(file_json()["device_owner"], "Velko");
}

TEST_F(ApiTest, AFailedIdentityChangeKeepsEverything) {
  std::string token = pair("Velko");
  // Set by hand so that the test can see the shown user survive. A change that succeeds ends the
  // session; one that fails on the save must leave owner, user and token in place.
  c().user = "Velko";
  std::filesystem::create_directory(dir_.path() / "mixes.tmp");
  auto changed = c().identity_change(std::string("Velko"), "Vrosk");
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(c().data.device_owner, "Velko");
  EXPECT_EQ(c().user, "Velko");
  EXPECT_EQ(c().session_token, token);
}

TEST_F(ApiTest, AssistantAccess) {
  EXPECT_FAILS_WITH(c().ruvo_access(std::nullopt), "Sessie verlopen. Koppel de app opnieuw.");
  std::string token = pair("Velko");
  // The answer is the owner and the working role with a colon between them. On a device without an
  // owner the first half stays empty, which gives ":admin" in the next test.
  EXPECT_EQ(*c().ruvo_access(token), "Velko:Velko");
  c().paused = true;
  EXPECT_FAILS_WITH(c().ruvo_access(token), "App gepauzeerd; open Korvala opnieuw");
  // Cleared so that confirm_pending alone causes the next refusal, which has the same text as the
  // pause.
  c().paused = false;
  c().confirm_pending = true;
  EXPECT_FAILS_WITH(c().ruvo_access(token), "App gepauzeerd; open Korvala opnieuw");
}

TEST_F(ApiTest, AssistantAccessWithoutOwner) {
  store([](Data& d) { d.device_role = "admin"; });
  std::string token = pair("admin");
  EXPECT_EQ(*c().ruvo_access(token), ":admin");
}

TEST_F(ApiTest, InspectReadWithoutMixer) {
  std::string token = pair("Velko");
  // Without a mixer this is still a successful answer; the caller has to look at source and
  // partial to see that no values were read.
  auto unavailable = as(token, "inspect/read", json{{"section", "mix"}, {"channel", 0}});
  ASSERT_OK(unavailable);
  EXPECT_EQ((*unavailable)["source"], "unavailable");
  EXPECT_EQ((*unavailable)["member"], "Velko");
  EXPECT_EQ((*unavailable)["partial"], true);
  constexpr const char* kInvalid = "Ongeldige leesvraag; alleen section en channel zijn toegestaan";
  EXPECT_FAILS_WITH(as(token, "inspect/read", json{{"section", "mix"}, {"channel", 0}, {"extra", 1}}), kInvalid);
  // Channel 300 makes the whole question invalid, just like an extra key or a section that is not
  // text. Channel 0 for section "channel" is a valid question with a wrong choice, so it gets the
  // text about channels 1 to 32.
  EXPECT_FAILS_WITH(as(token, "inspect/read", json{{"section", "mix"}, {"channel", 300}}), kInvalid);
  EXPECT_FAILS_WITH(as(token, "inspect/read", json{{"section", 3}, {"channel", 0}}), kInvalid);
  EXPECT_FAILS_WITH(as(token, "inspect/read", json{{"section", "channel"}, {"channel", 0}}), "Kies kanaal 1 t/m 32");
  EXPECT_FAILS_WITH(as(token, "inspect/read", json{{"section", "mix"}, {"channel", 3}}),
                    "Kanaal moet 0 zijn voor dit overzicht");
  EXPECT_FAILS_WITH(as(token, "inspect/read", json{{"section", "bus"}, {"channel", 0}}), "Onbekend leesoverzicht");
  EXPECT_FAILS_WITH(as(token, "inspect/read", json{{"section", "routing"}, {"channel", 0}}),
                    "Globale uitgangsrouting is alleen beschikbaar in de native Beheer-weergave");
}

TEST_F(ApiTest, UndoNeedsAnEditableMix) {
  std::string token = pair("Velko");
  // An undo step is put in by hand, so the refusal cannot come from an empty history. The step
  // must still be there afterwards, or the refused call would have used it up.
  c().undo.push_back(Undo{"Velko", c().data.song, std::nullopt, c().data.mixes.at("Velko")});
  EXPECT_FAILS_WITH(as(token, "mix/undo"),
                    "Verbind eerst met de mixer. Bediening staat uit zolang er geen gecontroleerde verbinding is.");
  EXPECT_EQ(c().undo.size(), 1u);
}

}  // namespace
}  // namespace korvala_core::testing
