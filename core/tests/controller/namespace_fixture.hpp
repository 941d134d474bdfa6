// End-to-end tests through the app API against a simulated mixer at 192.168.50.2:10023. Each
// test case runs twice: the outer run starts this test binary again, filtered to the same case,
// inside a network namespace of its own (unshare) where 192.168.50.2 lives on the loopback; the
// inner run does the work. Nothing is ever sent outside that namespace.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include <korvala_core/controller.hpp>
#include <nlohmann/json.hpp>
#include <veltra_support/testing/matchers.hpp>
#include <x32sim/simulator.hpp>

namespace korvala_core::testing {

inline constexpr const char* kMixerHost = "192.168.50.2";

class NamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // The shell commands that lay out the namespace's network before the inner run; the mixer's
  // address must be among them.
  virtual std::string network_setup() const { return "ip link set lo up && ip addr add 192.168.50.2/32 dev lo"; }

  // True in the outer run, after the inner run ended: the body returns at once.
  bool outer() const { return outer_; }

  veltra_support::Result<nlohmann::json> call(const std::string& path, nlohmann::json body = nlohmann::json::object(),
                                              std::optional<std::string> member = std::nullopt) {
    return controller->api(path, std::move(body), token, member);
  }
  veltra_support::Result<nlohmann::json> connect() {
    return call("live/connect", nlohmann::json{{"confirm", true}, {"host", kMixerHost}});
  }

  std::filesystem::path data_file() const { return dir.path() / "mixes.json"; }
  nlohmann::json file_json() const { return nlohmann::json::parse(veltra_testing::read_file(data_file())); }

  bool outer_ = false;
  veltra_testing::TempDir dir;
  std::shared_ptr<veltra_support::ManualClock> clock;
  std::unique_ptr<x32sim::Simulator> sim;
  std::unique_ptr<Controller> controller;
  std::string token;
};

// The app that the child case of a kill test runs on its parent's data folder: a Controller on
// the real clock, paired as Beheer and connected to the namespace's mixer through the app API.
struct ChildApp {
  std::unique_ptr<Controller> controller;
  std::string token;

  veltra_support::Result<nlohmann::json> call(const std::string& path, nlohmann::json body) {
    return controller->api(path, std::move(body), token, std::nullopt);
  }
};
// Fails the calling test when a step fails (check with ASSERT_NO_FATAL_FAILURE).
void open_child_app(const std::filesystem::path& folder, ChildApp& app);

// Starts every NamespaceTest body: returns from the outer run.
#define KORVALA_IN_NAMESPACE() \
  do {                         \
    if (outer()) return;       \
  } while (0)

}  // namespace korvala_core::testing
