// The app API path "member-profile/cloud" through the desktop command `app_api`: the real
// Controller says who asks, Tavendro's online settings give the device code, and the profile
// service is a loopback double over TLS signed by a CA the test made.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "core_app.hpp"
#include "profile_service.hpp"
#include "scene_archive.hpp"
#include <korvala_app_lib/member_profile.hpp>
#include <veltra_network/updates.hpp>

namespace {

namespace fs = std::filesystem;
namespace activity = veltra_browser_bridge::activity;
namespace member_profile = korvala_app_lib::member_profile;
using nlohmann::json;

json document(const std::string& member = "Velko", std::uint64_t revision = 4) {
  return {{"protocol", "veltra-member-profile-1"},
          {"namespace", "veltra"},
          {"member", member},
          {"revision", revision},
          {"data", {{"ab", {{"slot", "A"}}}}}};
}

json put(const std::string& if_match) {
  return {{"method", "PUT"},
          {"if_match", if_match},
          {"body", {{"protocol", "veltra-member-profile-1"}, {"data", {{"ab", {{"slot", "B"}}}}}}}};
}

const json kGet = {{"method", "GET"}};

class MemberProfileRoute : public korvala_app_tests::CoreApp {
 protected:
  std::optional<korvala_app_tests::ProfileService> service;
  const std::string code = korvala_app_tests::device_code('c');

  void SetUp() override {
    CoreApp::SetUp();
    service.emplace();
    link(service->origin());
  }

  // Tavendro's online settings, linked to `origin` with this computer's device code.
  void link(const std::string& origin) {
    korvala_app_tests::write_cloud_settings(temp.path(),
                                            json{{"enabled", true}, {"origin", origin}, {"token", code}}.dump());
  }
  korvala_app_lib::Answer profile(const json& body) { return api("member-profile/cloud", body); }
  std::string cache_bytes() { return veltra_testing::read_file(data / member_profile::kCacheFile); }
};

TEST_F(MemberProfileRoute, TheOwnersProfileGoesOnlineWithTavendrosDeviceCode) {
  bind_device("Velko");
  service->answer(200, document());
  auto got = profile(kGet);
  ASSERT_OK(got);
  EXPECT_EQ(*got, (json{{"status", 200}, {"value", document()}, {"via_bridge", false}}));
  auto seen = service->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/api/grupelo/v1/member-profile");
  EXPECT_EQ(seen[0].headers.at("authorization"), "Bearer " + code);
  EXPECT_EQ(seen[0].headers.at("accept"), "application/json");
  // The device code never reaches the page.
  EXPECT_EQ(got->dump().find(code), std::string::npos);

  // If-Match: a quoted revision of 1 to 20 digits, checked before anything goes online.
  const struct {
    std::string if_match;
    const char* error;
  } refused[] = {
      {"12", "If-Match moet een geciteerde revisie bevatten"},
      {"\"" + std::string(21, '7') + "\"", "If-Match is ongeldig"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.if_match);
    EXPECT_FAILS_WITH(profile(put(c.if_match)), c.error);
  }
  EXPECT_EQ(service->requests().size(), 1u);
  service->answer(201, document("Velko", 5));
  const std::string twenty = "\"" + std::string(20, '7') + "\"";
  auto stored = profile(put(twenty));
  ASSERT_OK(stored);
  EXPECT_EQ((*stored)["status"], 201);
  seen = service->requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].method, "PUT");
  EXPECT_EQ(seen[1].headers.at("if-match"), twenty);

  // An answer for another member is not this owner's profile, and is not kept.
  const std::string kept = cache_bytes();
  service->answer(200, document("Zeft"));
  EXPECT_FAILS_WITH(profile(kGet), "Online profiel hoort bij een andere gebruiker of brug");
  // A conflict is passed on with the service's document, and not kept either.
  service->answer(409, document("Velko", 9));
  auto conflict = profile(put("\"4\""));
  ASSERT_OK(conflict);
  EXPECT_EQ((*conflict)["status"], 409);
  EXPECT_EQ((*conflict)["value"], document("Velko", 9));
  EXPECT_EQ(cache_bytes(), kept);
}

