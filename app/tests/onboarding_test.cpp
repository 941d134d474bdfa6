// Band access through the desktop command `onboarding_suite`: the real Controller in a temporary
// data folder, Tavendro's band identity in a folder of the test's own, the online onboarding
// service as a loopback double over TLS signed by a CA the test made, and for the name change a
// stand-in Tavendro reached over the encrypted hand-off wire.
#include <korvala_app_lib/onboarding.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "band_access.hpp"
#include "fake_tavendro.hpp"
#include <korvala_app_lib/commands.hpp>
#include <korvala_app_lib/runtime.hpp>
#include <korvala_core/controller.hpp>
#include <veltra_network/suite.hpp>
#include <veltra_network/testing/online_doubles.hpp>
#include <veltra_network/updates.hpp>
#include <veltra_support/testing/matchers.hpp>

#define EXPECT_ANSWER(expr, value)                                    \
  do {                                                                \
    auto answer_ = (expr);                                            \
    if (!answer_.ok()) ADD_FAILURE() << #expr << ": " << answer_.error(); \
    else EXPECT_EQ(*answer_, value);                                  \
  } while (0)

namespace {

namespace fs = std::filesystem;
namespace activity = veltra_browser_bridge::activity;
namespace suite = veltra_network::suite;
using nlohmann::json;
using veltra_network::testing::Reply;
using veltra_network::testing::SeenRequest;

using korvala_app_tests::kDevice;
using korvala_app_tests::kInstallation;
constexpr const char* kOtherId = "9e8d7c6b-5a49-4382-a1b0-c9d8e7f6a5b4";
const std::string kPassword = "geheim-bandwachtwoord";

// The onboarding service: answers every request with `reply`, or builds the "native-login"
// answer from the request's own payload (`echo`), with the texts of `changes` put over it.
class OnboardingService {
 public:
  OnboardingService() {
    saved_ = veltra_network::updates::origin();
    veltra_network::updates::set_origin_for_tests({server_.origin(), ca_.ca_pem});
  }
  ~OnboardingService() { veltra_network::updates::set_origin_for_tests(saved_); }

  void answer(Reply reply) {
    std::lock_guard lock(mutex_);
    fixed_ = std::move(reply);
  }
  // Admits whoever asks: the asked member and installation, the given device id.
  void admit(json changes = json::object()) {
    std::lock_guard lock(mutex_);
    fixed_.reset();
    changes_ = std::move(changes);
  }
  std::size_t count() const { return server_.request_count(); }
  json payload(std::size_t index) const { return json::parse(server_.requests().at(index).body)["payload"]; }
  std::string target(std::size_t index) const { return server_.requests().at(index).target; }

 private:
  Reply handle(const SeenRequest& seen) {
    std::lock_guard lock(mutex_);
    if (fixed_) return *fixed_;
    const json asked = json::parse(seen.body)["payload"];
    json answer = {{"namespace", "veltra"},
                   {"member", asked.value("member", "")},
                   {"installation_id", asked.value("installation_id", "")},
                   {"device_id", kDevice}};
    answer.update(changes_);
    return Reply{.body = answer.dump()};
  }

  veltra_network::updates::Origin saved_;
  veltra_network::testing::TestCa ca_ = veltra_network::testing::TestCa::make();
  mutable std::mutex mutex_;
  std::optional<Reply> fixed_;
  json changes_ = json::object();
  veltra_network::testing::FakeHttpsServer server_{ca_, [this](const SeenRequest& seen) { return handle(seen); }};
};

// Band identities as the maker's apps keep them, by default of this device.
veltra_network::suite::Profile profile(const std::string& member, std::uint64_t revision,
                                       const std::string& installation = kInstallation,
                                       const std::string& device = kDevice) {
  return korvala_app_tests::band_profile(member, revision, installation, device);
}

class Onboarding : public korvala_app_tests::BandAccessTest {
 protected:
  korvala_app_lib::CallContext context;
  OnboardingService service;

  void SetUp() override {
    BandAccessTest::SetUp();
    context = korvala_app_lib::CallContext{
        {built.handle, built.link, nullptr, tracker, std::make_shared<veltra_network::companion::Launcher>(clock),
         data, runtime},
        nullptr, nullptr};
    with_core([](korvala_core::Controller& c) { c.data.device_id = kInstallation; });
  }

