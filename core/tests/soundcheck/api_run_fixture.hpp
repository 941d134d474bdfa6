// Beheer's device connected to the simulated mixer on 127.0.0.1, driving guided runs through the
// app API with the app's own mixer-read task (input maps and safety backups read from the
// simulator) and the meter double of run_fixture.hpp, whose frames the test hands out. The
// soundcheck and the simulator share a manual clock of their own; the Controller's clock moves
// only when the test moves it (the recording link's worker, which would move it, stays off).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <korvala_core/controller.hpp>
#include <korvala_core/osc/x32.hpp>
#include <korvala_core/presentation/labels_read.hpp>
#include <korvala_core/soundcheck/workers.hpp>
#include <veltra_support/testing/matchers.hpp>
#include <x32sim/input_map.hpp>
#include <x32sim/message_log.hpp>
#include <x32sim/simulator.hpp>

#include "soundcheck/run_fixture.hpp"

namespace korvala_core::testing {

class GuidedApiRun : public ::testing::Test {
 protected:
  void SetUp() override {
    x32sim::Options options;
    options.clock = run_clock;
    options.identity.model = "X32COMPACT";
    options.identity.name = "X32COMPACT-0A-1B-2C";
    auto started = x32sim::Simulator::start(options);
    ASSERT_TRUE(started.ok()) << started.error().message;
    sim = std::move(*started);
    // Each stage channel on a head amplifier of its own, so no two steps share an input.
    for (unsigned channel = 17; channel <= 20; ++channel) x32sim::set_source(*sim, channel, static_cast<int>(channel) - 16);
    open();
  }

  // Builds the Controller on the data folder, as a (re)started app does: Beheer's paired device,
  // connected, its channel-label read finished.
  void open() {
    controller.reset();
    const char* before = std::getenv("KORVALA_HEADLESS");
    const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
    ::setenv("KORVALA_HEADLESS", "1", 1);
    auto made = Controller::create(dir.path() / "mixes.json", clock);
    if (saved) {
      ::setenv("KORVALA_HEADLESS", saved->c_str(), 1);
    } else {
      ::unsetenv("KORVALA_HEADLESS");
    }
    ASSERT_OK(made);
    controller = std::make_unique<Controller>(std::move(*made));
    c().soundcheck.clock = run_clock;
    c().soundcheck.workers = workers();
    c().data.device_role = "admin";
    auto paired = c().api("pair", nlohmann::json{{"pin", "admin"}}, std::nullopt, std::nullopt);
    ASSERT_OK(paired);
    token = (*paired)["token"].get<std::string>();
    ASSERT_OK(c().connect_target("admin", "127.0.0.1", osc::Ipv4::loopback(), sim->port(), false));
    if (c().label_refresh) c().label_refresh->wait();
  }

  Controller& c() { return *controller; }

  veltra_support::Result<nlohmann::json> api(const std::string& path, nlohmann::json body = nlohmann::json::object()) {
    return c().api(path, std::move(body), token, std::nullopt);
  }
  nlohmann::json status() {
    auto answer = api("soundcheck/status");
    EXPECT_OK(answer);
    return answer.ok() ? *answer : nlohmann::json();
  }
  std::string phase() const { return controller->soundcheck.run ? controller->soundcheck.run->phase : std::string(); }

  // One band tick with the page's foreground report before it, as the desktop page runs it.
  void page_tick() {
    ASSERT_OK(api("soundcheck/foreground", nlohmann::json{{"visible", true}}));
    c().soundcheck.tick(c().scenes);
  }

