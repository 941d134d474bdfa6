// The meter test through the app API against the simulated mixer's meter stream, with the
// app's own mixer read and meter worker: the subscription at once and renewed every 2.9 s on the
// clock, the stream's levels in the status, the fence on every mix path while it runs and its
// end after 60 s.
#include <gtest/gtest.h>

#include <x32sim/meters.hpp>

#include "soundcheck/meter_namespace_fixture.hpp"

namespace korvala_core::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class MeterStreamRun : public MeterNamespaceTest {
 protected:
  // The status once the band tick took a frame of the stream, which reaches the worker on
  // threads of their own.
  json metered_status() {
    json s;
    EXPECT_TRUE(eventually([&] {
      page_tick();
      s = status();
      return s["meters"].is_array();
    })) << s.dump();
    return s;
  }

  // Every path that changes a mix, each refused with the fence's text while the test runs.
  void expect_every_mix_fenced() {
    for (std::string_view member : kRoster) {
      SCOPED_TRACE(std::string(member));
      EXPECT_FAILS_WITH(call("mix/send", json{{"channel", 17}, {"patch", {{"pan", 10}}}}, std::string(member)),
                        kSoundcheckFence);
      EXPECT_FAILS_WITH(call("mix/master", json{{"level", 0.5}}, std::string(member)), kSoundcheckFence);
      EXPECT_FAILS_WITH(controller->change_selected(std::string(member), json{{"channel", 17}, {"patch", {{"pan", 10}}}},
                                                    true),
                        "Soundcheck bezig: bediening vergrendeld tot Beheer afrondt");
    }
    for (const char* path : {"mix/fx", "mix/group", "mix/undo", "mix/duck", "profile/load", "profiles/import",
                             "scene/restore", "iem/start", "live/recover"}) {
      SCOPED_TRACE(path);
      EXPECT_FAILS_WITH(call(path, json{{"member", "Velko"}, {"confirm", true}}), kSoundcheckFence);
    }
    EXPECT_FAILS_WITH(call("startmix/load", json{{"confirm", true}, {"ticket", "x"}}),
                      "Rond de soundcheck eerst af; gewone mixbediening blijft vergrendeld");
    EXPECT_TRUE(controller->soundcheck_fenced());
  }
};

TEST_F(MeterStreamRun, TheMixersStreamShowsInTheStatusWhileEveryMixIsFenced) {
  KORVALA_IN_NAMESPACE();
  ASSERT_NO_FATAL_FAILURE(use_stream_clock());
  ASSERT_NO_FATAL_FAILURE(connect_quietly());
  x32sim::set_meter_value(*sim, 16, 1.0f);  // input 17 at full scale, the rest silent
  EXPECT_FAILS_WITH(call("soundcheck/meter/start"), "Bevestig meters testen");
  sim->clear_log();

  const auto asked = stream_clock->steady_now();
  auto started = call("soundcheck/meter/start", json{{"confirm", true}});
  ASSERT_OK(started);
  EXPECT_EQ((*started)["phase"], "preparing");
  EXPECT_EQ((*started)["fence"], true);

  // The input map is read on the read task's thread; the band tick takes its result. On the
  // manual clock only the read's own query pacing moves the time.
  ASSERT_TRUE(eventually([&] {
    page_tick();
    return phase() != "preparing";
  }));
  auto metering = status();
  ASSERT_EQ(metering["phase"], "meters") << metering["message"];
  EXPECT_EQ(metering["phase_ms"], 60000);
  const auto began = stream_clock->steady_now();
  EXPECT_LT(began - asked, 1s);

  // The worker subscribes at once, before any time passes.
  ASSERT_TRUE(eventually([&] { return subscriptions().size() == 1; }));
  EXPECT_EQ(subscriptions()[0].at, began);
  EXPECT_EQ(subscriptions()[0].args, std::vector<osc::Arg>{osc::Arg::Text("/meters/0")});

  // 60 s in band ticks of 100 ms. The worker renews on its own thread once 2.9 s have passed
  // since it sent the last subscription: the test gives it a moment before time moves on, so
  // the mixer's log shows about when each renewal fell due. (The worker reads the clock for its
  // next renewal after the send, so a renewal that shows in the log may still count from a later
  // tick.)
  for (int tick = 1; tick <= 600; ++tick) {
    stream_clock->advance(100ms);
    const auto seen = subscriptions();
    if (stream_clock->steady_now() - seen.back().at >= 2900ms) {
      (void)eventually([&] { return subscriptions().size() > seen.size(); }, 2s);
    }
    if (tick == 599) {
      // The stream never lapsed: every frame due by 59.9 s left the mixer (1/19.25 s apart).
      EXPECT_TRUE(eventually([&] { return x32sim::meter_frames_sent(*sim) == 1154u; }))
          << x32sim::meter_frames_sent(*sim);
    }
    page_tick();
    if (tick == 1) {
      // The mixer's stream starts with its next tick. Value 16 is input channel 17, the first of
      // the status's meters.
      const json live = metered_status();
      ASSERT_EQ(live["meters"].size(), 16u);
      EXPECT_EQ(live["meters"][0], 0.0);
      EXPECT_EQ(live["meters"][1], -120.0);
      EXPECT_EQ(live["meters"][15], -120.0);
    }
    if (tick == 300) {
      const json halfway = metered_status();
      EXPECT_EQ(halfway["phase"], "meters");
      EXPECT_EQ(halfway["meters"][0], 0.0);
      expect_every_mix_fenced();
    }
  }

  const auto renewals = subscriptions();
  ASSERT_GE(renewals.size(), 7u);  // at most every 2.9 s, at least before the mixer's 10 s end
  ASSERT_LE(renewals.size(), 21u);  // 0, 2.9, ..., 58.0 s
  for (std::size_t i = 1; i < renewals.size(); ++i) {
    const auto gap = renewals[i].at - renewals[i - 1].at;
    EXPECT_GE(gap, 2900ms) << i;
    EXPECT_LT(gap, 10s) << i;
    EXPECT_EQ(renewals[i].args, renewals[0].args);
  }
  EXPECT_EQ(setting_writes(), std::vector<std::string>{});  // the soundcheck never writes a setting

  auto ended = status();
  EXPECT_EQ(ended["phase"], "aborted") << ended["message"];
  EXPECT_EQ(ended["fence"], false);
  EXPECT_FALSE(controller->soundcheck_fenced());
  ASSERT_OK(call("mix/send", json{{"channel", 17}, {"patch", {{"pan", 10}}}}, "Velko"));
  EXPECT_FALSE(setting_writes().empty());

  // The worker went with the run: no subscription after the end.
  stream_clock->advance(6s);
  ASSERT_OK(call("mix/send", json{{"channel", 17}, {"patch", {{"pan", 20}}}}, "Velko"));
  EXPECT_EQ(subscriptions().size(), renewals.size());
}

}  // namespace
}  // namespace korvala_core::testing