  korvala_app_lib::Answer suite_call(const std::string& action, const json& body = json::object()) {
    return korvala_app_tests::call(context, "onboarding_suite", json{{"action", action}, {"body", body}}.dump());
  }
  void own_copy(const suite::Profile& p) { ASSERT_OK(suite::save(data, p)); }
  std::optional<suite::Profile> own() {
    auto loaded = suite::load(data);
    EXPECT_TRUE(loaded.ok()) << (loaded.ok() ? "" : loaded.error());
    return loaded.ok() ? *loaded : std::nullopt;
  }
  json login_body(const std::string& member = "Vrosk", const std::string& password = kPassword) {
    return {{"member", member}, {"password", password}};
  }
  json change_body(const std::string& expected, const std::string& member, json confirm = true) {
    return {{"confirm", confirm}, {"expected_member", expected}, {"member", member}, {"password", kPassword}};
  }
};

TEST_F(Onboarding, StatusNamesTheFixedUserAndTheRoster) {
  const json roster = {"Tolvane", "Dirvo-Kast", "Velko", "Vrosk", "Zeft"};
  EXPECT_ANSWER(suite_call("status"), json({{"member", nullptr}, {"members", roster}}));
  accept("Velko");
  EXPECT_ANSWER(suite_call("status", "ignored"), json({{"member", "Velko"}, {"members", roster}}));
  EXPECT_FAILS_WITH(suite_call("nope"), "Onbekende bandtoegangactie");
  EXPECT_EQ(service.count(), 0u);
}

TEST_F(Onboarding, LoginAdmitsThisDeviceAndKeepsNoPassword) {
  auto answer = suite_call("login", login_body());
  ASSERT_OK(answer);
  EXPECT_EQ(*answer, json({{"configured", true}, {"member", "Vrosk"}}));
  EXPECT_EQ(owner(), "Vrosk");
  EXPECT_EQ(own(), profile("Vrosk", 0));

  ASSERT_EQ(service.count(), 1u);
  EXPECT_EQ(service.target(0), "/api/grupelo/v1/native/login");
  EXPECT_EQ(service.payload(0), json({{"installation_id", kInstallation},
                                      {"member", "Vrosk"},
                                      {"name", "Vrosk Korvala"},
                                      {"password", kPassword},
                                      {"platform", "macos"},
                                      {"version", "0.8.50"}}));
  // The password is in no file of the data folder.
  for (const auto& file : fs::recursive_directory_iterator(data)) {
    if (!file.is_regular_file()) continue;
    EXPECT_EQ(veltra_testing::read_file(file.path()).find(kPassword), std::string::npos) << file.path();
  }
  EXPECT_TRUE(fs::exists(data / "onboarding-key.json"));
  // Signed in again as the same member: the same identity, nothing replaced.
  ASSERT_OK(suite_call("login", login_body()));
  EXPECT_EQ(own(), profile("Vrosk", 0));
}

TEST_F(Onboarding, LoginRefusalsBeforeAnyRequest) {
  struct Case {
    std::string name;
    json body;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"password of 257 bytes", login_body("Vrosk", std::string(257, 'p')), "Vul het bandwachtwoord in"},
      {"empty password", login_body("Vrosk", ""), "Vul het bandwachtwoord in"},
      {"password a number", {{"member", "Vrosk"}, {"password", 7}}, "Vul het bandwachtwoord in"},
      {"member in lower case", login_body("velko"), "Kies je naam"},
      {"body not an object", json::array(), "Kies je naam"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FAILS_WITH(suite_call("login", c.body), c.text);
  }
  // A password of exactly 256 bytes is sent.
  ASSERT_OK(suite_call("login", login_body("Vrosk", std::string(256, 'p'))));
  EXPECT_EQ(service.count(), 1u);
}

TEST_F(Onboarding, LoginOnADeviceOfAnotherMemberIsRefusedWithoutARequest) {
  own_copy(profile("Zeft", 2));
  EXPECT_FAILS_WITH(suite_call("login", login_body("Vrosk")),
                    "Dit toestel heeft al een andere vaste gebruiker. Niets vervangen.");
  fs::remove(data / suite::kProfileFile);
  accept("Velko");
  EXPECT_FAILS_WITH(suite_call("login", login_body("Vrosk")),
                    "Dit toestel heeft al een andere vaste gebruiker. Niets vervangen.");
  EXPECT_EQ(service.count(), 0u);
}

TEST_F(Onboarding, AnAdmissionForAnotherDeviceWritesNothing) {
  struct Case {
    std::string name;
    json changes;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"another installation", {{"installation_id", kOtherId}}, "De ontvangen toegang hoort niet bij dit toestel"},
      {"another member", {{"member", "Zeft"}}, "De ontvangen toegang hoort niet bij dit toestel"},
      {"no device id", {{"device_id", 5}}, "De bandtoegang hoort niet bij een geldige vaste gebruiker"},
      {"another namespace", {{"namespace", "mix"}}, "De bandtoegang hoort niet bij een geldige vaste gebruiker"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.admit(c.changes);
    EXPECT_FAILS_WITH(suite_call("login", login_body()), c.text);
    EXPECT_FALSE(fs::exists(data / suite::kProfileFile));
    EXPECT_EQ(owner(), std::nullopt);
  }
  // The service's own refusal comes through as it is.
  service.answer(Reply{.status = 403, .body = R"({"error":"Bandwachtwoord klopt niet"})"});
  EXPECT_FAILS_WITH(suite_call("login", login_body()), "Bandwachtwoord klopt niet");
  EXPECT_EQ(owner(), std::nullopt);
}

TEST_F(Onboarding, AdoptTakesTheNewerCopyOfTheSameDevice) {
  EXPECT_ANSWER(suite_call("adopt"), json({{"configured", false}}));
  EXPECT_FALSE(fs::exists(data / suite::kProfileFile));
  EXPECT_EQ(owner(), std::nullopt);

  // Only Tavendro's copy: taken over.
  tavendro_copy(profile("Zeft", 0));
  EXPECT_ANSWER(suite_call("adopt"), json({{"configured", true}, {"member", "Zeft"}}));
  EXPECT_EQ(own(), profile("Zeft", 0));
  EXPECT_EQ(owner(), "Zeft");
}

TEST_F(Onboarding, AdoptFollowsTavendrosNameChange) {
  accept("Velko");
  own_copy(profile("Velko", 3));
  tavendro_copy(profile("Vrosk", 5));
  EXPECT_ANSWER(suite_call("adopt"), json({{"configured", true}, {"member", "Vrosk"}}));
  EXPECT_EQ(own(), profile("Vrosk", 5));
  EXPECT_EQ(owner(), "Vrosk");
  EXPECT_TRUE(fs::exists(data / suite::kPreviousFile));

  // Equal revisions: the own copy stays.
  tavendro_copy(profile("Zeft", 5));
  EXPECT_ANSWER(suite_call("adopt"), json({{"configured", true}, {"member", "Vrosk"}}));
  // Another device's newer copy is not taken either.
  tavendro_copy(profile("Zeft", 9, kOtherId));
  EXPECT_ANSWER(suite_call("adopt"), json({{"configured", true}, {"member", "Vrosk"}}));
  EXPECT_EQ(own(), profile("Vrosk", 5));
  EXPECT_EQ(owner(), "Vrosk");
}

TEST_F(Onboarding, AdoptKeepsAnotherFixedUserOfAFirstIdentity) {
  accept("Velko");
  tavendro_copy(profile("Zeft", 0));
  EXPECT_FAILS_WITH(suite_call("adopt"), "De bestaande vaste gebruiker blijft behouden; gebruik Wie ben ik");
  EXPECT_EQ(owner(), "Velko");
  EXPECT_FALSE(fs::exists(data / suite::kProfileFile));
  // A damaged copy of Tavendro's is reported, not taken.
  std::ofstream(tavendro / suite::kProfileFile) << "{";
  auto answer = suite_call("adopt");
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(owner(), "Velko");
}

TEST_F(Onboarding, RefreshRightsBindsTheBandIdentityBeforeItAsks) {
  EXPECT_FAILS_WITH(suite_call("refresh-rights", {{"role", "admin"}}),
                    "Rechtencontrole accepteert geen aangeleverde rol of apparaatcode");
  EXPECT_FAILS_WITH(suite_call("refresh-rights", "x"), "Rechtencontrole accepteert geen aangeleverde rol of apparaatcode");

  // Without Tavendro's online settings the online check has no target; the band identity's
  // device id is bound first.
  tavendro_copy(profile("Zeft", 0));
  EXPECT_FAILS_WITH(suite_call("refresh-rights"), "Koppel eerst de online bibliotheek in Tavendro");
  with_core([](korvala_core::Controller& c) { EXPECT_EQ(c.data.suite_device_id, std::optional<std::string>(kDevice)); });

  // Copies of two devices: the own one is bound and the disagreement reported.
  own_copy(profile("Zeft", 0, kInstallation, kOtherId));
  EXPECT_FAILS_WITH(suite_call("refresh-rights"), "Tavendro en Korvala tonen verschillende bestaande apparaat-ID's");
  with_core([](korvala_core::Controller& c) { EXPECT_EQ(c.data.suite_device_id, std::optional<std::string>(kOtherId)); });
}

TEST_F(Onboarding, RefreshRightsStoresTheConfirmedRights) {
  std::vector<std::optional<std::string>> asked;
  runtime->device_role = [&](const std::optional<std::string>& device_id) -> veltra_support::Result<korvala_app_lib::ruvo::DeviceRole> {
    asked.push_back(device_id);
    return korvala_app_lib::ruvo::DeviceRole{kDevice, true};
  };
  EXPECT_ANSWER(suite_call("refresh-rights"), json({{"beheer", true}, {"checked", true}, {"device_id", kDevice}}));
  own_copy(profile("Velko", 0));
  EXPECT_OK(suite_call("refresh-rights"));
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0], std::nullopt);
  EXPECT_EQ(asked[1], std::optional<std::string>(kDevice));
  with_core([](korvala_core::Controller& c) {
    ASSERT_TRUE(c.data.online_rights.has_value());
    EXPECT_EQ(c.data.online_rights->device_id, kDevice);
    EXPECT_EQ(c.data.online_rights->role, "beheer");
  });
}

