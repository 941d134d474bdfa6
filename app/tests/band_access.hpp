// The shared fixture of the band-access tests: the real Controller in a temporary data folder,
// Tavendro's band identity in a folder of the test's own (VELTRA_SHOW_DATA), the activity tracker
// on a manual clock and the onboarding runtime with its hand-off listener. Test code only.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "fakes.hpp"
#include <korvala_app_lib/onboarding.hpp>
#include <korvala_app_lib/runtime.hpp>
#include <korvala_core/controller.hpp>
#include <veltra_network/suite.hpp>
#include <veltra_support/testing/matchers.hpp>

namespace korvala_app_tests {

// Defaults of band_profile: two profiles made without ids of their own agree in installation and
// device, so a test passes another id only where it wants them to differ.
inline constexpr const char* kInstallation = "0f4c2a8e-5b7d-4e19-9a36-2d8b1c7e4f50";
inline constexpr const char* kDevice = "6a1d3f9b-2c84-4e57-b0a9-7e5c3d1f8b26";

// Fills the Profile by position. Member, installation and device are all strings, so swapping two
// of them would still compile and give a wrong profile.
inline veltra_network::suite::Profile band_profile(const std::string& member, std::uint64_t revision,
                                                   const std::string& installation = kInstallation,
                                                   const std::string& device = kDevice) {
  return veltra_network::suite::Profile{1, revision, "veltra", member, installation, device};
}

class BandAccessTest : public ::testing::Test {
 protected:
  veltra_testing::TempDir temp;
  Env env;
  // Both folders are derived from temp while the members are initialised, so temp has to stay
  // declared above them.
  std::filesystem::path data = temp.path() / "korvala";
  std::filesystem::path tavendro = temp.path() / "tavendro";
  std::shared_ptr<veltra_support::ManualClock> clock = std::make_shared<veltra_support::ManualClock>();
  korvala_app_lib::BuiltCore built;
  std::shared_ptr<veltra_browser_bridge::activity::Activity> tracker;
  std::shared_ptr<korvala_app_lib::onboarding::Runtime> runtime;

  void SetUp() override {
    // The environment is set before the first app object is built, so nothing built below can pick
    // up the folders of the surrounding run.
    env.set("HOME", temp.path().string());
    env.set("KORVALA_NATIVE_DATA", data.string());
    env.set("VELTRA_SHOW_DATA", tavendro.string());
    std::filesystem::create_directories(data);
    std::filesystem::create_directories(tavendro);
    auto core = korvala_app_lib::build_core(data.string());
    ASSERT_OK(core);
    built = *core;
    tracker = veltra_browser_bridge::activity::Activity::create(
        korvala_app_lib::sleep_wake_callback(nullptr, built.link), clock);
    // The tracker handed over is the object the tests hold, with the same manual clock; the bridge
    // runtime is made for this call alone and the fixture keeps no pointer to it.
    auto made = korvala_app_lib::onboarding::create(data, built.handle, korvala_app_lib::browser_bridge::create(data, built.handle),
                                                    tracker);
    ASSERT_OK(made);
    runtime = *made;
  }

  // Holds the Controller lock until `work` returns. When the lock cannot be had, the failure is
  // recorded and `work` is skipped, but the calling method goes on.
  template <class F>
  void with_core(F work) {
    auto lock = built.handle->lock();
    ASSERT_TRUE(lock.has_value());
    work(**lock);
  }
  // Empty when there is no owner, and also when with_core could not take the lock; the second case
  // has already failed the test.
  std::optional<std::string> owner() {
    std::optional<std::string> name;
    with_core([&](korvala_core::Controller& c) { name = c.suite_owner(); });
    return name;
  }
  // The assertion leaves only the lambda, so after a refused member the test body continues unless
  // it checks for a fatal failure itself.
  void accept(const std::string& member) {
    with_core([&](korvala_core::Controller& c) { ASSERT_OK(c.onboarding_accept(member)); });
  }
  // Turns the profile into text first, so one that is refused leaves an earlier copy as it was.
  // The stream replaces that copy and is closed at the end of its statement, before the caller
  // goes on.
  void tavendro_copy(const veltra_network::suite::Profile& p) {
    auto text = veltra_network::suite::to_text(p);
    ASSERT_OK(text);
    std::ofstream(tavendro / veltra_network::suite::kProfileFile, std::ios::binary) << *text;
  }
};

}  // namespace korvala_app_tests
