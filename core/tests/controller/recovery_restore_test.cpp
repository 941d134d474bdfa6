// The checked restore of a duck against the simulated mixer on loopback, and the comparison of
// one mix with its two known states.
#include <korvala_core/recovery.hpp>

#include <gtest/gtest.h>

#include <korvala_core/controller.hpp>
#include <korvala_core/duck.hpp>

#include "osc/mix_fixture.hpp"

namespace korvala_core {
namespace {

// Reads the mixes straight from the built-in configuration, so the levels are as written there and
// not yet as the mixer rounds them. The ASSERT macros need a void function, hence EXPECT here.
Mixes built_in_mixes() {
  auto node = veltra_support::record::parse(band_config_text());
  EXPECT_TRUE(node.ok());
  const auto* mixes = node->find("mixes");
  EXPECT_NE(mixes, nullptr);
  auto read = veltra_support::record::read<Mixes>(mixes->value);
  EXPECT_TRUE(read.ok());
  return *read;
}

// After SetUp the mixer holds the `before` mixes and the duck knows both states of each mix. The
// usual course of a test is to call write_target, alter what it needs, clear the log and restore,
// so that level_writes shows only what the restore itself sent.
class CheckedRestore : public osc::testing::MixTest {
 protected:
  void SetUp() override {
    MixTest::SetUp();
    config = nlohmann::json::parse(band_config_text());
    // The mixer's own values: what a read of the built-in mixes answers.
    duck.before = built_in_mixes();
    // Each mix is replaced by the mixer's answer, because the restore compares with values read
    // back from it. This has to come before the target is derived below, so that both states start
    // from the same rounded levels.
    for (auto& [member, mix] : duck.before) {
      auto live = x32->apply_mix(mix);
      ASSERT_TRUE(live.ok()) << live.error().message;
      mix = *live;
    }
    duck.target = duck::attenuate(duck.before, -26.0, config["member_mics"]);
    duck.pending = false;
    duck.source_host = "192.168.50.2";
    duck.source_mode = "live";
  }

  // Puts every member's attenuated mix on the mixer.
  void write_target() {
    for (const auto& [member, mix] : *duck.target) {
      auto live = x32->apply_mix(mix);
      ASSERT_TRUE(live.ok()) << live.error().message;
    }
  }

  // Addresses of the send level and master fader writes, in log order. The comma in the search
  // text starts the OSC type tags, and cutting at the first space drops the arguments. Pan and
  // on/off writes are left out, so an empty result says nothing about those.
  std::vector<std::string> level_writes() const {
    std::vector<std::string> out;
    for (const auto& line : writes()) {
      if (line.find("/level ,") != std::string::npos || line.find("/mix/fader ,") != std::string::npos) {
        out.push_back(line.substr(0, line.find(' ')));
      }
    }
    return out;
  }

  // The channels of `member` whose attenuated level is another fader position than before.
  std::size_t differing(const std::string& member) const {
    std::size_t count = 0;
    for (const auto& [channel, send] : duck.before.at(member).sends) {
      // Compares fader positions and not dB values, because two levels on the same step need no
      // write: -20 and -20.02 dB both land on position 0.375. The comparison adds 1 or 0 to the
      // count.
      count += osc::send_position(send.level_db) != osc::send_position(duck.target->at(member).sends.at(channel).level_db);
    }
    return count;
  }
  std::size_t differing_all() const {
    std::size_t count = 0;
    for (const auto member : kRoster) count += differing(std::string(member));
    return count;
  }

