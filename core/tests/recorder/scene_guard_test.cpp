// A scene restore asks the recording link whether the recording Mac records: while the REAPER
// double reports a take, the preview and the restore are refused before any other check.
#include <gtest/gtest.h>

#include "recorder/worker_fixture.hpp"

namespace korvala_core::testing {
namespace {

using nlohmann::json;

constexpr const char* kId = "3f2b6c1e-8a4d-4e5f-9b7c-0d1e2f3a4b5c";
constexpr const char* kNoMixer = "Verbind eerst met de mixer. Bediening staat uit zolang er geen gecontroleerde verbinding is.";

TEST_F(RecorderWorkerTest, ASceneRestoreWaitsUntilTheTakeHasStopped) {
  if (outer_) return;
  const auto preview = [&] { return call("scene/restore-preview", json{{"id", kId}}); };
  const auto restore = [&] {
    return call("scene/restore", json{{"id", kId}, {"ticket", "00000000-0000-4000-8000-000000000000"}, {"confirm", true}});
  };
  // Without a take the recording check passes, and the editing gate speaks.
  EXPECT_FAILS_WITH(preview(), kNoMixer);
  EXPECT_FAILS_WITH(restore(), kNoMixer);

  reaper->change([](json& status) {
    status["state"] = "recording";
    status["song"] = "Opener";
  });
  clock->cycles(1);
  ASSERT_EQ(state()["recording"], true);
  EXPECT_FAILS_WITH(preview(), "Stop eerst de opname voordat je scèneherstel voorbereidt");
  EXPECT_FAILS_WITH(restore(), "Stop eerst de opname voordat je een scène herstelt");

  reaper->change([](json& status) { status["state"] = "ready"; });
  clock->cycles(1);
  ASSERT_EQ(state()["recording"], false);
  EXPECT_FAILS_WITH(preview(), kNoMixer);
  EXPECT_FAILS_WITH(restore(), kNoMixer);
}

}  // namespace
}  // namespace korvala_core::testing
