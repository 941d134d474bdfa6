// A guided soundcheck on the leading app reaches a member app over the band link: the member's
// band soundcheck view follows the leading app's run, fences the member's own mix while the run
// lasts and lets go of it once the run has ended. Two apps, both on the simulated mixer.
#include <gtest/gtest.h>

#include <array>

#include "global/live_band.hpp"

#include <korvala_core/soundcheck/workers.hpp>
#include <veltra_network/testing/companion_doubles.hpp>

namespace korvala_core::testing {
namespace {

using nlohmann::json;

constexpr const char* kFence = "Soundcheck bezig: rond de check af voordat je andere instellingen of mixen wijzigt";
constexpr std::array<std::string_view, 1> kVelko{"Velko"};
// A member app contacts the leading app once a second, so two seconds of the band's clock
// carry any change of the leading app's soundcheck to it.
constexpr int kSecondsToReach = 2;

class BandSoundcheck : public LiveBand {
 protected:
  // The run's mixer reads wait on a clock of their own, and the app runs without the recording
  // link, as the headless app does: their waits on the band's clock would age the member's view
  // and the presence records.
  void quiet_band_clock(App& app) {
    veltra_network::testing::EnvGuard env;
    env.set("KORVALA_HEADLESS", "1");
    app.with([&](Controller& c) {
      c.soundcheck.clock = run_clock;
      c.soundcheck.workers = soundcheck::mixer_workers(run_clock);
      c.recorder = recorder::Link::create(c.recorder.settings(), c.clock);
      ASSERT_TRUE(c.recorder.blocked());
    });
  }
  bool fenced(App& app) {
    return app.with([](Controller& c) { return c.soundcheck_fenced(); });
  }
  // Member seconds (at most kSecondsToReach) until Velko's app is fenced as `wanted`; the
  // seconds it took, or -1.
  int seconds_until_fenced(bool wanted) {
    App& velko = member("Velko");
    for (int second_count = 1; second_count <= kSecondsToReach; ++second_count) {
      second({&velko});
      if (fenced(velko) == wanted) return second_count;
    }
    return -1;
  }
  json send(double level_db) { return json{{"channel", 17}, {"patch", {{"level_db", level_db}}}}; }
  double velko_level() {
    return member("Velko").with([](Controller& c) { return c.data.mixes.at("Velko").sends.at("17").level_db; });
  }
  std::string link_error() { return (*member("Velko").call("peer/status"))["error"].dump(); }

  std::shared_ptr<veltra_support::ManualClock> run_clock = std::make_shared<veltra_support::ManualClock>();
};

TEST_F(BandSoundcheck, ARunOnTheLeadingAppFencesTheMemberMixUntilItEnds) {
  if (outer()) return;
  ASSERT_NO_FATAL_FAILURE(form_band(kVelko));
  ASSERT_NO_FATAL_FAILURE(quiet_band_clock(*leader));
  App& velko = member("Velko");
  EXPECT_FALSE(fenced(velko));
  EXPECT_OK(velko.call("mix/send", send(-12)));
  const double level_before = velko_level();

  auto started = leader->call("soundcheck/meter/start", json{{"confirm", true}});
  ASSERT_OK(started);
  ASSERT_EQ((*started)["fence"], true);
  const std::string run = (*started)["run"];

  ASSERT_NE(seconds_until_fenced(true), -1) << "band link error: " << link_error();
  EXPECT_FAILS_WITH(velko.call("mix/send", send(-14)), kFence);
  auto shown = velko.call("soundcheck/status");
  ASSERT_OK(shown);
  EXPECT_EQ((*shown)["run"], run);
  EXPECT_EQ((*shown)["fence"], true);
  EXPECT_EQ((*shown)["controller"], false);
  // The member's next request acknowledges the run it shows, and Beheer sees that.
  second({&velko});
  auto followed = leader->call("soundcheck/status");
  ASSERT_OK(followed);
  const json entry = (*followed)["followers"][2];
  EXPECT_EQ(entry["member"], "Velko");
  EXPECT_EQ(entry["online"], true) << entry.dump();
  EXPECT_EQ(entry["protocol"], 1) << entry.dump();
  EXPECT_EQ(entry.value("/seen/run"_json_pointer, json()), run) << entry.dump() << " band link error: " << link_error();
  const std::size_t mixer_writes_fenced = mixer_writes();
  EXPECT_FAILS_WITH(velko.call("mix/send", send(-14)), kFence);
  EXPECT_EQ(mixer_writes(), mixer_writes_fenced);
  EXPECT_EQ(velko_level(), level_before);

  auto stopped = leader->call("soundcheck/stop");
  ASSERT_OK(stopped);
  EXPECT_EQ((*stopped)["fence"], false);
  ASSERT_NE(seconds_until_fenced(false), -1) << "band link error: " << link_error();
  EXPECT_OK(velko.call("mix/send", send(-14)));
  EXPECT_NE(velko_level(), level_before);
  auto after = velko.call("soundcheck/status");
  ASSERT_OK(after);
  EXPECT_EQ((*after)["run"], run);
  EXPECT_EQ((*after)["phase"], "aborted");
  EXPECT_EQ((*after)["fence"], false);
}

}  // namespace
}  // namespace korvala_core::testing
