// The app as the desktop commands see it, for tests: the real Controller in a fresh data folder
// under a temporary HOME, the activity tracker on a manual clock with the app's sleep/wake
// callback, and the dispatcher's call context in front. A test may hand it a bridge runtime.
// Test code only; one test thread.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "fakes.hpp"
#include <korvala_app_lib/browser_bridge.hpp>
#include <korvala_app_lib/commands.hpp>
#include <korvala_app_lib/runtime.hpp>
#include <korvala_core/controller.hpp>
#include <veltra_support/clock.hpp>
#include <veltra_support/testing/matchers.hpp>

namespace korvala_app_tests {

// The claims of a web session of the band "veltra".
inline veltra_browser_bridge::grants::Claims web_claims(const std::string& service, std::optional<std::string> member,
                                                        bool writable) {
  veltra_browser_bridge::grants::Claims c;
  c.id = "0b6f2a52-64f4-4a55-9a3e-2d7f0c1e5a01";
  c.issuer = "5f0c2a4e-8d1b-4c6a-9e3f-7b2d1a0c9e84";
  c.service = service;
  c.member = std::move(member);
  c.writable = writable;
  c.namespace_ = "veltra";
  return c;
}

class CoreApp : public ::testing::Test {
 protected:
  veltra_testing::TempDir temp;
  Env env;
  std::filesystem::path data = temp.path() / "korvala";
  std::shared_ptr<veltra_support::ManualClock> clock = std::make_shared<veltra_support::ManualClock>();
  korvala_app_lib::BuiltCore built;
  std::shared_ptr<veltra_browser_bridge::activity::Activity> tracker;
  korvala_app_lib::CallContext context;
  std::string token;  // the paired page's session token, once `pair` ran
  bool controller_on_clock = false;  // set before SetUp: the Controller runs on `clock` too

  void SetUp() override {
    env.set("HOME", temp.path().string());
    env.set("KORVALA_NATIVE_DATA", data.string());
    std::filesystem::create_directories(data);
    auto core = controller_on_clock ? korvala_app_lib::build_core(data.string(), clock)
                                    : korvala_app_lib::build_core(data.string());
    ASSERT_OK(core);
    built = *core;
    use_bridge(nullptr);
  }

  // A fresh tracker and call context in front of `bridge` (none: the app without a bridge).
  void use_bridge(std::shared_ptr<korvala_app_lib::browser_bridge::Runtime> bridge) {
    tracker = veltra_browser_bridge::activity::Activity::create(korvala_app_lib::sleep_wake_callback(bridge, built.link),
                                                                clock);
    if (bridge && bridge->service) bridge->service->set_activity(tracker);
    context = korvala_app_lib::CallContext{
        {built.handle, built.link, std::move(bridge), tracker,
         std::make_shared<veltra_network::companion::Launcher>(clock), data},
        nullptr,
        nullptr};
  }

  // The desktop command `app_api` with the paired page's token, if any.
  korvala_app_lib::Answer api(const std::string& path, const nlohmann::json& body = nlohmann::json::object()) {
    nlohmann::json arguments{{"path", path}, {"body", body}};
    if (!token.empty()) arguments["token"] = token;
    return call(context, "app_api", arguments.dump());
  }

  template <class F>
  void with_core(F work) {
    auto lock = built.handle->lock();
    ASSERT_TRUE(lock.has_value());
    work(**lock);
  }

  void set_role(const std::optional<std::string>& role) {
    with_core([&](korvala_core::Controller& c) { c.data.device_role = role; });
  }

  // Binds this device to `role` and pairs a page as that role.
  void bind_device(const std::string& role) {
    with_core([&](korvala_core::Controller& c) {
      c.data.device_role = role;
      ASSERT_OK(c.save());
    });
    token.clear();
    auto paired = api("pair", {{"pin", role}});
    ASSERT_OK(paired);
    token = (*paired)["token"].get<std::string>();
  }
};

}  // namespace korvala_app_tests