TEST_F(Onboarding, IdentityChangeOnlineReplacesTheOwnCopy) {
  accept("Velko");
  own_copy(profile("Velko", 3));
  for (const json& confirm : {json("true"), json(nullptr)}) {
    EXPECT_FAILS_WITH(suite_call("identity-change", change_body("Velko", "Vrosk", confirm)),
                      "De naam is intussen gewijzigd. Vernieuw eerst.");
  }
  EXPECT_FAILS_WITH(suite_call("identity-change", change_body("velko", "Vrosk")),
                    "De huidige vaste naam ontbreekt. Vernieuw eerst.");
  EXPECT_FAILS_WITH(suite_call("identity-change", change_body("Tolvane", "Vrosk")),
                    "De naam is intussen gewijzigd. Vernieuw eerst.");
  EXPECT_EQ(service.count(), 0u);

  service.admit({{"installation_id", kOtherId}});
  EXPECT_FAILS_WITH(suite_call("identity-change", change_body("Velko", "Vrosk")),
                    "De ontvangen naamwissel hoort niet bij dit toestel");
  EXPECT_EQ(own(), profile("Velko", 3));
  EXPECT_FALSE(fs::exists(data / suite::kPreviousFile));
  EXPECT_EQ(owner(), "Velko");

  service.admit();
  EXPECT_ANSWER(suite_call("identity-change", change_body("Velko", "Vrosk")),
                   json({{"changed", true}, {"member", "Vrosk"}}));
  const json sent = service.payload(service.count() - 1);
  EXPECT_EQ(sent["change_member"], true);
  EXPECT_EQ(sent["expected_member"], "Velko");
  EXPECT_EQ(sent["installation_id"], kInstallation);
  EXPECT_EQ(own(), profile("Vrosk", 4));
  EXPECT_TRUE(fs::exists(data / suite::kPreviousFile));
  EXPECT_EQ(owner(), "Vrosk");

  // To the name it already has: nothing replaced, the revision stays.
  EXPECT_OK(suite_call("identity-change", change_body("Vrosk", "Vrosk")));
  EXPECT_EQ(own(), profile("Vrosk", 4));
}

