// The journal's mixer access on the real client against the simulated mixer: the values it
// reads, the addresses it refuses without asking, and the fingerprint's parts. The fake
// transport of journal_test.cpp answers in the same shape.
#include <gtest/gtest.h>

#include <korvala_core/startmix_api/osc_transport.hpp>

#include "osc/sim_fixture.hpp"
#include "startmix/startmix_fixture.hpp"

namespace korvala_core::testing {
namespace {

using osc::Arg;

class StartmixTransport : public osc::testing::SimTest {};

TEST_F(StartmixTransport, ReadsAllowedValuesOnly) {
  sim->set("/ch/29/mix/03/level", {Arg::Float(0.25f)});
  sim->set("/ch/29/mix/03/on", {Arg::Int(0)});
  auto x32 = client();
  startmix_api::OscTransport transport({plan_of("Dirvo-Kast", "A", "X32RACK")}, x32, false);
  EXPECT_EQ(*transport.read("/ch/29/mix/03/level"), 0.25);
  EXPECT_EQ(*transport.read("/ch/29/mix/03/on"), 0.0);
  sim->clear_log();
  EXPECT_FAILS_WITH(transport.read("/main/st/mix/fader"), "Startmixadres niet toegestaan");
  EXPECT_FAILS_WITH(transport.read("/ch/05/mix/fader"), "Startmixadres niet toegestaan");
  EXPECT_TRUE(sim->log().empty());
  startmix_api::OscTransport room({plan_of("Dirvo-Kast", "A", "X32RACK")}, x32, true);
  // The console keeps a fader on its 1024-step grid: 0.75 is stored as 767/1023.
  EXPECT_EQ(*room.read("/ch/05/mix/fader"), static_cast<double>(767.0f / 1023.0f));
}

TEST_F(StartmixTransport, FingerprintOfTheMixer) {
  auto x32 = client();
  startmix_api::OscTransport rack({plan_of("Dirvo-Kast", "A", "X32RACK")}, x32, false);
  auto fence = rack.fence();
  ASSERT_OK(fence);
  const auto value = nlohmann::json::parse(*fence);
  ASSERT_EQ(value.size(), 3u);
  EXPECT_EQ(value[0], "127.0.0.1:" + std::to_string(sim->port()));
  EXPECT_EQ(value[1], (nlohmann::json{"V2.07", "X32RACK-0A-1B-2C", "X32RACK", "4.06"}));
  EXPECT_EQ(value[2]["links"].size(), 13u);
  EXPECT_EQ(value[2]["links"]["/config/auxlink/7-8"], true);
  EXPECT_EQ(value[2]["links"]["/config/buslink/3-4"], true);
  EXPECT_EQ(*fence, *rack.fence());

  startmix_api::OscTransport other({plan_of("Dirvo-Kast", "A", "X32")}, x32, false);
  EXPECT_FAILS_WITH(other.fence(), "Startmix hoort bij een ander model; niets toegepast");
  sim->set_node("/config/routing/IN", "AES50A1-8 AES50A9-16 AES50A17-24 AES50A25-32 AUX1-4");
  EXPECT_FALSE(rack.fence().ok());
}

}  // namespace
}  // namespace korvala_core::testing