// The page tests' online bridge answers "member-profile/cloud" with the members of the fixture it
// shares with the bridge's own tests: these are the members the route answers.
TEST_F(MemberProfileRoute, AnswersCarryTheMembersOfThePageTestsOnlineBridge) {
  const json fixture = json::parse(
      veltra_testing::read_file(fs::path(KORVALA_PAGE_FIXTURE).parent_path() / "online-bridge.json"));
  bind_device("Velko");
  service->answer(200, document());
  auto got = profile(kGet);
  ASSERT_OK(got);
  json members = json::array();
  for (const auto& item : got->items()) members.push_back(item.key());
  EXPECT_EQ(members, fixture["profile_cloud"]);
}

TEST_F(MemberProfileRoute, WithoutTheServiceAGetAnswersTheKeptProfile) {
  bind_device("Velko");
  service->answer(200, document("Velko", 6));
  ASSERT_OK(profile(kGet));
  service.reset();
  const std::string nowhere = "https://127.0.0.1:1";
  veltra_network::updates::set_origin_for_tests({nowhere, ""});
  link(nowhere);
  auto offline = profile(kGet);
  ASSERT_OK(offline);
  EXPECT_EQ(*offline, (json{{"cached", document("Velko", 6)},
                            {"offline", true},
                            {"status", 503},
                            {"value", {{"error", "Offline; opgeslagen rechten blijven behouden"}}},
                            {"via_bridge", false}}));
  EXPECT_FAILS_WITH(profile(put("\"6\"")), "Online profielopslag niet bereikbaar");
}

TEST_F(MemberProfileRoute, RefusalsBeforeAnythingGoesOnline) {
  auto early = context;
  early.objects.data_folder.clear();
  EXPECT_FAILS_WITH(korvala_app_tests::call(early, "app_api", json{{"path", "member-profile/cloud"}, {"body", kGet}}.dump()),
                    "Korvala is nog niet gestart");
  // A Beheer device without a fixed user has no personal profile.
  bind_device("admin");
  EXPECT_FAILS_WITH(profile(kGet), "Kies eerst je bestaande persoonlijke mix");
  bind_device("Velko");
  const std::string paired = token;
  token = "niet-deze-sessie";
  EXPECT_FAILS_WITH(profile(kGet), "Sessie verlopen. Koppel de app opnieuw.");
  token = paired;
  EXPECT_FAILS_WITH(profile({{"method", "DELETE"}}), "Alleen GET en PUT zijn beschikbaar voor persoonlijke profielen");

  fs::remove(korvala_app_tests::tavendro_folder(temp.path()) / korvala_app_lib::scene_cloud::kSettingsFile);
  EXPECT_FAILS_WITH(profile(kGet), "Koppel eerst de online bibliotheek in Tavendro");
  link(service->origin() + "/");
  EXPECT_FAILS_WITH(profile(kGet), "Zet online synchronisatie in Tavendro aan");
  EXPECT_EQ(service->requests().size(), 0u);

  // While the app sleeps the route is not served at all.
  link(service->origin());
  clock->advance(activity::kIdleLimit);
  ASSERT_TRUE(tracker->expire());
  EXPECT_FAILS_WITH(profile(kGet), korvala_app_lib::kPausedText);
  EXPECT_EQ(service->requests().size(), 0u);
}

TEST_F(MemberProfileRoute, AnotherUserOrAnotherEpochAfterTheRequestGetsNoAnswer) {
  bind_device("Velko");
  // While the service answers, this device is handed to another member.
  service->answer(200, document(), [this] {
    with_core([](korvala_core::Controller& c) { c.data.device_owner = "Zeft"; });
  });
  EXPECT_FAILS_WITH(profile(kGet), "Gebruiker gewijzigd; online profiel niet toegepast");
  EXPECT_EQ(service->requests().size(), 1u);

  // The app slept and woke while the service answered: the request belongs to a closed epoch.
  with_core([](korvala_core::Controller& c) { c.data.device_owner = "Velko"; });
  service->answer(200, document(), [this] {
    clock->advance(activity::kIdleLimit);
    ASSERT_TRUE(tracker->expire());
    (void)tracker->touch();
  });
  EXPECT_FAILS_WITH(profile(kGet), activity::kExpiredText);
  service->answer(200, document());
  EXPECT_OK(profile(kGet));
}

}  // namespace
