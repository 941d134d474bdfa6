// What the simulated console keeps of a write over OSC: the value on its grid, clamped, or
// nothing at all for a write it ignores. Each case is written by a client on loopback and read
// back through a query, as a real client sees it.
#include <x32sim/simulator.hpp>
#include <x32sim/value_grid.hpp>

#include <korvala_core/osc/x32.hpp>

#include <gtest/gtest.h>
#include <veltra_support/testing/matchers.hpp>

#include <cmath>

namespace x32sim {
namespace {

using korvala_core::osc::Ipv4;
using korvala_core::osc::X32;

Arg step(double numerator, double intervals) { return Arg::Float(static_cast<float>(numerator / intervals)); }

TEST(ValueGrid, WritesOffTheGridAreKeptOnIt) {
  struct Case {
    const char* address;
    Arg written;
    Arg stored;
  };
  const std::vector<Case> cases{
      // Send levels: 161 steps of 1/160.
      {"/ch/17/mix/01/level", Arg::Float(0.50312f), step(80, 160)},
      {"/ch/17/mix/01/level", Arg::Float(0.5032f), step(81, 160)},
      {"/ch/17/mix/01/level", Arg::Float(0.003125f), step(1, 160)},  // half a step (and a bit) rounds up
      {"/fxrtn/02/mix/03/level", Arg::Float(1.25f), Arg::Float(1.0f)},
      {"/auxin/07/mix/05/level", Arg::Float(-0.5f), Arg::Float(0.0f)},
      {"/ch/17/mix/01/level", Arg::Int(1), Arg::Float(1.0f)},
      // Faders: 1024 steps of 1/1023, so no fader holds exactly 0.75 or 0.5.
      {"/bus/05/mix/fader", Arg::Float(0.75f), step(767, 1023)},
      {"/bus/05/mix/fader", Arg::Float(0.5f), step(512, 1023)},
      {"/ch/17/mix/fader", Arg::Float(0.1f), step(102, 1023)},
      {"/main/st/mix/fader", Arg::Float(2.0f), Arg::Float(1.0f)},
      // Pans: 101 steps of 1/100, that is steps of 2 from -100 to +100.
      {"/ch/17/mix/01/pan", Arg::Float(0.555f), step(56, 100)},  // pan 11 is kept as 12
      {"/ch/17/mix/01/pan", Arg::Float(0.5545f), step(55, 100)},
      // Pan -99: 0.005 as a 32-bit float lies just below the half step, so it is kept as -100.
      {"/ch/17/mix/01/pan", Arg::Float(0.005f), Arg::Float(0.0f)},
      {"/ch/17/mix/01/pan", Arg::Float(1.5f), Arg::Float(1.0f)},
      // Switches and colours are whole numbers in their range.
      {"/ch/17/mix/01/on", Arg::Int(2), Arg::Int(1)},
      {"/ch/17/mix/01/on", Arg::Int(-1), Arg::Int(0)},
      {"/ch/17/mix/01/on", Arg::Float(0.7f), Arg::Int(1)},
      {"/config/buslink/13-14", Arg::Int(5), Arg::Int(1)},
      {"/ch/20/config/color", Arg::Int(20), Arg::Int(15)},
      {"/bus/09/config/color", Arg::Float(6.4f), Arg::Int(6)},
      // Texts have no grid.
      {"/ch/17/config/name", Arg::Text("Kick in"), Arg::Text("Kick in")},
  };
  auto sim = Simulator::start();
  ASSERT_OK(sim);
  auto mixer = X32::create(Ipv4::loopback(), (*sim)->port());
  ASSERT_OK(mixer);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.address) + " " + c.written.tag() + ":" + c.written.text());
    ASSERT_OK(mixer->write(c.address, {c.written}));
    auto read = mixer->query_until(c.address);  // answered after the write was handled
    ASSERT_OK(read);
    EXPECT_EQ(*read, std::vector<Arg>{c.stored});
  }
}

TEST(ValueGrid, WritesTheConsoleIgnoresLeaveTheValue) {
  auto sim = Simulator::start();
  ASSERT_OK(sim);
  auto mixer = X32::create(Ipv4::loopback(), (*sim)->port());
  ASSERT_OK(mixer);
  const std::string address = "/ch/17/mix/01/level";
  ASSERT_OK(mixer->write(address, {Arg::Float(0.5f)}));
  for (const auto& args : std::vector<std::vector<Arg>>{{Arg::Float(std::nanf(""))},
                                                         {Arg::Float(INFINITY)},
                                                         {Arg::Text("0.75")},
                                                         {Arg::Blob({1, 2, 3})},
                                                         {Arg::Float(0.25f), Arg::Float(0.25f)}}) {
    ASSERT_OK(mixer->write(address, args));
  }
  EXPECT_EQ(*mixer->query_until(address), std::vector<Arg>{Arg::Float(0.5f)});
  // The linked right bus follows what the left one kept.
  ASSERT_OK(mixer->write(address, {Arg::Float(0.50312f)}));
  EXPECT_EQ(*mixer->query_until("/ch/17/mix/02/level"), std::vector<Arg>{Arg::Float(0.5f)});
}

TEST(ValueGrid, FactoryValuesAreOnTheGrid) {
  auto sim = Simulator::start();
  ASSERT_OK(sim);
  EXPECT_EQ((*sim)->get("/bus/01/mix/fader"), std::vector<Arg>{step(767, 1023)});  // 0 dB
  EXPECT_EQ((*sim)->get("/main/st/mix/fader"), std::vector<Arg>{step(767, 1023)});
  EXPECT_EQ((*sim)->get("/ch/17/mix/01/pan"), std::vector<Arg>{Arg::Float(0.5f)});
  // A test may still set what no console holds, to play a faulty mixer.
  (*sim)->set("/bus/01/mix/fader", {Arg::Float(0.5125f)});
  EXPECT_EQ((*sim)->get("/bus/01/mix/fader"), std::vector<Arg>{Arg::Float(0.5125f)});
}

}  // namespace
}  // namespace x32sim
