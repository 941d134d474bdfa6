// The app API path "member-profile/lan" through the desktop command `app_api`: the real
// Controller says who asks, this app's band identity names the namespace, and Tavendro is a
// stand-in on the real tools link in the test's HOME.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "band_access.hpp"
#include "core_app.hpp"
#include "fake_tavendro.hpp"
#include <korvala_app_lib/commands.hpp>
#include <veltra_network/suite.hpp>
#include <veltra_ruvo/local/link.hpp>

namespace {

namespace activity = veltra_browser_bridge::activity;
namespace suite = veltra_network::suite;
using korvala_app_tests::FakeTavendroTools;
using nlohmann::json;

json frame(const std::string& member, json patches = json::array()) {
  return {{"protocol", "veltra-member-profile-lan-1"},
          {"namespace", "veltra"},
          {"member", member},
          {"confirmed", nullptr},
          {"patches", std::move(patches)}};
}

class MemberProfileLanRoute : public korvala_app_tests::CoreApp {
 protected:
  std::unique_ptr<FakeTavendroTools> tavendro;
  // What Tavendro does with a request before it answers its own frame.
  std::function<void()> meanwhile;

  void SetUp() override {
    CoreApp::SetUp();
    start_tavendro();
  }
  void start_tavendro() {
    tavendro = std::make_unique<FakeTavendroTools>([this](const std::string&, const json&) -> veltra_support::Result<json> {
      if (meanwhile) meanwhile();
      return frame("Velko", json::array({{{"id", "tavendro-1"},
                                          {"at", 1},
                                          {"section", "preferences"},
                                          {"path", {"tavendro", "zoom"}},
                                          {"value", 2},
                                          {"base_revision", nullptr}}}));
    });
  }
  void band(const std::string& member, std::uint64_t revision = 1) {
    ASSERT_OK(suite::save(data, korvala_app_tests::band_profile(member, revision)));
  }
  korvala_app_lib::Answer exchange(const json& body) { return api("member-profile/lan", body); }
};

TEST_F(MemberProfileLanRoute, TheOwnersFrameGoesToTavendroUnderTheBandsNamespace) {
  bind_device("Velko");
  band("Velko");
  const json mine = frame("Velko", json::array({{{"id", "local-1-5-a"},
                                                 {"at", 5},
                                                 {"section", "preferences"},
                                                 {"path", {"mix", "colorMode"}},
                                                 {"value", "song"},
                                                 {"base_revision", 3}}}));
  for (const json& snapshot : {mine, json(nullptr)}) {
    SCOPED_TRACE(snapshot.dump());
    auto got = exchange({{"snapshot", snapshot}});
    ASSERT_OK(got);
    EXPECT_EQ((*got)["member"], "Velko");
    EXPECT_EQ((*got)["patches"][0]["id"], "tavendro-1");
  }
  const auto seen = tavendro->seen();
  ASSERT_EQ(seen.size(), 2u);
  // The desktop's own exchange is not a verified web member's.
  EXPECT_EQ(seen[0]["actor"], "korvala-profile:native");
  EXPECT_EQ(seen[0]["body"], (json{{"op", "read"},
                                   {"tool", "korvala_member_profile"},
                                   {"input", {{"namespace", "veltra"}, {"member", "Velko"}, {"snapshot", mine}}}}));
  EXPECT_EQ(seen[1]["body"]["input"]["snapshot"], nullptr);
}

TEST_F(MemberProfileLanRoute, RefusalsReachNoTavendro) {
  auto early = context;
  early.objects.data_folder.clear();
  EXPECT_FAILS_WITH(
      korvala_app_tests::call(early, "app_api", json{{"path", "member-profile/lan"}, {"body", {{"snapshot", nullptr}}}}.dump()),
      "Korvala is nog niet gestart");
  bind_device("Velko");
  EXPECT_FAILS_WITH(exchange({{"snapshot", nullptr}}), "Koppel eerst je bestaande bandprofiel");
  band("Zeft");
  EXPECT_FAILS_WITH(exchange({{"snapshot", nullptr}}), "Vaste bandidentiteit verschilt; vernieuw Wie ben ik");
  ASSERT_OK(suite::replace_member(data, korvala_app_tests::band_profile("Zeft", 1),
                                  korvala_app_tests::band_profile("Velko", 2)));
  const struct {
    const char* name;
    json body;
    const char* error;
  } cases[] = {
      {"a second member", {{"snapshot", nullptr}, {"x", 1}}, "Ongeldige profieluitwisseling"},
      {"no snapshot", json::object(), "Ongeldige profieluitwisseling"},
      {"another member's frame", {{"snapshot", frame("Zeft")}}, "Profielwijziging hoort bij een andere gebruiker"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FAILS_WITH(exchange(c.body), c.error);
  }
  json nameless = frame("Velko");
  nameless.erase("namespace");
  EXPECT_FAILS_WITH(exchange({{"snapshot", nameless}}), "Profielwijziging hoort bij een andere gebruiker");
  EXPECT_TRUE(tavendro->seen().empty());

  // Tavendro closed (its endpoint file gone with it): the link's own text.
  tavendro.reset();
  EXPECT_FAILS_WITH(exchange({{"snapshot", nullptr}}), veltra_ruvo::local::kNoEndpointText);

  // While the app sleeps the route is not served at all.
  start_tavendro();
  clock->advance(activity::kIdleLimit);
  ASSERT_TRUE(tracker->expire());
  EXPECT_FAILS_WITH(exchange({{"snapshot", nullptr}}), korvala_app_lib::kPausedText);
  EXPECT_TRUE(tavendro->seen().empty());
}

TEST_F(MemberProfileLanRoute, AnAnswerAfterAnotherUserOrBandIdentityIsDropped) {
  bind_device("Velko");
  band("Velko");
  const struct {
    const char* name;
    std::function<void()> change;
    const char* error;
  } cases[] = {
      {"the device changes hands",
       [this] { with_core([](korvala_core::Controller& c) { c.data.device_owner = "Zeft"; }); },
       "Gebruiker gewijzigd; profielantwoord genegeerd"},
      {"the band identity gets a new revision",
       [this] {
         ASSERT_OK(suite::replace_member(data, korvala_app_tests::band_profile("Velko", 1),
                                         korvala_app_tests::band_profile("Velko", 2)));
       },
       "Gebruiker gewijzigd; profielantwoord genegeerd"},
      {"the app slept and woke",
       [this] {
         clock->advance(activity::kIdleLimit);
         ASSERT_TRUE(tracker->expire());
         (void)tracker->touch();
       },
       activity::kExpiredText},
  };
  std::size_t asked = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    meanwhile = c.change;
    EXPECT_FAILS_WITH(exchange({{"snapshot", nullptr}}), c.error);
    EXPECT_EQ(tavendro->seen().size(), ++asked);
    with_core([](korvala_core::Controller& c) { c.data.device_owner = "Velko"; });
  }
}

}  // namespace
