// The assistant link's soundcheck exchange worker on the real Controller: the packet it hands to
// Tavendro (a stand-in of its tools server in the fake HOME) carries this device's own guided
// check, here a check that was interrupted and opened again paused.
#include <gtest/gtest.h>

#include <chrono>

#include "core_app.hpp"
#include "fake_tavendro.hpp"
#include <korvala_app_lib/ruvo_link.hpp>
#include <korvala_core/soundcheck/files.hpp>
#include <veltra_network/companion.hpp>
#include <veltra_support/testing/matchers.hpp>

namespace {

using nlohmann::json;
namespace companion = veltra_network::companion;

constexpr const char* kRun = "0b1c2d3e-4f5a-4b6c-8d7e-9f0a1b2c3d4e";

class SoundcheckExchange : public korvala_app_tests::CoreApp {
 protected:
  void SetUp() override {
    korvala_core::soundcheck::Record run;
    run.id = kRun;
    run.name = "Meters";
    run.mode = "meters";
    run.phase = "measuring";
    std::filesystem::create_directories(data / "soundcheck" / "runs");
    ASSERT_OK(korvala_core::soundcheck::store_run(data / "soundcheck", run));
    CoreApp::SetUp();
    with_core([](korvala_core::Controller& c) { c.data.device_owner = "Velko"; });
  }
  void TearDown() override {
    // The worker ends once the core and the tracker are gone; the fixture outlives its last pass.
    std::weak_ptr<korvala_app_lib::CoreLink> core = built.link;
    std::weak_ptr<veltra_browser_bridge::activity::Activity> held = tracker;
    link_.reset();
    context = {};
    built = {};
    tracker.reset();
    EXPECT_TRUE(veltra_testing::eventually([&] { return core.expired() && held.expired(); }));
  }

  void start_link() {
    auto launcher = std::make_shared<companion::Launcher>(worker_clock_, [](companion::App) {
      return veltra_support::Status(veltra_support::fail("Tavendro is niet geïnstalleerd"));
    });
    auto created = korvala_app_lib::ruvo_link::create(data, built.link, tracker,
                                                      {.clock = clock, .worker_clock = worker_clock_, .launcher = launcher});
    ASSERT_OK(created);
    link_ = *created;
  }

  std::shared_ptr<veltra_support::ManualClock> worker_clock_ = std::make_shared<veltra_support::ManualClock>();
  std::shared_ptr<korvala_app_lib::ruvo_link::Runtime> link_;
};

TEST_F(SoundcheckExchange, TheWorkerHandsTavendroThisDevicesRunningCheck) {
  korvala_app_tests::FakeTavendroTools tavendro([](const std::string&, const json&) -> veltra_support::Result<json> {
    return json{{"protocol", 1}, {"peers", json::array()}};
  });
  start_link();
  ASSERT_TRUE(veltra_testing::eventually([&] { return !tavendro.seen().empty(); }));
  const json body = tavendro.seen()[0]["body"];
  EXPECT_EQ(body["input"]["member"], "Velko");
  const json exchange = body["input"]["exchange"];
  EXPECT_EQ(exchange["protocol"], 1);
  EXPECT_EQ(exchange["ack"], nullptr);
  const json& status = exchange["status"];
  ASSERT_TRUE(status.is_object()) << exchange.dump();
  EXPECT_EQ(status["run"], kRun);
  EXPECT_EQ(status["active"], true);
  EXPECT_EQ(status["fence"], true);
  EXPECT_EQ(status["mode"], "meters");
  EXPECT_EQ(status["phase"], "paused");
  EXPECT_EQ(status["message"], korvala_core::soundcheck::kInterruptedMessage);
  EXPECT_EQ(status["order"], json::array());
}

}  // namespace
