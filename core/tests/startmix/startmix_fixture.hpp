// Shared pieces of the start-mix tests: the built-in band data's mixes, default settings with
// Dirvo-Kast as the owner of vocal channel 29, and plan builders.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include <korvala_core/controller.hpp>
#include <korvala_core/soundcheck_v2/settings_file.hpp>
#include <korvala_core/startmix/records.hpp>
#include <nlohmann/json.hpp>
#include <veltra_support/testing/matchers.hpp>

namespace korvala_core::testing {

// The personal mixes of the built-in band data (Tolvane 1-2, Dirvo-Kast 3-4, Velko 5-6,
// Vrosk 9-10, Zeft 11-12).
inline Mixes builtin_mixes() {
  veltra_testing::TempDir dir;
  auto made = Controller::create(dir.path() / "mixes.json");
  EXPECT_TRUE(made.ok());
  return made->data.mixes;
}

// One stored advice-round step on `channels`, played by `player`.
inline soundcheck_v2::Step band_step(std::vector<std::uint8_t> channels, std::string player) {
  return {.channels = std::move(channels), .name = "Bron", .player = std::move(player), .instruction = "Speel"};
}

// Soundcheck steps: Dirvo-Kast sings on 29, Tolvane drums (17), Vrosk plays bass (31).
inline std::vector<soundcheck_v2::Step> band_steps() {
  return {band_step({17}, "Tolvane"), band_step({29}, "Dirvo-Kast"), band_step({30}, "Velko"),
          band_step({31}, "Vrosk"), band_step({32}, "Vrosk")};
}

// Stores `steps` as the advice round's saved configuration, which the start mixes' defaults read.
inline void store_steps(Controller& c, std::vector<soundcheck_v2::Step> steps) {
  soundcheck_v2::Config config{soundcheck_targets::Settings::defaults(), std::move(steps)};
  ASSERT_TRUE(soundcheck_v2::store_settings(c.soundcheck.folder() / "v2", config).ok());
  // The running app holds the configuration it read at start or saved since.
  c.soundcheck.v2.config = std::move(config);
}

// A soundcheck basis measured on `model` with `firmware`, as far as the start mixes look at it.
inline soundcheck::Basis basis_on(std::string model, std::string firmware) {
  soundcheck::Basis basis;
  basis.snapshot.model = std::move(model);
  basis.snapshot.firmware = std::move(firmware);
  return basis;
}

inline startmix::Config band_config() { return startmix::Config::from_steps(band_steps(), 4.0); }

inline startmix::Plan plan_of(const std::string& member, const std::string& slot, const std::string& model = "X32") {
  static const Mixes mixes = builtin_mixes();
  auto plan = band_config().plan(member, slot, mixes.at(member), model);
  EXPECT_TRUE(plan.ok()) << (plan.ok() ? "" : plan.error());
  return *plan;
}

}  // namespace korvala_core::testing
