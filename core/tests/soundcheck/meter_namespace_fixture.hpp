// Beheer's device connected through the app API to the simulated mixer of a network namespace
// of the test's own, with the app's own read and meter workers (nothing doubled): the band
// tick's soundcheck step, the mixer's "/meters" subscriptions and what else it received.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <korvala_core/controller.hpp>
#include <korvala_core/presentation/labels_read.hpp>
#include <korvala_core/soundcheck/workers.hpp>
#include <x32sim/message_log.hpp>

#include "controller/namespace_fixture.hpp"
#include "osc/sim_fixture.hpp"

namespace korvala_core::testing {

inline constexpr const char* kSoundcheckFence =
    "Soundcheck bezig: rond de check af voordat je andere instellingen of mixen wijzigt";

class MeterNamespaceTest : public NamespaceTest {
 protected:
  // Waits in real time (the workers run on threads of their own) until `done` holds; false after
  // a limit generous enough for a loaded machine.
  template <class Done>
  static bool eventually(Done done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto real = veltra_support::system_clock();
    const auto give_up = real->steady_now() + limit;
    while (!done()) {
      if (real->steady_now() >= give_up) return false;
      real->sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  // Connects through the app API and waits for the channel-label read that a connection starts
  // on a thread of its own: its query pacing moves the shared manual clock.
  void connect_quietly() {
    ASSERT_OK(connect());
    if (controller->label_refresh) controller->label_refresh->wait();
  }

  // Puts the mixer and the soundcheck (its runtime, read task and meter worker) on a manual
  // clock of their own: the Controller's other threads (the recorder link polls on its clock)
  // move the shared one while the test runs.
  void use_stream_clock() {
    sim.reset();
    x32sim::Options options;
    options.bind = *osc::Ipv4::parse(kMixerHost);
    options.port = 10023;
    options.clock = stream_clock;
    auto started = x32sim::Simulator::start(options);
    ASSERT_TRUE(started.ok()) << started.error().message;
    sim = std::move(*started);
    controller->soundcheck.clock = stream_clock;
    controller->soundcheck.workers = soundcheck::mixer_workers(stream_clock);
  }

  // One band tick's soundcheck step, with the page's foreground report before it (the page
  // sends one before every status poll).
  void page_tick() {
    EXPECT_OK(call("soundcheck/foreground", nlohmann::json{{"visible", true}}));
    controller->soundcheck.tick(controller->scenes);
  }

  nlohmann::json status() {
    auto got = call("soundcheck/status");
    EXPECT_OK(got);
    return got.ok() ? *got : nlohmann::json();
  }
  std::string phase() {
    const auto s = status();
    return s.contains("phase") && s["phase"].is_string() ? s["phase"].get<std::string>() : std::string();
  }

  // Every "/meters" the mixer received, in order.
  std::vector<x32sim::LogEntry> subscriptions() const { return x32sim::entries_for(sim->log(), "/meters"); }

  // Every message with arguments the mixer received but the node reads ("/node" carries the
  // node's path) and the meter subscriptions: the writes, as "address ,tags values".
  std::vector<std::string> setting_writes() const {
    std::vector<std::string> out;
    for (const std::string& line : osc::testing::sim_writes(*sim)) {
      if (!line.starts_with("/node ") && !line.starts_with("/meters ")) out.push_back(line);
    }
    return out;
  }

  std::shared_ptr<veltra_support::ManualClock> stream_clock = std::make_shared<veltra_support::ManualClock>();
};

}  // namespace korvala_core::testing
