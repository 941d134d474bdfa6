// The page tests' fake shell answers from one fixture; these tests hold that fixture to the
// real Controller behind the real command dispatcher, key by key and type by type, so the
// fake cannot answer what the app would not.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "fakes.hpp"
#include "scene_archive.hpp"
#include <korvala_app_lib/commands.hpp>
#include <korvala_app_lib/context.hpp>
#include <korvala_app_lib/runtime.hpp>
#include <veltra_support/testing/matchers.hpp>

namespace {

using korvala_app_tests::call;
using nlohmann::json;
namespace activity = veltra_browser_bridge::activity;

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
}

TEST_F(PageContract, RefusalsOfTheFakeAreTheAppsTexts) {
  for (const auto& [command, text] : expected["refusals"].items()) {
    const json& sample = expected["refusal_arguments"][command];
    SCOPED_TRACE(command);
    EXPECT_FAILS_WITH(call(context, command, sample.dump()), text.get<std::string>());
  }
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

TEST(HelpPortal, OneAddressForThePageAndTheCommand) {
  const auto* script = korvala_app_lib::context::find_page_file("/morvendal-help.js");
  ASSERT_NE(script, nullptr);
  EXPECT_NE(script->bytes.find(korvala_app_lib::context::kHelpPortal), std::string_view::npos);
  const auto origin = korvala_app_lib::context::kHelpPortal.substr(0, korvala_app_lib::context::kHelpPortal.rfind('/'));
  EXPECT_NE(korvala_app_lib::context::content_security_policy().find(std::string("connect-src ipc: http://ipc.localhost ") +
                                                                     std::string(origin)),
            std::string::npos);
  EXPECT_TRUE(korvala_app_lib::context::kHelpPortal.ends_with("/start"));
}

}  // namespace
