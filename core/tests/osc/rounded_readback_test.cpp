// Verified writes whose asked values fall between the mixer's steps: what the client writes,
// what the simulated console keeps on its grid, and whether the read-back check still confirms
// the change, as it must on a real mixer.
#include <korvala_core/osc/sends.hpp>

#include <functional>

#include "osc/mix_fixture.hpp"

namespace korvala_core::osc {
namespace {

using testing::kept_value;
using testing::last_written;
using testing::MixTest;

using RoundedReadBack = MixTest;

TEST_F(RoundedReadBack, SendsAndMastersBetweenStepsAreConfirmedWithTheMixersValue) {
  struct Case {
    const char* name;
    std::function<Result<double>(X32&)> write;  // answers the read-back value compared below
    const char* address;
    const char* written;
    const char* stored;
    double read_back;
  };
  const auto send_level = [](unsigned bus, double level_db) {
    return [=](X32& x32) -> Result<double> {
      VELTRA_ASSIGN(const Send got, x32.set_send(17, bus, Send{level_db, 0.0, true}));
      return got.level_db;
    };
  };
  const auto send_pan = [](double pan) {
    return [=](X32& x32) -> Result<double> {
      VELTRA_ASSIGN(const Send got, x32.set_send(17, 1, Send{-10.0, pan, true}));
      return got.pan;
    };
  };
  const auto master = [](double level_db) {
    return [=](X32& x32) -> Result<double> { return x32.set_master(3, 4, level_db); };
  };
  const std::vector<Case> cases{
      // The client rounds a level to the send step itself; the console keeps that step.
      {"level -20.02 dB", send_level(1, -20.02), "/ch/17/mix/01/level", "f 0.375", "f 0.375", -20.0},
      {"level -73 dB", send_level(3, -73.0), "/ch/17/mix/03/level", "f 0.0375", "f 0.0375", -72.0},
      // A pan is written as asked; the console keeps steps of 2, within the read-back tolerance.
      {"pan 11", send_pan(11.0), "/ch/17/mix/01/pan", "f 0.555", "f 0.56", 12.0},
      {"pan -99", send_pan(-99.0), "/ch/17/mix/01/pan", "f 0.005", "f 0", -100.0},
      {"pan 33.3", send_pan(33.3), "/ch/17/mix/01/pan", "f 0.6665", "f 0.67", 34.0},
      {"pan 100", send_pan(100.0), "/ch/17/mix/01/pan", "f 1", "f 1", 100.0},
      // Masters are written on the 1/1023 step and kept there.
      {"master -0.5 dB", master(-0.5), "/bus/03/mix/fader", "f 0.7370479", "f 0.7370479",
       40.0 * static_cast<float>(754.0 / 1023.0) - 30.0},
      {"master 0 dB", master(0.0), "/bus/03/mix/fader", "f 0.7497556", "f 0.7497556",
       40.0 * static_cast<float>(767.0 / 1023.0) - 30.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim->clear_log();
    auto got = c.write(*x32);
    ASSERT_OK(got);  // the verified write passes
    EXPECT_EQ(last_written(*sim, c.address), c.written);
    EXPECT_EQ(kept_value(*sim, c.address), c.stored);
    EXPECT_NEAR(*got, c.read_back, 1e-4);
  }
}

}  // namespace
}  // namespace korvala_core::osc
