// An accepted basis run through the app API: a skipped step is left out of the stored basis,
// which holds the measured steps and their channels only.
#include <gtest/gtest.h>

#include "soundcheck/api_run_fixture.hpp"

namespace korvala_core::testing {
namespace {

using nlohmann::json;

TEST_F(GuidedApiRun, AStoredBasisLeavesOutTheSkippedStep) {
  start_basis({channel_step(17, "Zang", "Velko"), channel_step(18, "Gitaar", "Vrosk")});
  ASSERT_OK(api("soundcheck/measure", json{{"allow_offline", true}}));
  measure_to_result(-20.0);
  ASSERT_EQ(status()["results"]["17"]["state"], "ok");
  ASSERT_OK(api("soundcheck/next"));
  auto skipped = api("soundcheck/skip");
  ASSERT_OK(skipped);
  EXPECT_EQ((*skipped)["phase"], "summary");
  EXPECT_EQ((*skipped)["results"]["18"], (json{{"state", "skipped"}, {"text", "Overgeslagen"}}));

  auto accepted = api("soundcheck/basis/accept");
  ASSERT_OK(accepted);
  EXPECT_EQ((*accepted)["phase"], "finalising");
  EXPECT_TRUE(reads->back().with_backup);
  leave("finalising");
  ASSERT_EQ(phase(), "done") << c().soundcheck.message;

  auto listed = api("soundcheck/basis/list");
  ASSERT_OK(listed);
  ASSERT_EQ((*listed)["bases"].size(), 1u);
  auto stored = api("soundcheck/basis/get", json{{"id", (*listed)["bases"][0]["id"]}});
  ASSERT_OK(stored);
  EXPECT_EQ((*stored)["steps"], json::array({channel_step(17, "Zang", "Velko")}));
  ASSERT_TRUE((*stored)["channels"].is_object()) << (*stored)["channels"].dump();
  EXPECT_EQ((*stored)["channels"].size(), 1u);
  EXPECT_TRUE((*stored)["channels"].contains("17"));
}

}  // namespace
}  // namespace korvala_core::testing
