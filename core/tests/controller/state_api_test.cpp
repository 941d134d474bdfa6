// "state" through the app API after "live/connect", against the simulated mixer in a network
// namespace of the test's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include <korvala_core/controller.hpp>

#include "controller/namespace_fixture.hpp"

namespace korvala_core::testing {
namespace {

using nlohmann::json;

using StateApi = NamespaceTest;

TEST_F(StateApi, ConnectedSnapshotReadsTheMixerAtMostOncePerSecond) {
  KORVALA_IN_NAMESPACE();
  ASSERT_OK(connect());
  clock->advance(std::chrono::seconds(1));
  sim->clear_log();
  const auto status_queries = [&] {
    const auto log = sim->log();
    return std::count_if(log.begin(), log.end(), [](const auto& entry) { return entry.address == "/status"; });
  };

  auto first = call("state");
  ASSERT_OK(first);
  EXPECT_EQ((*first)["connected"], true);
  EXPECT_EQ((*first)["mode"], "live");
  EXPECT_EQ((*first)["live_error"], nullptr);
  ASSERT_OK(call("state"));
  EXPECT_EQ(status_queries(), 1);

  clock->advance(std::chrono::seconds(1));
  ASSERT_OK(call("state"));
  EXPECT_EQ(status_queries(), 2);
}

}  // namespace
}  // namespace korvala_core::testing
