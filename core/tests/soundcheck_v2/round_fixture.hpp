// The advice round end to end: Beheer's device connected to the simulated mixer, its input map
// and its "/meters/0" stream, everything on one manual clock. A step of the page moves the clock
// by one meter period (after a "soundcheck/foreground" report, as the page sends before each
// poll) and lets the band tick run once the mixer's answers have arrived, so the round's timers
// and meter windows follow the clock and not the machine's speed.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <korvala_core/soundcheck_v2/runtime.hpp>
#include <x32sim/input_map.hpp>
#include <x32sim/meters.hpp>

#include "controller/live_fixture.hpp"

namespace korvala_core::testing {

// Channels 17 to 32 on the card (trimmed, no head amplifier), 1 to 16 on the local inputs.
inline constexpr const char* kCardRouting = "AN1-8 AN9-16 CARD17-24 CARD25-32 AUX1-4";

class RoundTest : public LiveTest {
 protected:
  void SetUp() override {
    LiveTest::SetUp();
    // The mixer and the round share a clock of their own that only the test moves: the
    // Controller's other links sleep on theirs.
    x32sim::Options options;
    options.clock = run_clock;
    options.identity.model = "X32";
    options.identity.name = "X32-0A-1B-2C";
    sim.reset();
    auto started = x32sim::Simulator::start(options);
    ASSERT_TRUE(started.ok());
    sim = std::move(*started);
    x32sim::set_routing(*sim, kCardRouting);
    x32sim::set_trim_db(*sim, 17, 2.0);
    for (std::size_t i = 0; i < 40; ++i) level(i + 1, -70.0);
    relink();
  }

  // Beheer's own device, paired and connected.
  void relink() {
    c().soundcheck.v2.clock = run_clock;
    c().soundcheck.clock = run_clock;
    c().data.device_role = "admin";
    auto paired = c().api("pair", nlohmann::json{{"pin", "admin"}}, std::nullopt, std::nullopt);
    ASSERT_OK(paired);
    token = (*paired)["token"].get<std::string>();
    ASSERT_OK(connect());
  }

  veltra_support::Result<nlohmann::json> api(const std::string& path, nlohmann::json body = nlohmann::json::object()) {
    return c().api(path, std::move(body), token, std::nullopt);
  }

  soundcheck_v2::Runtime& v2() { return c().soundcheck.v2; }
  std::string phase() { return v2().run ? v2().run->phase : ""; }

  // Meter channel 1-40 at `db` dBFS from the next packet on.
  void level(std::size_t channel, double db) {
    x32sim::set_meter_value(*sim, channel - 1, static_cast<float>(std::pow(10.0, db / 20.0)));
  }

  void save_steps(const nlohmann::json& steps) {
    const nlohmann::json config{{"settings", veltra_support::record::write_value(soundcheck_targets::Settings::defaults())},
                                {"steps", steps}};
    ASSERT_OK(api("soundcheck/v2/config/save", nlohmann::json{{"confirm", true}, {"config", config}}));
  }

  // One step of the page: the foreground report, the clock one meter period on (not while the
  // round waits for a mixer read, whose own waits move the clock), the new meter packet taken
  // up by the worker, then the band tick.
  void page_step() {
    ASSERT_OK(api("soundcheck/foreground", nlohmann::json{{"visible", true}}));
    auto real = veltra_support::system_clock();
    const auto give_up = real->steady_now() + std::chrono::seconds(120);
    if (v2().task) {
      while (v2().task->state() == soundcheck_v2::Task::State::kPending && real->steady_now() < give_up) {
        real->sleep_for(std::chrono::milliseconds(2));
      }
    } else {
      // A new worker's stream starts when the mixer has its subscription. Its first frame is due
      // at that instant but leaves only with the mixer's next tick: had the clock moved before the
      // subscription arrived, that tick would wait for a move that never comes.
      while (v2().meter && !subscribed(v2().meter->local_port()) && real->steady_now() < give_up) {
        real->sleep_for(std::chrono::milliseconds(1));
      }
      const std::uint64_t before = v2().meter ? v2().meter->accepted() : 0;
      run_clock->advance(std::chrono::milliseconds(52));
      while (v2().meter && v2().meter->accepted() == before && real->steady_now() < give_up) {
        real->sleep_for(std::chrono::milliseconds(1));
      }
    }
    c().soundcheck.tick(c().scenes);
  }

  // True once the mixer streams its meters to the worker on `port`.
  bool subscribed(std::uint16_t port) {
    bool found = false;
    sim->with_state([&](x32sim::SimState& state) {
      for (const auto& subscriber : state.meters.subscribers) found = found || subscriber.to.port == port;
    });
    return found;
  }

  // Steps until the round is in `wanted` (or has paused or ended on the way).
  void run_until(const std::string& wanted, int max_steps = 2000) {
    for (int i = 0; i < max_steps && phase() != wanted; ++i) {
      if (wanted != "paused" && (phase() == "paused" || phase() == "aborted")) break;
      page_step();
      if (::testing::Test::HasFatalFailure()) return;
    }
    ASSERT_EQ(phase(), wanted) << v2().message;
  }

  // What the simulator received that sets something: every message with arguments except the
  // node reads and the meter subscription.
  std::vector<std::string> set_messages() const {
    std::vector<std::string> out;
    for (const auto& entry : sim->log()) {
      if (entry.args.empty() || entry.address == "/node" || entry.address == "/meters") continue;
      out.push_back(entry.address);
    }
    return out;
  }

  std::string token;
  std::shared_ptr<veltra_support::ManualClock> run_clock = std::make_shared<veltra_support::ManualClock>();
};

}  // namespace korvala_core::testing
