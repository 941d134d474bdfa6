// A Controller on a fresh data folder beside a simulated mixer on 127.0.0.1, both on one manual
// clock, so connections and mix changes run at the speed of the loopback without pacing waits.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <korvala_core/controller.hpp>
#include <korvala_core/osc/x32.hpp>
#include <nlohmann/json.hpp>
#include <veltra_network/testing/companion_doubles.hpp>
#include <veltra_support/testing/matchers.hpp>
#include <x32sim/simulator.hpp>

#include "osc/sim_fixture.hpp"

namespace korvala_core::testing {

class LiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock = std::make_shared<veltra_support::ManualClock>();
    x32sim::Options options;
    options.clock = clock;
    auto started = x32sim::Simulator::start(options);
    ASSERT_TRUE(started.ok()) << started.error().message;
    sim = std::move(*started);
    open();
  }

  // Builds the Controller on the data folder. Its recording link stays dark: a link's worker
  // sleeps on the clock it is given, and on the manual clock every sleep would move the time of
  // the whole test on.
  void open() {
    controller.reset();
    veltra_network::testing::EnvGuard env;
    env.set("KORVALA_HEADLESS", "1");
    auto made = Controller::create(data_file(), clock);
    ASSERT_TRUE(made.ok()) << made.error();
    controller = std::make_unique<Controller>(std::move(*made));
  }

  Controller& c() { return *controller; }

  veltra_support::Result<nlohmann::json> connect(const std::string& role = "admin", bool recover = false) {
    return c().connect_target(role, "127.0.0.1", osc::Ipv4::loopback(), sim->port(), recover);
  }

  // The writes the simulator received, as "address ,tags values".
  std::vector<std::string> writes() const { return korvala_core::osc::testing::sim_writes(*sim); }

  // The left buses of the send-level queries of channel 17, in order ("01", "03", ...).
  std::vector<std::string> buses_read() const {
    std::vector<std::string> out;
    for (const auto& entry : sim->log()) {
      const std::string& a = entry.address;
      if (entry.args.empty() && a.rfind("/ch/17/mix/", 0) == 0 && a.size() == 19 && a.ends_with("/level")) {
        out.push_back(a.substr(11, 2));
      }
    }
    return out;
  }

  std::filesystem::path data_file() const { return dir.path() / "mixes.json"; }
  nlohmann::json file_json() const { return nlohmann::json::parse(veltra_testing::read_file(data_file())); }

  veltra_testing::TempDir dir;
  std::shared_ptr<veltra_support::ManualClock> clock;
  std::unique_ptr<x32sim::Simulator> sim;
  std::unique_ptr<Controller> controller;
};

}  // namespace korvala_core::testing