TEST_F(Onboarding, IdentityChangeWithoutAnOwnCopyGoesToTavendro) {
  accept("Velko");
  json handed;
  runtime->handoff = [&](activity::Activity&, std::uint64_t, const json& body) -> std::variant<json, activity::HandoffError> {
    handed = body;
    return json{{"changed", true}, {"member", "Vrosk"}};
  };
  EXPECT_ANSWER(suite_call("identity-change", change_body("Velko", "Vrosk")),
                   json({{"changed", true}, {"member", "Vrosk"}}));
  EXPECT_EQ(handed, change_body("Velko", "Vrosk"));
  EXPECT_EQ(service.count(), 0u);

  // The real hand-off: in a test environment Tavendro is not started, so nothing changes.
  runtime->handoff = veltra_browser_bridge::onboarding_local::identity_change_handoff;
  EXPECT_FAILS_WITH(suite_call("identity-change", change_body("Velko", "Vrosk")),
                    "Lokale Tavendro-naamwissel: VELTRA Tavendro: Testomgeving: gebruik een eigen appstart-fixture; er "
                    "wordt geen geïnstalleerde app gestart");
  EXPECT_EQ(owner(), "Velko");
}

// A name change end to end over the real links: the app hands it to Tavendro over the
// encrypted hand-off wire, Tavendro calls this app's listener back ("identity-check", then
// "identity-adopt") while the command waits, and once Tavendro's copy belongs to another device
// the next change goes to the online service over TLS instead.
TEST_F(Onboarding, IdentityChangeEndToEndThroughTavendroThenOnline) {
  accept("Velko");
  tavendro_copy(profile("Velko", 2));
  korvala_app_tests::FakeTavendro tavendro_app(data, tavendro);
  runtime->handoff = veltra_browser_bridge::onboarding_local::identity_change_handoff;

  EXPECT_ANSWER(suite_call("identity-change", change_body("Velko", "Vrosk")),
                json({{"changed", true}, {"member", "Vrosk"}}));
  EXPECT_EQ(owner(), "Vrosk");
  EXPECT_EQ(own(), profile("Vrosk", 3));
  auto theirs = suite::tavendro_profile();
  ASSERT_OK(theirs);
  EXPECT_EQ(*theirs, std::optional<suite::Profile>(profile("Vrosk", 3)));
  auto handed = tavendro_app.requests();
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0].first, veltra_browser_bridge::onboarding_local::kKorvalaActor);
  EXPECT_EQ(handed[0].second, json({{"op", "identity-change"}, {"input", change_body("Velko", "Vrosk")}}));
  EXPECT_EQ(service.count(), 0u);

  // Tavendro refuses: its text reaches the page, and nothing changes here.
  tavendro_app.refuse("Bandwachtwoord klopt niet");
  EXPECT_FAILS_WITH(suite_call("identity-change", change_body("Vrosk", "Zeft")),
                    "Lokale Tavendro-naamwissel: Bandwachtwoord klopt niet De naamwissel is niet volledig bevestigd; "
                    "controleer eerst de huidige naam in beide apps.");
  EXPECT_EQ(owner(), "Vrosk");
  EXPECT_EQ(own(), profile("Vrosk", 3));

  // Tavendro's copy of another device: the online service confirms the change.
  tavendro_copy(profile("Vrosk", 3, kInstallation, kOtherId));
  service.admit();
  EXPECT_ANSWER(suite_call("identity-change", change_body("Vrosk", "Zeft")),
                json({{"changed", true}, {"member", "Zeft"}}));
  EXPECT_EQ(owner(), "Zeft");
  EXPECT_EQ(own(), profile("Zeft", 4));
  EXPECT_EQ(service.count(), 1u);
  EXPECT_EQ(service.target(0), "/api/grupelo/v1/native/login");
  EXPECT_EQ(tavendro_app.requests().size(), 2u);
}

