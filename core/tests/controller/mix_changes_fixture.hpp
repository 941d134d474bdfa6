// A connected Controller (loopback simulator, one manual clock) with helpers to put send levels
// on the simulated mixer and read them back, for the group, profile and listening-mode tests.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <korvala_core/osc/message.hpp>
#include <korvala_core/osc/sends.hpp>

#include "controller/live_fixture.hpp"

namespace korvala_core::testing {

class MixChangeTest : public LiveTest {
 protected:
  void SetUp() override {
    LiveTest::SetUp();
    ASSERT_OK(connect());
  }

  // Writes the given send levels of `member` straight to the mixer, each send switched on (the
  // stored mix is unchanged).
  void put_levels(const std::string& member, const std::map<std::string, double>& levels) {
    Mix mix = c().data.mixes.at(member);
    std::vector<std::string> keys;
    for (const auto& [channel, level_db] : levels) {
      mix.sends[channel].level_db = level_db;
      mix.sends[channel].on = true;
      keys.push_back(channel);
    }
    auto written = c().x32->apply_mix(mix, keys);
    ASSERT_TRUE(written.ok()) << written.error().message;
  }
  void put_all(const std::string& member, double level_db) {
    std::map<std::string, double> levels;
    for (int channel = 17; channel <= 32; ++channel) levels[std::to_string(channel)] = level_db;
    put_levels(member, levels);
  }

  // The level writes the simulator received, by address.
  std::vector<std::string> level_writes() const {
    std::vector<std::string> out;
    for (const auto& entry : sim->log()) {
      if (!entry.args.empty() && entry.address.ends_with("/level")) out.push_back(entry.address);
    }
    return out;
  }

  // The send level fader position the simulator holds for `member` and `channel`.
  double position_on_sim(const std::string& member, const std::string& channel) const {
    const auto bus = controller->data.mixes.at(member).bus;
    const auto value = sim->get(osc::send_address(osc::channel_prefix(std::stoul(channel)), bus, "level"));
    if (!value || value->empty()) return -1.0;
    auto number = value->at(0).number();
    return number.ok() ? *number : -1.0;
  }
  void expect_level_on_sim(const std::string& member, const std::string& channel, double level_db) const {
    EXPECT_NEAR(position_on_sim(member, channel), osc::send_position(level_db), 1e-6) << member << " CH " << channel;
  }
};

}  // namespace korvala_core::testing
