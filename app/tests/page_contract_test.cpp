// The page tests' fake shell answers from one fixture; these tests hold that fixture to the
// real Controller behind the real command dispatcher, key by key and type by type, so the
// fake cannot answer what the app would not.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>

#include "fakes.hpp"
#include "namespace_mixer.hpp"
#include "scene_archive.hpp"
#include <korvala_app_lib/commands.hpp>
#include <korvala_app_lib/context.hpp>
#include <korvala_app_lib/onboarding.hpp>
#include <korvala_app_lib/runtime.hpp>
#include <korvala_app_lib/ruvo_link.hpp>
#include <korvala_core/controller.hpp>
#include <korvala_core/osc/udp_socket.hpp>
#include <veltra_network/mdns.hpp>
#include <veltra_network/updates.hpp>
#include <veltra_network/testing/companion_doubles.hpp>
#include <veltra_network/testing/update_service.hpp>
#include <veltra_support/testing/matchers.hpp>
#include <x32sim/simulator.hpp>

namespace {

using korvala_app_tests::call;
using korvala_app_tests::kMixerHost;
using nlohmann::json;
namespace activity = veltra_browser_bridge::activity;

// The marker of the cases that run again inside a network namespace with the simulated mixer.
constexpr const char* kNamespaceMarker = "KORVALA_PAGE_CONTRACT_IN_NAMESPACE";

json fixture(const char* path = KORVALA_PAGE_FIXTURE) {
  std::ifstream in(path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return json::parse(text);
}

std::string kind(const json& value) {
  if (value.is_number()) return "number";
  return value.type_name();
}

// Every key of the fixture is in the real answer and the other way round, with the same JSON
// type; arrays compare each element of the fixture with the real first element.
void same_shape(const json& fake, const json& real, const std::string& where, std::vector<std::string>& out) {
  if (kind(fake) != kind(real)) {
    out.push_back(where + ": fixture " + kind(fake) + ", app " + kind(real));
    return;
  }
  if (fake.is_object()) {
    for (const auto& [key, value] : fake.items()) {
      if (!real.contains(key)) out.push_back(where + "." + key + ": not in the app's answer");
      else same_shape(value, real[key], where + "." + key, out);
    }
    for (const auto& [key, value] : real.items()) {
      if (!fake.contains(key)) out.push_back(where + "." + key + ": missing in the fixture (" + kind(value) + ")");
    }
  } else if (fake.is_array() && !real.empty()) {
    // Lists may mix kinds of entries (the USB pair among the FX returns): each entry is held to
    // the app's entry at the same place, or to its first one past the app's end.
    for (std::size_t i = 0; i < fake.size(); ++i)
      same_shape(fake[i], real[i < real.size() ? i : 0], where + "[" + std::to_string(i) + "]", out);
  }
}

class PageContract : public ::testing::Test {
 protected:
  veltra_testing::TempDir temp;
  korvala_app_tests::Env env;
  std::shared_ptr<veltra_support::ManualClock> clock = std::make_shared<veltra_support::ManualClock>();
  korvala_app_lib::BuiltCore built;
  std::shared_ptr<activity::Activity> tracker;
  korvala_app_lib::CallContext context;
  json expected = fixture();

  void SetUp() override {
    env.set("HOME", temp.path().string());
    env.set("KORVALA_NATIVE_DATA", temp.path().string());
    auto core = korvala_app_lib::build_core(temp.path().string());
    ASSERT_OK(core);
    built = *core;
    tracker = activity::Activity::create(korvala_app_lib::sleep_wake_callback(nullptr, built.link), clock);
    context = korvala_app_lib::CallContext{
        {nullptr, built.link, nullptr, tracker, std::make_shared<veltra_network::companion::Launcher>(clock),
         temp.path()},
        nullptr, nullptr};
  }

  json answer(const json& arguments) {
    auto result = call(context, "app_api", arguments.dump());
    EXPECT_TRUE(result.ok()) << arguments.dump() << ": " << (result.ok() ? "" : result.error());
    return result.ok() ? *result : json();
  }

  void expect_shape(const std::string& name, const json& real) {
    std::vector<std::string> mismatches;
    same_shape(expected["answers"][name], real, name, mismatches);
    for (const auto& line : mismatches) ADD_FAILURE() << line;
    if (!mismatches.empty()) ADD_FAILURE() << "app's answer for " << name << ": " << real.dump();
  }
};

TEST_F(PageContract, AnswersOfTheFakeMatchTheRealController) {
  const auto pin = expected["answers"]["pair"]["role"].get<std::string>();
  const json paired = answer({{"path", "pair"}, {"body", {{"pin", pin}}}});
  expect_shape("pair", paired);
  EXPECT_EQ(paired["role"], pin);
  // A device paired once has its fixed user: bootstrap names it, as the fixture does.
  const json boot = answer({{"path", "bootstrap"}});
  expect_shape("bootstrap", boot);
  EXPECT_EQ(boot["device_role"], expected["answers"]["bootstrap"]["device_role"]);
  const json view = answer({{"path", "state"}, {"token", paired["token"]}});
  expect_shape("state", view);
  EXPECT_EQ(view["role"], expected["answers"]["state"]["role"]);
  expect_shape("activity/touch", answer({{"path", "activity/touch"}}));
  expect_shape("activity/status", answer({{"path", "activity/status"}}));
  // The recording panel's polls: a link that reaches no recording Mac, and the lights without a
  // mixer, whose internet check goes to a loopback port nobody listens on.
  veltra_network::updates::set_origin_for_tests({"https://127.0.0.1:1", ""});
  expect_shape("recorder/state", answer({{"path", "recorder/state"}, {"token", paired["token"]}}));
  expect_shape("status/lights", answer({{"path", "status/lights"}, {"token", paired["token"]}}));
}

// The web bridge card's read: a fresh bridge in the data folder, switched on, without its
// certificate, as the fixture has it.
TEST_F(PageContract, TheBridgeStatusMatchesAFreshBridge) {
  context.objects.bridge = korvala_app_lib::browser_bridge::create(temp.path(), built.handle);
  ASSERT_NE(context.objects.bridge->service, nullptr) << context.objects.bridge->start_error;
  const json status = answer({{"path", "bridge/status"}, {"body", json::object()}});
  expect_shape("bridge/status", status);
  for (const char* key : {"enabled", "ready", "error", "clients", "devices"}) {
    EXPECT_EQ(status[key], expected["answers"]["bridge/status"][key]) << key;
  }
}

// The search answers in test mode against the simulated mixer on loopback, with no mDNS
// responder (nothing leaves this machine); a view switch answers a token, the role and the view.
TEST_F(PageContract, SearchAndSwitchAnswersMatchTheRealController) {
  x32sim::Options options;
  options.identity = {"X32", "4.06", "X32-Stage", "127.0.0.1"};
  auto sim = x32sim::Simulator::start(options);
  ASSERT_TRUE(sim.ok()) << sim.error().message;
  struct TestTarget {
    explicit TestTarget(const std::string& target) {
      ::setenv("KORVALA_HEADLESS", "1", 1);
      ::setenv("KORVALA_DISCOVERY_TEST_TARGET", target.c_str(), 1);
    }
    ~TestTarget() {
      ::unsetenv("KORVALA_HEADLESS");
      ::unsetenv("KORVALA_DISCOVERY_TEST_TARGET");
    }
  } target("127.0.0.1:" + std::to_string((*sim)->port()));
  if (auto held = built.handle->lock()) {
    (*held)->discovery_mdns = []() -> veltra_support::Result<std::unique_ptr<veltra_network::mdns::Mdns>> {
      return veltra_support::fail("geen mDNS in deze test");
    };
  }
  const json paired = answer({{"path", "pair"}, {"body", {{"pin", "Zeft"}}}});
  const json token = paired["token"];
  expect_shape("network/stop", answer({{"path", "network/status"}, {"token", token}}));
  expect_shape("network/start", answer({{"path", "network/start"}, {"token", token}}));
  json status;
  for (int i = 0; i < 100; ++i) {
    status = answer({{"path", "network/status"}, {"token", token}});
    if (status.value("completed", false)) break;
    veltra_support::system_clock()->sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(status["mixers"].size(), 1u) << status.dump();
  expect_shape("network/status", status);
  expect_shape("network/rescan", answer({{"path", "network/rescan"}, {"token", token}}));
  expect_shape("network/stop", answer({{"path", "network/stop"}, {"token", token}}));
  expect_shape("live/disconnect", answer({{"path", "live/disconnect"}, {"body", json::object()}, {"token", token}}));

  // The page tests build a switch answer from the fixture's view.
  const json switched = answer({{"path", "user/switch"}, {"body", {{"role", "Velko"}}}, {"token", token}});
  ASSERT_TRUE(switched.is_object());
  EXPECT_EQ(switched.size(), 3u) << switched.dump();
  EXPECT_TRUE(switched["token"].is_string());
  EXPECT_EQ(switched["role"], "Velko");
  std::vector<std::string> mismatches;
  same_shape(expected["answers"]["state"], switched["state"], "user/switch.state", mismatches);
  for (const auto& line : mismatches) ADD_FAILURE() << line;
}

// Band access with this device's own band identity folder and Tavendro's in the test's folder.
korvala_app_lib::CallContext with_band_access(korvala_app_lib::CallContext context, const korvala_app_lib::BuiltCore& built,
                                              const std::filesystem::path& folder) {
  auto runtime = korvala_app_lib::onboarding::create(folder, built.handle, nullptr, context.objects.activity);
  EXPECT_TRUE(runtime.ok());
  context.objects.controller = built.handle;
  if (runtime.ok()) context.objects.onboarding = *runtime;
  // The assistant link's tools handler, as the running app has it.
  if (!context.objects.ruvo_link && context.objects.core && context.objects.activity) {
    auto link = korvala_app_lib::ruvo_link::create(folder, context.objects.core, context.objects.activity);
    EXPECT_TRUE(link.ok());
    if (link.ok()) context.objects.ruvo_link = *link;
  }
  return context;
}

// The identity card reads the saved name and the roster of "status"; a device paired once as a
// member has that member as its fixed user.
TEST_F(PageContract, BandAccessStatusOfTheFakeIsTheAppsAnswer) {
  const auto band = with_band_access(context, built, temp.path());
  const auto pin = expected["answers"]["pair"]["role"].get<std::string>();
  answer({{"path", "pair"}, {"body", {{"pin", pin}}}});
  auto status = call(band, "onboarding_suite", R"({"action":"status","body":{}})");
  ASSERT_OK(status);
  EXPECT_EQ(*status, expected["answers"]["onboarding_suite/status"]);
}

TEST_F(PageContract, RefusalsOfTheFakeAreTheAppsTexts) {
  // The start-up's band access finds a first band identity in Tavendro for another member than
  // this device's fixed user.
  const auto band = with_band_access(context, built, temp.path());
  env.set("VELTRA_SHOW_DATA", (temp.path() / "tavendro").string());
  std::filesystem::create_directories(temp.path() / "tavendro");
  std::ofstream(temp.path() / "tavendro" / "suite-profile.json")
      << R"({"version":1,"namespace":"veltra","member":"Zeft","installation_id":"0f4c2a8e-5b7d-4e19-9a36-2d8b1c7e4f50","device_id":"6a1d3f9b-2c84-4e57-b0a9-7e5c3d1f8b26"})";
  const json paired = answer({{"path", "pair"}, {"body", {{"pin", "Vrosk"}}}});
  for (const auto& [command, text] : expected["refusals"].items()) {
    // A sample's session token stands for the page's own one.
    json sample = expected["refusal_arguments"][command];
    if (sample.contains("token")) sample["token"] = paired["token"];
    SCOPED_TRACE(command);
    EXPECT_FAILS_WITH(call(band, command, sample.dump()), text.get<std::string>());
  }
  // The desktop profile's first probe on a device whose Tavendro has no online library.
  const json probe = expected["api_refusals"]["member-profile/cloud"];
  EXPECT_FAILS_WITH(
      call(context, "app_api",
           json{{"path", "member-profile/cloud"}, {"body", probe["body"]}, {"token", paired["token"]}}.dump()),
      probe["text"].get<std::string>());
  EXPECT_FAILS_WITH(call(context, "app_api", R"({"path":"state","token":"alt"})"),
                    expected["texts"]["session_expired"].get<std::string>());
}

TEST_F(PageContract, OnlyTheFourteenDesktopCommandsAreKnown) {
  const auto& commands = expected["commands"];
  ASSERT_EQ(commands.size(), 14u);
  for (const auto& name : commands) {
    auto result = call(context, name.get<std::string>(), "{}");
    if (!result.ok()) {
      EXPECT_NE(result.error(), "Onbekende opdracht") << name;
    }
  }
  for (const char* name : {"plugin:window|set_title", "app_version", "eval", ""}) {
    SCOPED_TRACE(name);
    EXPECT_FAILS_WITH(call(context, name, "{}"), "Onbekende opdracht");
  }
}

// The mix surface's answers come from a connected Controller: the case runs again inside a
// network namespace of its own, where a simulated mixer listens at 192.168.50.2.
TEST(PageContractLive, MixAnswersOfTheFakeMatchTheConnectedController) {
  if (!korvala_app_tests::in_mixer_namespace(kNamespaceMarker)) return;
  veltra_testing::TempDir temp;
  korvala_app_tests::Env env;
  env.set("HOME", temp.path().string());
  env.set("KORVALA_NATIVE_DATA", temp.path().string());
  auto sim = korvala_app_tests::start_namespace_mixer();
  ASSERT_TRUE(sim.ok()) << sim.error().message;
  auto built = korvala_app_lib::build_core(temp.path().string());
  ASSERT_OK(built);
  auto tracker = activity::Activity::create(korvala_app_lib::sleep_wake_callback(nullptr, built->link),
                                            std::make_shared<veltra_support::ManualClock>());
  korvala_app_lib::CallContext context{
      {built->handle, built->link, nullptr, tracker, std::make_shared<veltra_network::companion::Launcher>()}, nullptr,
      nullptr};
  const json expected = fixture();
  const std::string member = expected["answers"]["pair"]["role"].get<std::string>();
  auto paired = call(context, "app_api", json{{"path", "pair"}, {"body", {{"pin", member}}}}.dump());
  ASSERT_OK(paired);
  const json token = (*paired)["token"];
  auto api = [&](const std::string& path, const json& body) {
    auto result = call(context, "app_api", json{{"path", path}, {"body", body}, {"token", token}}.dump());
    EXPECT_TRUE(result.ok()) << path << ": " << (result.ok() ? "" : result.error());
    return result.ok() ? *result : json();
  };
  const json connected = api("live/connect", {{"confirm", true}, {"host", kMixerHost}});
  ASSERT_EQ(connected["connected"], true);
  const json view = api("state", nullptr);
  ASSERT_EQ(view["connected"], true);
  // KORVALA_PRINT_MIX_ANSWERS=<file> writes each real answer there, a line per answer.
  const char* print = std::getenv("KORVALA_PRINT_MIX_ANSWERS");
  std::ofstream printed;
  if (print != nullptr) printed.open(print, std::ios::app);
  auto hold = [&](const std::string& name, const json& real) {
    if (printed.is_open()) printed << name << " " << real.dump() << std::endl;
    std::vector<std::string> mismatches;
    same_shape(expected["answers"].value(name, json()), real, name, mismatches);
    for (const auto& line : mismatches) ADD_FAILURE() << line;
    if (!mismatches.empty()) ADD_FAILURE() << "app's answer for " << name << ": " << real.dump();
  };
  // The connected view the mix tests start from.
  hold("state/connected", view);
  EXPECT_EQ(view["mode"], expected["answers"].value("state/connected", json::object()).value("mode", json()));
  EXPECT_EQ(view["fx"]["available"], true);

  // The refusals the mix tests show as failed writes: `as` names the session ("member" or
  // "admin"), before any of the writes below (nothing to undo, no slot B saved yet).
  std::string admin_token;
  auto refused = [&](const std::string& path) {
    const json sample = expected["api_refusals"].value(path, json::object());
    SCOPED_TRACE(path);
    const json session = sample["as"] == "admin" ? json(admin_token) : token;
    EXPECT_FAILS_WITH(
        call(context, "app_api", json{{"path", path}, {"body", sample["body"]}, {"token", session}}.dump()),
        sample.value("text", std::string()));
  };
  // "ruvodezoru/stop" refuses only when the data file cannot be saved ("Opslag geblokkeerd" after
  // a damaged file was kept), which this connected app never meets.
  for (const char* path : {"mix/undo", "profile/load", "profile/compare", "mix/fx", "mix/master"}) {
    refused(path);
  }

  const std::pair<std::string, json> cases[] = {
      {"mix/send", {{"member", member}, {"channel", 17}, {"patch", {{"level_db", -10.0}}}}},
      {"mix/group", {{"member", member}, {"group", "Drums"}, {"delta_db", 1}}},
      {"profile/save", {{"member", member}, {"slot", "A"}, {"song", view["song"]}}},
      {"mix/master", {{"target_member", member}, {"db", -12.0}}},
      {"mix/fx", {{"fx", 1}, {"patch", {{"level_db", -20.0}}}}},
      {"profile/compare", {{"member", member}, {"slot", "A"}}},
      {"profile/load", {{"member", member}, {"slot", "A"}, {"song", view["song"]}}},
      {"mix/undo", {{"member", member}}},
  };
  for (const auto& [path, body] : cases) {
    SCOPED_TRACE(path);
    hold(path, api(path, body));
  }
  EXPECT_EQ(api("mix/send", cases[0].second)["mix"]["sends"]["17"]["level_db"], -10.0);
  const json saved = api("profile/save", cases[2].second);
  EXPECT_EQ(saved["slot"], "A");
  EXPECT_EQ(saved["song"], view["song"]);
  // The console keeps the master on its own fader steps.
  EXPECT_NEAR(api("mix/master", cases[3].second)["mix"]["master_db"].get<double>(), -12.0, 0.05);
  // A send moved away from slot A shows as one difference.
  api("mix/send", {{"member", member}, {"channel", 18}, {"patch", {{"level_db", -20.0}}}});
  const json compared = api("profile/compare", cases[5].second);
  ASSERT_EQ(compared["differences"].size(), 1u) << compared.dump();
  hold("profile/compare", compared);

  // Beheer on this device for the band-wide listening mode and the checked recovery; the band
  // link that tunes the stand-alone apps is taken as done.
  {
    auto controller = built->handle->lock();
    ASSERT_TRUE(controller);
    (**controller).data.device_role = "admin";
    ASSERT_OK((**controller).save());
  }
  admin_token = api("user/switch", {{"role", "admin"}})["token"].get<std::string>();
  refused("live/recover");
  refused("mix/duck");
  {
    auto controller = built->handle->lock();
    ASSERT_TRUE(controller);
    (**controller).band_listening = true;
  }
  auto admin = [&](const std::string& path, const json& body) {
    auto result = call(context, "app_api", json{{"path", path}, {"body", body}, {"token", admin_token}}.dump());
    EXPECT_TRUE(result.ok()) << path << ": " << (result.ok() ? "" : result.error());
    return result.ok() ? *result : json();
  };
  const json ducked = admin("mix/duck", {{"active", true}, {"duck_db", -26}});
  hold("mix/duck", ducked);
  EXPECT_EQ(ducked["active"], true);
  EXPECT_EQ(admin("mix/duck", {{"active", false}, {"duck_db", -26}})["active"], false);
  // A checked recovery ends in the connection's own answer.
  hold("live/recover", connected);
}

// The scene card's local answers, from a Beheer device beside the simulated mixer (on one
// manual clock, so a whole capture and restore run at loopback speed). Paths that answer the
// catalog answer the same object as "scene/list", so the fixture keeps that one form.
TEST_F(PageContract, SceneAnswersOfTheFakeMatchTheRealController) {
  veltra_testing::TempDir folder;
  x32sim::Options options;
  options.clock = clock;
  auto sim = x32sim::Simulator::start(options);
  ASSERT_TRUE(sim.ok()) << sim.error().message;
  // The restore preview asks the recording link; kept dark, its worker does not sleep on the
  // manual clock.
  auto core = [&] {
    veltra_network::testing::EnvGuard dark;
    dark.set("KORVALA_HEADLESS", "1");
    return korvala_app_lib::build_core(folder.path().string(), clock);
  }();
  ASSERT_OK(core);
  {
    auto lock = core->handle->lock();
    ASSERT_TRUE(lock.has_value());
    korvala_core::Controller& controller = **lock;
    controller.data.device_role = "admin";
    ASSERT_OK(controller.save());
  }
  env.set("KORVALA_NATIVE_DATA", folder.path().string());
  context.objects.core = core->link;
  context.objects.data_folder = folder.path();
  const json paired = answer({{"path", "pair"}, {"body", {{"pin", "admin"}}}});
  ASSERT_TRUE(paired.contains("token"));
  {
    auto lock = core->handle->lock();
    ASSERT_TRUE(lock.has_value());
    ASSERT_OK((**lock).connect_target("admin", "127.0.0.1", korvala_core::osc::Ipv4::loopback(), (*sim)->port(), false));
  }
  auto scene = [&](const std::string& path, json body) {
    const json real = answer({{"path", path}, {"body", std::move(body)}, {"token", paired["token"]}});
    if (std::getenv("KORVALA_PRINT_SCENE_ANSWERS") != nullptr) std::cout << path << " " << real.dump() << "\n";
    return real;
  };

  // The two maps of the catalog are keyed by backup id: their entries are held to their form
  // (an online version; a version and the wanted star), the maps then to the fixture's.
  auto catalog = [&](json real) {
    for (const auto& [key, version] : real["deletions"].items()) EXPECT_TRUE(version.is_number_unsigned()) << key;
    for (const auto& [key, pair] : real["flags"].items()) {
      EXPECT_TRUE(pair.is_array() && pair.size() == 2 && pair[0].is_number_unsigned() && pair[1].is_boolean()) << key;
    }
    real["deletions"] = json::object();
    real["flags"] = json::object();
    expect_shape("scene/list", real);
  };

  const json captured = scene("scene/capture", {{"name", "Zondag"}});
  expect_shape("scene/capture", captured);
  const std::string id = captured["id"];
  catalog(scene("scene/list", json::object()));
  const json entry = scene("scene/get", {{"id", id}});
  expect_shape("scene/get", entry);
  catalog(scene("scene/protect", {{"id", id}, {"protected", true}}));
  expect_shape("scene/inspect", scene("scene/inspect", {{"backup", entry["backup"]}}));
  const json cancelled = scene("scene/restore-preview", {{"id", id}});
  expect_shape("scene/restore-preview", cancelled);
  expect_shape("scene/restore-cancel", scene("scene/restore-cancel", {{"ticket", cancelled["ticket"]}}));
  const json shown = scene("scene/restore-preview", {{"id", id}});
  expect_shape("scene/restore", scene("scene/restore", {{"id", id}, {"ticket", shown["ticket"]}, {"confirm", true}}));
  catalog(scene("scene/remove", {{"id", id}, {"confirm", true}}));
}

TEST_F(PageContract, UpdateAnswersOfTheFakeMatchTheCommands) {
  veltra_network::testing::EnvGuard guard;
  guard.unset("XDG_CONFIG_HOME");
  veltra_network::testing::UpdateService service;
  const std::string bytes(4'096, 'u');
  service.set_feed(service.korvala_feed("0.9.1", bytes));
  service.set_file("VELTRA_korvala_0.9.1.zip", veltra_network::testing::Reply{.body = bytes});

  const auto info = call(context, "app_update_info", "{}");
  ASSERT_OK(info);
  expect_shape("app_update_info", *info);
  EXPECT_EQ(*info, expected["answers"]["app_update_info"]);
  const auto checked = call(context, "app_update_check", R"({"force":true})");
  ASSERT_OK(checked);
  expect_shape("app_update_check", *checked);
  EXPECT_EQ((*checked)["status"], expected["answers"]["app_update_check"]["status"]);
  EXPECT_EQ((*checked)["release"]["version"], expected["answers"]["app_update_check"]["release"]["version"]);
  const auto downloaded =
      call(context, "app_update_download", json{{"confirmedRelease", (*checked)["release"]}, {"confirmed", true}}.dump());
  ASSERT_OK(downloaded);
  expect_shape("app_update_download", *downloaded);
  EXPECT_EQ((*downloaded)["alreadyDownloaded"], false);
}

// The scene panel's fake answers "scene/cloud" from its own fixture: the route check, a GET of
// the collection and a GET of one backup, as the app answers them through Tavendro's proxy.
TEST_F(PageContract, SceneCloudAnswersOfTheFakeMatchTheApp) {
  const json cloud = fixture(KORVALA_SCENE_CLOUD_FIXTURE);
  korvala_app_tests::SceneArchive archive;
  archive.link(temp.path());
  veltra_network::testing::FakeProxy proxy(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n" + cloud["transport"]["value"].dump());
  veltra_network::testing::write_gateway_file(temp.path(),
                                              veltra_network::testing::gateway_json(proxy.port(), std::string(64, 'c')));
  const json paired = answer({{"path", "pair"}, {"body", {{"pin", expected["answers"]["pair"]["role"]}}}});
  const json bodies = {{"transport", {{"transport", true}}},
                       {"list", {{"path", ""}}},
                       {"item", {{"path", std::string("/") + korvala_app_tests::SceneArchive::kUuid}}}};
  for (const auto& [name, body] : bodies.items()) {
    SCOPED_TRACE(name);
    const json real = answer({{"path", "scene/cloud"}, {"body", body}, {"token", paired["token"]}});
    std::vector<std::string> mismatches;
    same_shape(cloud[name], real, name, mismatches);
    for (const auto& line : mismatches) ADD_FAILURE() << line << " (app: " << real.dump() << ")";
    EXPECT_EQ(real["status"], 200);
  }
  EXPECT_EQ(cloud["list"]["value"]["protocol"], "veltra-x32-backups-1");
  EXPECT_EQ(cloud.size(), 3u);
}

// The maker's origin and the mix-backup page are one setting each for both sides: the native
// side's constants, the policy's connect-src and the page interface object's `app.settings`;
// no carried page names an address of its own.
TEST(ShellSettings, OneSettingForTheNativeSideAndThePage) {
  namespace context = korvala_app_lib::context;
  EXPECT_EQ(context::kHelpPortal, std::string(context::kServiceOrigin) + "/start");
  EXPECT_NE(context::content_security_policy().find("connect-src ipc: http://ipc.localhost " +
                                                    std::string(context::kServiceOrigin)),
            std::string::npos);
  const json settings = json::parse(context::page_settings());
  EXPECT_EQ(settings, (json{{"serviceOrigin", context::kServiceOrigin}, {"mixBackupPage", context::kMixBackupPage}}));
  EXPECT_EQ(context::page_interface("app: { v: __VELTRA_VERSION__, settings: Object.freeze(__VELTRA_SETTINGS__) }"),
            "app: { v: \"" + std::string(context::kVersion) + "\", settings: Object.freeze(" + settings.dump() + ") }");
  for (const char* name : {"/app-updates.js", "/support-ui.js", "/scene-backups.js", "/morvendal-help.js"}) {
    const auto* file = context::find_page_file(name);
    ASSERT_NE(file, nullptr) << name;
    EXPECT_EQ(file->bytes.find(context::kServiceOrigin), std::string_view::npos) << name;
    EXPECT_EQ(file->bytes.find("ruvodezoru.com"), std::string_view::npos) << name;
    EXPECT_NE(file->bytes.find("app.settings"), std::string_view::npos) << name;
  }
}

// The answers of the listen-along and start-mix panels need a mixer: the simulated one, inside
// a network namespace of the test's own.
TEST_F(PageContract, PanelAnswersAgainstTheSimulatedMixer) {
  if (!korvala_app_tests::in_mixer_namespace(kNamespaceMarker)) return;
  auto sim = korvala_app_tests::start_namespace_mixer();
  ASSERT_TRUE(sim.ok()) << sim.error().message;

  const json paired = answer({{"path", "pair"}, {"body", {{"pin", "Zeft"}}}});
  std::string token = paired["token"].get<std::string>();
  auto api = [&](const std::string& path, const json& body) {
    return answer({{"path", path}, {"body", body}, {"token", token}});
  };
  const json connect = json{{"confirm", true}, {"host", kMixerHost}};
  ASSERT_EQ(api("live/connect", connect)["connected"], true);

  const json prepared = api("iem/prepare", {{"target", "Velko"}});
  expect_shape("iem/prepare", prepared);
  const json started = api("iem/start", {{"target", "Velko"}, {"ticket", prepared["ticket"]}, {"confirm", true}});
  expect_shape("iem/start", started);
  EXPECT_EQ(started["view_role"], expected["answers"]["iem/start"]["view_role"]);
  // While listening, the view's "iem" holds the start's answer but its view role.
  json status = expected["answers"]["iem/start"];
  status.erase("view_role");
  std::vector<std::string> mismatches;
  same_shape(status, api("state", nullptr)["iem"], "iem while listening", mismatches);
  for (const auto& line : mismatches) ADD_FAILURE() << line;
  const json stopped = api("iem/stop", {{"confirm", true}});
  expect_shape("iem/stop", stopped);

  json switched = api("user/switch", {{"role", "Velko"}});
  ASSERT_TRUE(switched.contains("state"));
  token = switched["token"].get<std::string>();
  EXPECT_EQ(switched["state"]["temporary_view"], true);
  EXPECT_EQ(switched["state"]["member"], "Velko");
  switched.erase("state");
  expect_shape("user/switch", switched);

  // Beheer on this device: the settings, their save, generation and a preview.
  {
    auto controller = built.handle->lock();
    ASSERT_TRUE(controller);
    (**controller).data.device_role = "admin";
    ASSERT_OK((**controller).save());
  }
  token = api("user/switch", {{"role", "admin"}})["token"].get<std::string>();
  const json config = api("startmix/config", json::object());
  expect_shape("startmix/config", config);
  expect_shape("startmix/config/save", api("startmix/config/save", {{"confirm", true}, {"config", config["config"]}}));
  expect_shape("startmix/generate", api("startmix/generate", {{"confirm", true}, {"model", "X32P"}}));
  expect_shape("startmix/state", api("startmix/state", {{"member", "Zeft"}}));
  expect_shape("startmix/prepare", api("startmix/prepare", {{"member", "Zeft"}, {"slot", "A"}}));
  EXPECT_FAILS_WITH(call(context, "app_api",
                         json{{"path", "startmix/undo"}, {"body", {{"confirm", true}}}, {"token", token}}.dump()),
                    expected["answers"]["startmix/prepare"]["release_gate"].get<std::string>());
}

// The soundcheck panels' answers from a Beheer device beside the simulated mixer: the idle
// status, the foreground report, the default steps, the stored bases, the reference tone's
// status, a meter test's start and its stop; and the refusals the panels show unchanged.
TEST_F(PageContract, SoundcheckAnswersAgainstTheSimulatedMixer) {
  if (!korvala_app_tests::in_mixer_namespace(kNamespaceMarker)) return;
  auto sim = korvala_app_tests::start_namespace_mixer();
  ASSERT_TRUE(sim.ok()) << sim.error().message;
  {
    auto controller = built.handle->lock();
    ASSERT_TRUE(controller);
    (**controller).data.device_role = "admin";
    ASSERT_OK((**controller).save());
  }
  const json paired = answer({{"path", "pair"}, {"body", {{"pin", "admin"}}}});
  const json token = paired["token"];
  // KORVALA_PRINT_SOUNDCHECK_ANSWERS=1 prints each real answer, a line per answer.
  const bool print = std::getenv("KORVALA_PRINT_SOUNDCHECK_ANSWERS") != nullptr;
  auto api = [&](const std::string& path, const json& body) {
    json real = answer({{"path", path}, {"body", body}, {"token", token}});
    if (print) std::cout << path << " " << real.dump() << "\n";
    return real;
  };
  ASSERT_EQ(api("live/connect", {{"confirm", true}, {"host", kMixerHost}})["connected"], true);
  expect_shape("soundcheck/status", api("soundcheck/status", nullptr));
  expect_shape("soundcheck/foreground", api("soundcheck/foreground", {{"visible", true}}));
  expect_shape("soundcheck/defaults", api("soundcheck/defaults", nullptr));
  expect_shape("soundcheck/basis/list", api("soundcheck/basis/list", nullptr));
  expect_shape("soundcheck/v2/reference/status", api("soundcheck/v2/reference/status", json::object()));
  for (const auto& [path, sample] : expected["api_refusals"].items()) {
    if (path.rfind("soundcheck/", 0) != 0) continue;
    SCOPED_TRACE(path);
    EXPECT_FAILS_WITH(call(context, "app_api", json{{"path", path}, {"body", sample["body"]}, {"token", token}}.dump()),
                      sample.value("text", std::string()));
  }
  const json started = api("soundcheck/meter/start", {{"confirm", true}, {"foh", false}, {"iem_db", 0}, {"name", "Basis sE-mics"}});
  expect_shape("soundcheck/meter/start", started);
  EXPECT_EQ(started["mode"], "meters");
  EXPECT_EQ(started["fence"], true);
  const json stopped = api("soundcheck/stop", {{"confirm", true}});
  expect_shape("soundcheck/stop", stopped);
  EXPECT_EQ(stopped["phase"], "aborted");
}

}  // namespace
