/*
 * Builds paired app copies for the band tests and drives their ticks, either one per simulated
 * second or continuously on threads. Outside the network namespace SetUp only starts the inner run
 * and sets outer_, so test bodies must return early there; the shared clock exists only inside.
 */
#include "peer/band_fixture.hpp"

#include <cctype>

#include <veltra_support/testing/network_namespace.hpp>

namespace korvala_core::testing {
namespace {

constexpr const char* kInnerFlag = "KORVALA_BAND_TEST_IN_NAMESPACE";

}  // namespace

std::string typed(const std::string& code) {
  std::string out;
  for (std::size_t i = 0; i < code.size(); ++i) {
    // Testing i > 0 avoids a leading hyphen: 32 digits become four groups with three hyphens.
    if (i > 0 && i % 8 == 0) out.push_back('-');
    out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(code[i]))));
  }
  return out;
}

veltra_support::Result<nlohmann::json> App::call(const std::string& path, nlohmann::json body) {
  auto lock = handle->lock();
  return (*lock)->api(path, std::move(body), token, std::nullopt);
}

void BandTest::SetUp() {
  if (!veltra_testing::in_network_namespace(kInnerFlag)) {
    outer_ = true;
    EXPECT_EQ(veltra_testing::rerun_in_laid_out_namespace(kInnerFlag, network_setup()), 0)
        << "the run inside the network namespace failed (output above)";
    return;
  }
  clock = std::make_shared<veltra_support::ManualClock>();
}

// The ticking threads use this fixture's stop_, so they must end before it is destroyed.
void BandTest::TearDown() { stop_ticking(); }

std::unique_ptr<App> BandTest::make_app(const std::string& pin) {
  auto app = std::make_unique<App>();
  auto made = Controller::create_shared(app->data_file(), clock);
  EXPECT_TRUE(made.ok());
  if (!made.ok()) return app;
  app->handle = *made;
  if (pin == "admin") {
    // A Beheer device, as an earlier run left it.
    app->with([](Controller& c) {
      c.data.device_role = "admin";
      EXPECT_OK(c.save());
      return 0;
    });
  }
  auto paired = app->with([&](Controller& c) { return c.api("pair", nlohmann::json{{"pin", pin}}, std::nullopt, std::nullopt); });
  EXPECT_TRUE(paired.ok());
  if (paired.ok()) app->token = (*paired)["token"].get<std::string>();
  return app;
}

void BandTest::keep_ticking(App& app) {
  auto handle = app.handle;
  tickers_.emplace_back([this, handle] {
    // Pausing on the shared manual clock would move the tests' time forward, so the pause uses
    // real time.
    const auto real = veltra_support::system_clock();
    while (!stop_.load()) {
      peer_tick(*handle);
      real->sleep_for(std::chrono::milliseconds(2));
    }
  });
}

void BandTest::stop_ticking() {
  stop_.store(true);
  // A thread must be joined before clear destroys it, or the program terminates. Resetting the
  // flag afterwards lets keep_ticking be used again.
  for (auto& ticker : tickers_) ticker.join();
  tickers_.clear();
  stop_.store(false);
}

void BandTest::second(std::initializer_list<App*> members) {
  clock->advance(std::chrono::seconds(1));
  for (App* member : members) peer_tick(*member->handle);
}

}  // namespace korvala_core::testing