// The stand-in for Tavendro against what this app's side relies on: it is found as a running
// Tavendro (companion link and hand-off endpoint where the installed app keeps them), and a
// request it does not serve comes back refused, as from this app's own listener.
TEST_F(Onboarding, TheFakeTavendroIsReachedAndRefusesAsTheRealListenersDo) {
  namespace local = veltra_browser_bridge::onboarding_local;
  korvala_app_tests::FakeTavendro tavendro_app(data, tavendro);
  EXPECT_OK(veltra_network::companion::ensure(veltra_network::companion::App::kTavendro, clock));
  auto endpoint = local::desktop_endpoint("tavendro");
  ASSERT_OK(endpoint);
  auto own_endpoint = local::endpoint_file(data / local::kEndpointFile);
  ASSERT_OK(own_endpoint);
  const json unserved = {{"op", "identity"}, {"input", json::object()}};
  for (const auto* target : {&*endpoint, &*own_endpoint}) {
    auto outcome = local::request_as_handoff(*target, "tavendro", unserved);
    ASSERT_TRUE(std::holds_alternative<activity::HandoffError>(outcome));
    const auto& error = std::get<activity::HandoffError>(outcome);
    EXPECT_EQ(error.kind, activity::HandoffError::Kind::kRefused);
    EXPECT_EQ(error.message, "Onbekende lokale onboardingactie");
  }
}

