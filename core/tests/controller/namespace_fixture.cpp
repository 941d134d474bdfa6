/*
 * Sets up both runs of a namespace test, and the app of a child case. The outer run only starts
 * the inner one and checks its exit result; the inner run builds the simulator and a paired
 * Controller on one manual clock, leaving the connect to the test.
 */
#include "controller/namespace_fixture.hpp"

#include <veltra_support/testing/network_namespace.hpp>

namespace korvala_core::testing {
namespace {

constexpr const char* kInnerFlag = "KORVALA_TEST_IN_NAMESPACE";

}  // namespace

void NamespaceTest::SetUp() {
  if (!veltra_testing::in_network_namespace(kInnerFlag)) {
    outer_ = true;
    EXPECT_EQ(veltra_testing::rerun_in_laid_out_namespace(kInnerFlag, network_setup()), 0)
        << "the run inside the network namespace failed (output above)";
    // The clock, simulator and controller are still null here, so a test body must leave through
    // outer() before using them.
    return;
  }
  clock = std::make_shared<veltra_support::ManualClock>();
  x32sim::Options options;
  // Binding works only where network_setup() has added this address.
  options.bind = *osc::Ipv4::parse(kMixerHost);
  options.port = 10023;
  options.clock = clock;
  auto started = x32sim::Simulator::start(options);
  ASSERT_TRUE(started.ok()) << started.error().message;
  sim = std::move(*started);

  auto made = Controller::create(data_file(), clock);
  ASSERT_TRUE(made.ok()) << made.error();
  controller = std::make_unique<Controller>(std::move(*made));
  controller->data.device_role = "admin";  // a Beheer device
  ASSERT_OK(controller->save());
  auto paired = controller->api("pair", nlohmann::json{{"pin", "admin"}}, std::nullopt, std::nullopt);
  ASSERT_OK(paired);
  token = (*paired)["token"].get<std::string>();
}

void open_child_app(const std::filesystem::path& folder, ChildApp& app) {
  auto made = Controller::create(folder / "mixes.json");
  ASSERT_OK(made);
  app.controller = std::make_unique<Controller>(std::move(*made));
  auto paired = app.controller->api("pair", nlohmann::json{{"pin", "admin"}}, std::nullopt, std::nullopt);
  ASSERT_OK(paired);
  app.token = (*paired)["token"].get<std::string>();
  // The call sends app.token, so pairing has to come first.
  ASSERT_OK(app.call("live/connect", nlohmann::json{{"confirm", true}, {"host", kMixerHost}}));
}

}  // namespace korvala_core::testing