  // Band ticks until the run leaves `from` (the read runs on a thread of its own: real time,
  // with a limit generous enough for a loaded machine).
  void leave(const std::string& from) {
    const auto real = veltra_support::system_clock();
    const auto give_up = real->steady_now() + std::chrono::seconds(60);
    while (phase() == from && real->steady_now() < give_up) {
      page_tick();
      real->sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_NE(phase(), from) << c().soundcheck.message;
  }

  // The metered phase `metered` until its timer: the frames the meter delivered in the meantime,
  // every level at `db`, one each 40 ms of the meter's time from 0 to `timer_ms`.
  void meter_through(const std::string& metered, std::chrono::milliseconds timer, double db) {
    ASSERT_EQ(phase(), metered) << c().soundcheck.message;
    for (std::uint64_t t_ms = 0; t_ms <= static_cast<std::uint64_t>(timer.count()); t_ms += 40) {
      meter->frames.push_back(frame_at(db, run_clock->steady_now(), t_ms));
    }
    run_clock->advance(timer);
    page_tick();
  }

  // The body of a new basis's start for the connected mixer's model.
  static nlohmann::json basis_start(const std::vector<nlohmann::json>& steps) {
    return nlohmann::json{{"confirm", true}, {"new_basis_model", "X32C"}, {"steps", nlohmann::json(steps)}};
  }

  // A new basis of `steps` up to the announcement of its first step.
  void start_basis(const std::vector<nlohmann::json>& steps) {
    ASSERT_OK(api("soundcheck/basis/start", basis_start(steps)));
    leave("preparing");
    meter_through("silence", std::chrono::seconds(5), -80.0);
    ASSERT_EQ(phase(), "announce") << c().soundcheck.message;
  }

  // From a measurement's "reading" up to its result, the step's inputs at `db`.
  void measure_to_result(double db) {
    leave("reading");
    ASSERT_EQ(phase(), "get_ready") << c().soundcheck.message;
    run_clock->advance(std::chrono::seconds(3));
    page_tick();
    meter_through("measuring", std::chrono::seconds(10), db);
    leave("analysing");
    ASSERT_EQ(phase(), "result") << c().soundcheck.message;
  }

  // The mixer's log entries of a mixer read (from a client of its own, not the Controller's):
  // the routing switch every input-map read asks for, and the node reads of a safety backup.
  std::size_t read_queries() const {
    const std::uint16_t own = controller->x32 ? controller->x32->local_port() : 0;
    std::size_t count = 0;
    for (const auto& entry : sim->log()) {
      if (entry.from.port != own && (entry.address == "/config/routing/routswitch" || entry.address == "/node")) ++count;
    }
    return count;
  }

  // The files of the scene-backup catalog.
  std::size_t backup_files() const {
    std::error_code error;
    std::size_t count = 0;
    for (std::filesystem::directory_iterator it(dir.path() / "scene-backups", error), end; !error && it != end;
         it.increment(error)) {
      ++count;
    }
    return count;
  }

  std::filesystem::path folder() const { return dir.path() / "soundcheck"; }

  // Every mixer read the run started, in order: the app's own read task, observed.
  soundcheck::Workers workers() {
    soundcheck::Workers chosen = soundcheck::mixer_workers(run_clock);
    chosen.read = [real = chosen.read, reads = reads](soundcheck::ReadJob job) {
      reads->push_back(job);
      return real(std::move(job));
    };
    chosen.meter = fake_workers(meter).meter;
    return chosen;
  }

  veltra_testing::TempDir dir;
  std::shared_ptr<veltra_support::ManualClock> clock = std::make_shared<veltra_support::ManualClock>();
  std::shared_ptr<veltra_support::ManualClock> run_clock = std::make_shared<veltra_support::ManualClock>();
  std::shared_ptr<FakeMixer> meter = std::make_shared<FakeMixer>();
  std::shared_ptr<std::vector<soundcheck::ReadJob>> reads = std::make_shared<std::vector<soundcheck::ReadJob>>();
  std::unique_ptr<x32sim::Simulator> sim;
  std::unique_ptr<Controller> controller;
  std::string token;
};

// A measuring step of one stage channel as the page sends it.
inline nlohmann::json channel_step(int channel, const std::string& name, const std::string& player) {
  return nlohmann::json{{"channels", {channel}}, {"name", name},           {"player", player},
                        {"kind", "continu"},     {"instruction", "Speel"}, {"tolerance_db", 1.5}};
}

}  // namespace korvala_core::testing
