// Mix changes whose asked values fall between the mixer's steps, through the Controller against
// the simulated console: what is written, what the console keeps, and that the change is
// confirmed and stored with the mixer's own value.
#include <gtest/gtest.h>

#include <korvala_core/controller.hpp>
#include <korvala_core/osc/x32.hpp>

#include "controller/live_fixture.hpp"

namespace korvala_core::testing {
namespace {

using nlohmann::json;
using osc::testing::kept_value;
using osc::testing::last_written;

class RoundedValues : public LiveTest {
 protected:
  void SetUp() override {
    LiveTest::SetUp();
    ASSERT_OK(connect("admin"));
  }
};

TEST_F(RoundedValues, ChangesAreConfirmedAndStoredWithTheMixersStep) {
  struct Case {
    const char* path;
    json body;
    const char* address;  // Velko's pair is 5-6
    const char* written;
    const char* stored;
    const char* field;  // of the stored mix: a send field of channel 17, or "master_db"
    double kept;
  };
  const auto send = [](json patch) { return json{{"channel", 17}, {"patch", std::move(patch)}}; };
  const std::vector<Case> cases{
      {"mix/send", send({{"pan", 3}}), "/ch/17/mix/05/pan", "f 0.52", "f 0.52", "pan", 4.0},
      {"mix/send", send({{"pan", -99}}), "/ch/17/mix/05/pan", "f 0", "f 0", "pan", -100.0},
      {"mix/send", send({{"level_db", -20.02}}), "/ch/17/mix/05/level", "f 0.375", "f 0.375", "level_db", -20.0},
      {"mix/send", send({{"level_db", -73}}), "/ch/17/mix/05/level", "f 0.0375", "f 0.0375", "level_db", -72.0},
      {"mix/master", json{{"target_member", "Velko"}, {"db", -0.3}}, "/bus/05/mix/fader", "f 0.742913",
       "f 0.742913", "master_db", 40.0 * static_cast<float>(760.0 / 1023.0) - 30.0},
      {"mix/master", json{{"target_member", "Velko"}, {"db", 0}}, "/bus/05/mix/fader", "f 0.7497556",
       "f 0.7497556", "master_db", 40.0 * static_cast<float>(767.0 / 1023.0) - 30.0},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.body.dump());
    sim->clear_log();
    auto answer = std::string(row.path) == "mix/send" ? c().change_selected("Velko", row.body, false)
                                                      : c().master("admin", row.body);
    ASSERT_OK(answer);
    EXPECT_EQ((*answer)["verified"], true);
    EXPECT_EQ(last_written(*sim, row.address), row.written);
    EXPECT_EQ(kept_value(*sim, row.address), row.stored);
    const json& mix = (*answer)["mix"];
    const std::string field = row.field;
    if (field == "pan") {
      EXPECT_EQ(mix["sends"]["17"]["pan"], row.kept);  // stored as the even whole number
    } else if (field == "level_db") {
      EXPECT_NEAR(mix["sends"]["17"]["level_db"].get<double>(), row.kept, 1e-4);
    } else {
      EXPECT_NEAR(mix["master_db"].get<double>(), row.kept, 1e-4);
    }
    EXPECT_EQ(file_json()["mixes"]["Velko"], mix);
  }
  EXPECT_TRUE(c().x32);
  EXPECT_FALSE(c().live_error);
}

}  // namespace
}  // namespace korvala_core::testing