TEST_F(Onboarding, AnActionIssuedBeforeTheAppSleptIsRefused) {
  // The band-access lock is held elsewhere, so the action waits; meanwhile the app sleeps.
  auto hold = std::make_unique<activity::PoisonMutex::Hold>(runtime->band_access->acquire());
  std::promise<korvala_app_lib::Answer> answered;
  korvala_app_lib::dispatch_text("onboarding_suite", R"({"action":"status","body":{}})", context,
                                 [&](korvala_app_lib::Answer a) { answered.set_value(std::move(a)); });
  clock->advance(activity::kIdleLimit);
  ASSERT_TRUE(tracker->expire());
  (void)tracker->touch();
  hold.reset();
  EXPECT_FAILS_WITH(answered.get_future().get(), activity::kExpiredText);
  EXPECT_OK(suite_call("status"));
}

TEST_F(Onboarding, TheNameChangeHandOffKeepsBandAccessButLetsGoOfTheGate) {
  accept("Velko");
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  runtime->handoff = [&](activity::Activity&, std::uint64_t, const json&) -> std::variant<json, activity::HandoffError> {
    entered.set_value();
    released.wait();
    return json{{"changed", true}, {"member", "Vrosk"}};
  };
  std::promise<korvala_app_lib::Answer> changed;
  std::promise<korvala_app_lib::Answer> status;
  korvala_app_lib::dispatch_text("onboarding_suite",
                                 json{{"action", "identity-change"}, {"body", change_body("Velko", "Vrosk")}}.dump(),
                                 context, [&](korvala_app_lib::Answer a) { changed.set_value(std::move(a)); });
  entered.get_future().wait();
  // Tavendro's calls back into this app take the gate during the exchange.
  EXPECT_OK(tracker->guard(tracker->epoch()));
  // Another band-access action waits for the name change to end.
  korvala_app_lib::dispatch_text("onboarding_suite", R"({"action":"status","body":{}})", context,
                                 [&](korvala_app_lib::Answer a) { status.set_value(std::move(a)); });
  auto status_answer = status.get_future();
  EXPECT_EQ(status_answer.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  release.set_value();
  EXPECT_ANSWER(changed.get_future().get(), json({{"changed", true}, {"member", "Vrosk"}}));
  EXPECT_OK(status_answer.get());

  runtime->band_access->poison();
  EXPECT_FAILS_WITH(suite_call("status"), "Bandtoegang bezet");
}

TEST_F(Onboarding, OpenTavendroAnswersTheCompanionLinksText) {
  // In a test environment no installed app is started; the launcher says so.
  EXPECT_FAILS_WITH(korvala_app_tests::call(context, "onboarding_open_tavendro", "{}"),
                    "VELTRA Tavendro: Testomgeving: gebruik een eigen appstart-fixture; er wordt geen geïnstalleerde "
                    "app gestart");
}

}  // namespace
