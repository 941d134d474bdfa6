/*
 * Restarts, pairs and seeds the Controller for the API tests. store() edits the live data, saves
 * it and calls start(), so a test goes on with what was read back from disk and without a session.
 */
#include "controller/api_fixture.hpp"

namespace korvala_core::testing {

void ApiTest::start() {
  controller_.reset();
  auto made = Controller::create(data_file());
  ASSERT_TRUE(made.ok()) << made.error();
  controller_ = std::make_unique<Controller>(std::move(*made));
}

std::string ApiTest::pair(const std::string& pin) {
  auto paired = call("pair", nlohmann::json{{"pin", pin}});
  EXPECT_TRUE(paired.ok()) << (paired.ok() ? "" : paired.error());
  if (!paired.ok()) return {};
  return (*paired)["token"].get<std::string>();
}

void ApiTest::store(const std::function<void(Data&)>& change) {
  change(c().data);
  auto saved = c().save();
  ASSERT_TRUE(saved.ok()) << saved.error();
  start();
}

}  // namespace korvala_core::testing
