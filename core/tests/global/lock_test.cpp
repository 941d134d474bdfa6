// The band-wide listening lock end to end: the leading app's "mix/duck", the five member apps'
// acknowledgements and recovery copies, the write to the simulated mixer, the time-out, the
// cancel and the checked restore, and the check before a mixer connection during a lock.
#include <gtest/gtest.h>

#include "global/live_band.hpp"

#include <veltra_support/random.hpp>

namespace korvala_core::testing {
namespace {

using nlohmann::json;

constexpr const char* kTimedOut =
    "Luisterstand geannuleerd: alle vijf apps moeten dezelfde verbinding én een opgeslagen herstelkopie bevestigen "
    "(update alle apps)";

class ListeningLock : public LiveBand {
 protected:
  // Starts the lock at -50 dB (kept at -40) and brings it to "securing".
  void secure() {
    ASSERT_NO_FATAL_FAILURE(form_band());
    sim->clear_log();
    auto started = leader->call("mix/duck", json{{"active", true}, {"duck_db", -50}});
    ASSERT_OK(started);
    EXPECT_EQ(*started, (json{{"active", false}, {"pending", true}}));
    ASSERT_TRUE(seconds_until_phase("securing", 4)) << leader_phase();
  }
  std::optional<std::string> copy_digest(App& app) {
    return app.with([](Controller& c) {
      return c.data.recovery_copy ? std::optional(c.data.recovery_copy->envelope.digest) : std::nullopt;
    });
  }
};

TEST_F(ListeningLock, FiveMembersSecureThenTheLockWritesAndStopRestoresEveryMix) {
  if (outer()) return;
  ASSERT_NO_FATAL_FAILURE(form_band());
  EXPECT_FAILS_WITH(leader->call("mix/duck", json{{"active", true}, {"duck_db", "laag"}}),
                    "Luisterstand moet een eindig getal zijn");
  EXPECT_FAILS_WITH(leader->call("mix/duck", json{{"active", "ja"}}), "Luisterstand verwacht aan/uit");
  EXPECT_FAILS_WITH(member("Velko").call("mix/duck", json{{"active", true}}), "Deze actie is alleen voor beheer");

  sim->clear_log();
  auto started = leader->call("mix/duck", json{{"active", true}, {"duck_db", -50}});
  ASSERT_OK(started);
  EXPECT_EQ(*started, (json{{"active", false}, {"pending", true}}));
  const global::Lock lock = *leader->with([](Controller& c) { return c.data.band_lock; });
  EXPECT_EQ(lock.attenuation, -40.0);
  EXPECT_EQ(lock.phase, "preparing");
  EXPECT_TRUE(lock.live);
  EXPECT_EQ(lock.host, std::optional<std::string>(kBandMixer));
  EXPECT_EQ(leader->file_json()["band_lock"]["phase"], "preparing");
  EXPECT_FAILS_WITH(leader->call("mix/duck", json{{"active", true}}),
                    "Gezamenlijke luisterstand: bediening vergrendeld tot beheer herstelt");

  ASSERT_TRUE(seconds_until_phase("securing", 4)) << leader_phase();
  EXPECT_EQ(mixer_writes(), 0u);
  const auto digest = copy_digest(*leader);
  ASSERT_TRUE(digest);
  EXPECT_EQ(leader->file_json()["band_lock"]["phase"], "securing");
  // The recovery point holds every mix as read from the mixer just before.
  const Mixes before = leader->with([](Controller& c) { return c.data.duck->before; });
  EXPECT_EQ(before.at("Velko").sends.at("17").level_db, -10.0);

  // Each member keeps the checkpoint of the reply, acknowledges it in its next request, and
  // the leading app then writes and confirms the attenuation in one tick.
  ASSERT_TRUE(seconds_until_phase("active", 3)) << leader_phase();
  for (App* app : members()) {
    EXPECT_EQ(copy_digest(*app), digest);
    EXPECT_EQ(app->file_json()["recovery_copy"]["envelope"]["digest"], *digest);
  }
  EXPECT_GT(mixer_writes(), 0u);
  const Duck duck = *leader->with([](Controller& c) { return c.data.duck; });
  EXPECT_FALSE(duck.pending);
  // The mixes as read back after the write are the attenuated ones.
  leader->with([&](Controller& c) {
    for (const auto& [name, mix] : *duck.target) {
      EXPECT_NEAR(c.data.mixes.at(name).sends.at("17").level_db, mix.sends.at("17").level_db, 0.05) << name;
    }
    return 0;
  });

  auto stopped = leader->call("mix/duck", json{{"active", false}});
  ASSERT_OK(stopped);
  EXPECT_EQ(*stopped, (json{{"active", false}, {"pending", false}, {"restored", true}}));
  leader->with([&](Controller& c) {
    EXPECT_FALSE(c.data.band_lock);
    EXPECT_FALSE(c.data.duck);
    EXPECT_FALSE(c.data.recovery_copy);
    EXPECT_TRUE(c.data.recovery_last);
    if (c.data.recovery_last) {
      EXPECT_EQ(c.data.recovery_last->envelope.digest, *digest);
    }
    for (const auto& [name, mix] : before) {
      EXPECT_DOUBLE_EQ(c.data.mixes.at(name).master_db, mix.master_db) << name;
      for (const auto& [channel, send] : mix.sends) {
        EXPECT_NEAR(c.data.mixes.at(name).sends.at(channel).level_db, send.level_db, 0.01) << name << " " << channel;
      }
    }
    return 0;
  });
  // The members learn of the end and set their copies aside.
  second({});
  for (App* app : members()) peer_tick(*app->handle);
  for (App* app : members()) {
    app->with([&](Controller& c) {
      EXPECT_FALSE(c.data.band_lock);
      EXPECT_FALSE(c.data.recovery_copy);
      EXPECT_TRUE(c.data.recovery_last);
      return 0;
    });
  }
}

TEST_F(ListeningLock, FourAcknowledgementsTimeOutAfterTwentySeconds) {
  if (outer()) return;
  ASSERT_NO_FATAL_FAILURE(secure());
  const std::uint64_t started_ms = leader->with([](Controller& c) { return c.data.band_lock->started_ms; });
  // Zeft goes quiet: the other four keep and acknowledge the copy, the lock waits.
  band.pop_back();
  for (int i = 0; i < 3; ++i) {
    clock->advance(std::chrono::seconds(1));
    for (App* app : members()) peer_tick(*app->handle);
  }
  EXPECT_EQ(leader_phase(), "securing");
  const std::uint64_t now = leader->with([](Controller& c) { return global::now_ms(*c.clock); });
  clock->advance(std::chrono::milliseconds(started_ms + 20000 - now));
  EXPECT_FALSE(leader_until([](const Controller& c) { return !c.data.band_lock; }, std::chrono::milliseconds(200)))
      << "20,000 ms itself is not past the limit";
  clock->advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(leader_until([](const Controller& c) { return !c.data.band_lock; }));
  leader->with([](Controller& c) {
    EXPECT_FALSE(c.data.duck);
    EXPECT_FALSE(c.data.recovery_copy);
    EXPECT_TRUE(c.data.recovery_last);
    return 0;
  });
  EXPECT_EQ((*leader->call("peer/status"))["error"], kTimedOut);
  EXPECT_TRUE(leader->file_json()["band_lock"].is_null());
  EXPECT_EQ(mixer_writes(), 0u);
}

TEST_F(ListeningLock, StopWhileSecuringCancelsWithoutAMixerWrite) {
  if (outer()) return;
  ASSERT_NO_FATAL_FAILURE(secure());
  sim->clear_log();
  auto stopped = leader->call("mix/duck", json{{"active", false}});
  ASSERT_OK(stopped);
  EXPECT_EQ(*stopped, (json{{"active", false}, {"canceled", true}, {"pending", false}}));
  EXPECT_EQ(mixer_writes(), 0u);
  leader->with([](Controller& c) {
    EXPECT_FALSE(c.data.band_lock);
    EXPECT_FALSE(c.data.duck);
    EXPECT_TRUE(c.data.recovery_last);
    return 0;
  });
  EXPECT_FAILS_WITH(leader->call("mix/duck", json{{"active", false}}), "Luisterstand is niet actief");
}

TEST_F(ListeningLock, ConnectingDuringALockNeedsTheLockedMixerAndTheQuorum) {
  if (outer()) return;
  ASSERT_NO_FATAL_FAILURE(secure());
  App& velko = member("Velko");
  EXPECT_FAILS_WITH(velko.call("live/connect", json{{"confirm", true}, {"host", "192.168.50.3"}}),
                    "Herstel vereist dezelfde mixer als de gezamenlijke luisterstand");
  EXPECT_FAILS_WITH(leader->call("live/connect", json{{"confirm", true}, {"host", "192.168.50.3"}}),
                    "Herstel vereist dezelfde mixer als de gezamenlijke luisterstand");
  // The members fall silent: after 6 s the leading app no longer sees all five.
  clock->advance(std::chrono::seconds(6));
  EXPECT_FAILS_WITH(leader->call("live/connect", json{{"confirm", true}, {"host", kBandMixer}}),
                    "Herstel wacht op alle vijf vergrendelde apps, verbonden met dezelfde mixer");
  // A member app that joined but never exchanged may not connect at all.
  auto fresh = make_app("Velko");
  ASSERT_OK(fresh->call("peer/join", json{{"host", "127.0.0.1"}, {"code", std::string(32, 'a')}}));
  EXPECT_FAILS_WITH(fresh->call("live/connect", json{{"confirm", true}, {"host", kBandMixer}}),
                    "Wacht eerst tot de bandkoppeling is bevestigd");
}

TEST_F(ListeningLock, OnlyBeheerStopsTheLeadingApp) {
  if (outer()) return;
  auto leader_app = make_app("admin");
  ASSERT_OK(leader_app->call("peer/host"));
  // The leading device's shown user switched to a member: the band link stays.
  leader_app->with([](Controller& c) {
    c.user = "Velko";
    return 0;
  });
  EXPECT_FAILS_WITH(leader_app->call("peer/stop"), "Deze actie is alleen voor beheer");
  EXPECT_EQ((*leader_app->call("peer/status"))["mode"], "host");
  leader_app->with([](Controller& c) {
    c.user.reset();
    return 0;
  });
  ASSERT_OK(leader_app->call("peer/stop"));
  EXPECT_EQ((*leader_app->call("peer/status"))["mode"], "off");
  // A member app may still leave its leading app.
  auto velko = make_app("Velko");
  ASSERT_OK(velko->call("peer/join", json{{"host", "127.0.0.1"}, {"code", std::string(32, 'a')}}));
  ASSERT_OK(velko->call("peer/stop"));
}

// A lock without a mixer, as the data file or a hand-over packet can bring one: it refuses the
// mixer connection while it holds, so the band-wide switch ends it without a mixer.
class SimulationLock : public BandTest {};

TEST_F(SimulationLock, TheBandWideSwitchEndsItWithoutAMixer) {
  if (outer()) return;
  for (const std::string phase : {"preparing", "active"}) {
    SCOPED_TRACE(phase);
    auto app = make_app("admin");
    ASSERT_OK(app->call("peer/host"));
    ASSERT_OK(app->with([&](Controller& c) -> veltra_support::Status {
      c.data.mixes.at("Velko").sends.at("17").level_db = -10.0;
      c.data.band_lock = global::Lock{veltra_support::uuid_v4(), c.data.device_id, phase, false, std::nullopt,
                                      global::now_ms(*c.clock), -20.0};
      if (phase == "active") {
        VELTRA_ASSIGN(Duck duck, c.prepare_duck(json{{"duck_db", -20.0}}));
        duck.pending = false;
        c.data.mixes = *duck.target;
        c.data.duck = duck;
      }
      return c.save();
    }));
    EXPECT_FAILS_WITH(app->call("live/connect", json{{"confirm", true}, {"host", "192.168.50.2"}}),
                      "Herstel eerst de gezamenlijke simulatie-luisterstand");
    // A start still needs the mixer.
    EXPECT_FAILS_WITH(app->call("mix/duck", json{{"active", true}}),
                      "Verbind eerst met de mixer. Bediening staat uit zolang er geen gecontroleerde verbinding is.");

    auto stopped = app->call("mix/duck", json{{"active", false}});
    ASSERT_OK(stopped);
    const json ended = phase == "active" ? json{{"active", false}, {"pending", false}, {"restored", true}}
                                         : json{{"active", false}, {"canceled", true}, {"pending", false}};
    EXPECT_EQ(*stopped, ended);
    app->with([](Controller& c) {
      EXPECT_FALSE(c.data.band_lock);
      EXPECT_FALSE(c.data.duck);
      EXPECT_EQ(c.data.mixes.at("Velko").sends.at("17").level_db, -10.0);
      return 0;
    });
    EXPECT_TRUE(app->file_json()["band_lock"].is_null());
    EXPECT_FAILS_WITH(app->call("mix/duck", json{{"active", false}}), "Verbind eerst met de X32");
  }
}

}  // namespace
}  // namespace korvala_core::testing