  nlohmann::json config;
  Duck duck;
};

TEST_F(CheckedRestore, WritesOnlyTheChannelsStillAttenuated) {
  write_target();
  // Tolvane was restored already; Velko's channel 25 too.
  ASSERT_TRUE(x32->apply_mix(duck.before.at("Tolvane")).ok());
  // Starts from the attenuated mix, so channel 25 is the one send of Velko that is already back.
  auto velko = duck.target->at("Velko");
  velko.sends["25"] = duck.before.at("Velko").sends.at("25");
  ASSERT_TRUE(x32->apply_mix(velko).ok());
  sim->clear_log();

  auto restored = recovery::restore_checked(*x32, config, duck);
  ASSERT_OK(restored);
  for (const auto member : kRoster) {
    // `before` is passed as both known states, so a send still at its attenuated level would fail
    // here.
    ASSERT_OK(recovery::check_mix(member, restored->at(std::string(member)), duck.before.at(std::string(member)),
                                  duck.before.at(std::string(member))));
  }
  const auto written = level_writes();
  const auto velko_bus = osc::two_digits(duck.before.at("Velko").bus);
  const auto tolvane_bus = osc::two_digits(duck.before.at("Tolvane").bus);
  // One level write is expected for each channel that still differs, although a mix has a pair of
  // buses. Tolvane's channels drop out as a whole and Velko's channel 25 as one more.
  const std::size_t expected = differing_all() - differing("Tolvane") - 1;  // and Velko channel 25
  EXPECT_EQ(written.size(), expected);
  for (const auto& address : written) {
    EXPECT_EQ(address.find("/mix/" + tolvane_bus + "/"), std::string::npos) << address;
    EXPECT_NE(address, "/ch/25/mix/" + velko_bus + "/level");
    EXPECT_EQ(address.find("/fader"), std::string::npos) << address;  // masters already match
  }
}

TEST_F(CheckedRestore, AThirdValueStopsBeforeAnyWrite) {
  write_target();
  auto velko = duck.target->at("Velko");
  // -50 dB is neither the level before nor the attenuated one, so someone may have set it on
  // purpose and the restore must not overwrite it. Three sends deviate in two mixes, but the
  // message names just the first: Velko channel 25.
  velko.sends["25"].level_db = -50.0;
  velko.sends["26"].level_db = -50.0;
  ASSERT_TRUE(x32->apply_mix(velko).ok());
  auto vrosk = duck.target->at("Vrosk");
  vrosk.sends["17"].level_db = -50.0;
  ASSERT_TRUE(x32->apply_mix(vrosk).ok());
  sim->clear_log();

  EXPECT_FAILS_WITH(recovery::restore_checked(*x32, config, duck),
                    "Herstel gestopt: Velko CH 25 wijkt af van het herstelpunt");
  // Other channels were still attenuated and could have been restored. That none was shows that
  // all mixes are compared before the first write.
  EXPECT_TRUE(level_writes().empty());
}

TEST_F(CheckedRestore, AMovedMasterStopsBeforeAnyWrite) {
  write_target();
  auto zeft = duck.target->at("Zeft");
  // The attenuation leaves the master alone, so both known states have the same one and a shift of
  // 5 dB matches neither.
  zeft.master_db -= 5.0;
  ASSERT_TRUE(x32->apply_mix(zeft).ok());
  sim->clear_log();
  EXPECT_FAILS_WITH(recovery::restore_checked(*x32, config, duck),
                    "Herstel gestopt: Zeft master wijkt af van het herstelpunt");
  EXPECT_TRUE(level_writes().empty());
}

TEST_F(CheckedRestore, ADuckWithoutTargetIsRefused) {
  // Without a target there is no second state to recognise, so an attenuated send could not be
  // told from one moved by hand.
  duck.target.reset();
  EXPECT_FAILS_WITH(recovery::restore_checked(*x32, config, duck), "Dit herstelpunt bevat geen gecontroleerd doel");
}

// A mixer that stops answering after the n-th restoring level write, for several n: the restore
// fails, and a second restore against the mixture the mixer now holds finishes the job.
TEST_F(CheckedRestore, InterruptedAtAnyWriteCanBeFinishedLater) {
  const std::size_t total_writes = differing_all();
  // Shared ownership, because the observer stays registered with the simulator, which outlives the
  // local variables of this test.
  auto seen = std::make_shared<std::atomic<std::size_t>>(0);
  auto stop_at = std::make_shared<std::atomic<std::size_t>>(0);  // 0: never
  sim->add_write_observer([seen, stop_at](x32sim::Context& context, const x32sim::Message& message) {
    if (stop_at->load() == 0 || message.address.find("/level") == std::string::npos) return;
    // The n-th write itself still lands; only the answers stop. The first restore therefore fails
    // even when n equals the total and every level is already back.
    if (++*seen == stop_at->load()) context.state().faults.silent = true;
  });
  for (const std::size_t n : {std::size_t{1}, total_writes / 2, total_writes}) {
    // Attenuates everything again for this round. It runs while stop_at is 0, so these writes are
    // not counted, and the counter is cleared before the observer is armed.
    write_target();
    seen->store(0);
    stop_at->store(n);
    EXPECT_FALSE(recovery::restore_checked(*x32, config, duck).ok()) << n;
    stop_at->store(0);
    sim->update_faults([](x32sim::Faults& faults) { faults.silent = false; });
    sim->clear_log();

    auto finished = recovery::restore_checked(*x32, config, duck);
    ASSERT_OK(finished);
    // The first attempt restored n channels, so the second owes the rest: total - 1 for n = 1, and
    // none at all for n = total.
    EXPECT_EQ(level_writes().size(), total_writes - n) << n;
    for (const auto member : kRoster) {
      const auto& before = duck.before.at(std::string(member));
      EXPECT_OK(recovery::check_mix(member, finished->at(std::string(member)), before, before));
    }
  }
}

TEST(CheckMix, LevelsBelowTheFaderStepCountAsEqual) {
  Mix before;
  before.bus = 1;
  before.right_bus = 2;
  before.master_db = -6.0;
  before.sends["17"] = Send{-20.0, 10.0, true};
  Mix target = before;
  target.sends["17"].level_db = -46.0;
  Mix live = before;
  // The same fader step as -20 dB, so it passes as the level before; the -46 dB further down
  // passes as the target.
  live.sends["17"].level_db = -20.02;
  EXPECT_OK(recovery::check_mix("Velko", live, before, target));
  live.sends["17"].level_db = -46.0;
  EXPECT_OK(recovery::check_mix("Velko", live, before, target));
  live.on = false;  // the master switch is not compared
  EXPECT_OK(recovery::check_mix("Velko", live, before, target));
  // Both known states have pan 10, so 12 matches neither. Pan is then set back so that the next
  // refusal can come only from the send's switch.
  live.sends["17"].pan = 12.0;
  EXPECT_FAILS_WITH(recovery::check_mix("Velko", live, before, target),
                    "Herstel gestopt: Velko CH 17 wijkt af van het herstelpunt");
  live.sends["17"].pan = 10.0;
  live.sends["17"].on = false;
  EXPECT_FAILS_WITH(recovery::check_mix("Velko", live, before, target),
                    "Herstel gestopt: Velko CH 17 wijkt af van het herstelpunt");
  // Undoes the changes to the send and the master switch, which leaves the master level as the
  // sole deviation.
  live = before;
  live.master_db = -7.0;
  EXPECT_FAILS_WITH(recovery::check_mix("Velko", live, before, target),
                    "Herstel gestopt: Velko master wijkt af van het herstelpunt");
}

}  // namespace
}  // namespace korvala_core
