// A simulated mixer on 127.0.0.1 and a client pointed at it, for the mixer-link tests.
#pragma once

#include <korvala_core/osc/x32.hpp>

#include <gtest/gtest.h>
#include <veltra_support/testing/matchers.hpp>
#include <x32sim/simulator.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvala_core::osc::testing {

// The bus links of the built-in band configuration.
inline nlohmann::json stage_config() {
  return {{"buslinks",
           {{"1-2", true}, {"3-4", true}, {"5-6", true}, {"7-8", true}, {"9-10", true}, {"11-12", true},
            {"13-14", false}, {"15-16", false}}}};
}

// The writes a simulator received, in order, as "address ,tags values".
inline std::vector<std::string> sim_writes(const x32sim::Simulator& sim) {
  std::vector<std::string> out;
  for (const auto& entry : sim.log()) {
    if (entry.args.empty()) continue;
    std::string line = entry.address + " ,";
    for (const auto& arg : entry.args) line += arg.tag();
    for (const auto& arg : entry.args) line += " " + arg.text();
    out.push_back(line);
  }
  return out;
}

// The paths of the "/node" requests a simulator received, in order ("ch/17/mix/05").
inline std::vector<std::string> sim_node_requests(const x32sim::Simulator& sim) {
  std::vector<std::string> out;
  for (const auto& entry : sim.log()) {
    if (entry.address == "/node" && entry.args.size() == 1) out.push_back(entry.args[0].text());
  }
  return out;
}

// One argument as "f 0.555": its type tag and its text.
inline std::string tagged(const Arg& arg) { return std::string(1, arg.tag()) + " " + arg.text(); }

// The one argument of the last write the simulator received for `address`, tagged; empty when none.
inline std::string last_written(const x32sim::Simulator& sim, const std::string& address) {
  std::string out;
  for (const auto& entry : sim.log()) {
    if (entry.address == address && entry.args.size() == 1) out = tagged(entry.args[0]);
  }
  return out;
}

// What the simulated console keeps at `address` (one argument, tagged), or "?".
inline std::string kept_value(const x32sim::Simulator& sim, const std::string& address) {
  const auto value = sim.get(address);
  return value && value->size() == 1 ? tagged(value->at(0)) : "?";
}

class SimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = x32sim::Simulator::start();
    ASSERT_TRUE(started.ok()) << started.error().message;
    sim = std::move(*started);
  }

  // A client of the simulator (or of `port` on 127.0.0.1 when given).
  X32 client(std::shared_ptr<veltra_support::Clock> clock = veltra_support::system_clock(),
             std::optional<std::uint16_t> port = std::nullopt) {
    auto made = X32::create(Ipv4::loopback(), port.value_or(sim->port()), std::move(clock));
    EXPECT_TRUE(made.ok());
    return std::move(*made);
  }

  // The log once it holds `count` entries (waiting up to two seconds for the last ones).
  std::vector<x32sim::LogEntry> log_of(std::size_t count) {
    sim->wait_for_log(count, std::chrono::seconds(2));
    return sim->log();
  }

  static double ms_between(const x32sim::LogEntry& a, const x32sim::LogEntry& b) {
    return std::chrono::duration<double, std::milli>(b.at - a.at).count();
  }

  std::unique_ptr<x32sim::Simulator> sim;
};

}  // namespace korvala_core::osc::testing
