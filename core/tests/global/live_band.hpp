// A whole band in one process: a leading app and five member apps linked by the band link on
// loopback, all of them connected to one simulated mixer at 192.168.50.2:10023, inside a
// private network namespace. The leading app ticks on its own thread; the members tick once
// per simulated second, as BandTest drives them.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "peer/band_fixture.hpp"

#include <x32sim/simulator.hpp>

namespace korvala_core::testing {

inline constexpr const char* kBandMixer = "192.168.50.2";

class LiveBand : public BandTest {
 protected:
  std::string network_setup() const override { return "ip link set lo up && ip addr add 192.168.50.2/32 dev lo"; }
  void SetUp() override;

  // The leading app (hosting, ticking, connected) and the members `names` (all five unless
  // given) joined and connected.
  void form_band(std::span<const std::string_view> names = kRoster);
  // The members `names` (all five unless given) joined to the leading app on 127.0.0.1 with
  // `codes`, connected, one audible send each, and two exchanges later without a band link error.
  void join_members(const nlohmann::json& codes, std::span<const std::string_view> names = kRoster);
  std::vector<App*> members() const;
  App& member(const std::string& name) const;

  // Waits (real time, at most `limit`) until `test` holds on the leading app's Controller.
  bool leader_until(const std::function<bool(const Controller&)>& test,
                    std::chrono::milliseconds limit = std::chrono::seconds(10));
  std::string leader_phase();
  // Member seconds until the leading app's lock reaches `phase` (at most `seconds`).
  bool seconds_until_phase(const std::string& phase, int seconds);
  // The mixer writes the simulator logged (messages with arguments to a bus or channel).
  std::size_t mixer_writes() const;

  std::unique_ptr<x32sim::Simulator> sim;
  std::unique_ptr<App> leader;
  std::vector<std::pair<std::string, std::unique_ptr<App>>> band;
};

}  // namespace korvala_core::testing
