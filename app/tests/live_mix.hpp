// The app live on the simulated mixer in the test's own network namespace, this device bound to
// Velko, the Controller and the mixer on the fixture's manual clock; a send of Velko's on channel
// 17 as web requests carry it, and what the mixer and the Controller show of it afterwards.
// Test code only; one test thread.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "core_app.hpp"
#include "namespace_mixer.hpp"
#include <korvala_core/controller.hpp>
#include <nlohmann/json.hpp>
#include <x32sim/simulator.hpp>

namespace korvala_app_tests {

// The body of "mix/send" setting `member`'s send of channel 17 to `db`.
inline nlohmann::json channel_17_send(double db, const std::string& member = "Velko") {
  return {{"channel", 17}, {"patch", {{"level_db", db}}}, {"member", member}};
}

// The channel parameter writes the mixer received (messages with values), by address.
inline std::vector<std::string> channel_writes(const x32sim::Simulator& sim) {
  std::vector<std::string> out;
  for (const auto& entry : sim.log()) {
    if (!entry.args.empty() && entry.address.starts_with("/ch/")) out.push_back(entry.address);
  }
  return out;
}

// True when `address` was asked back from the mixer after its first write.
inline bool read_back_after_write(const x32sim::Simulator& sim, const std::string& address) {
  const auto log = sim.log();
  const auto written = std::find_if(log.begin(), log.end(), [](const auto& e) { return !e.args.empty(); });
  return std::any_of(written, log.end(), [&](const auto& e) { return e.args.empty() && e.address == address; });
}

class LiveMixApp : public CoreApp {
 protected:
  std::unique_ptr<x32sim::Simulator> sim;

  LiveMixApp() { controller_on_clock = true; }

  // The mixer in the namespace, this device bound to Velko and live on it.
  void connect_velko() {
    auto started = start_namespace_mixer(clock);
    ASSERT_TRUE(started.ok()) << started.error().message;
    sim = std::move(started).value();
    bind_device("Velko");
    ASSERT_OK(api("live/connect", {{"confirm", true}, {"host", kMixerHost}}));
  }
  std::vector<std::string> writes() const { return channel_writes(*sim); }
  // The Controller's record of Velko's send of channel 17.
  double velko_level_db() {
    double level = 0;
    with_core([&](korvala_core::Controller& c) { level = c.data.mixes.at("Velko").sends.at("17").level_db; });
    return level;
  }
};

}  // namespace korvala_app_tests
