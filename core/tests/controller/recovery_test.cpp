// Checked recovery: when it is offered, and "live/recover" end to end against a simulated mixer
// at 192.168.50.2:10023 in a network namespace of the test's own.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <memory>

#include <korvala_core/osc/x32.hpp>
#include <veltra_support/random.hpp>

#include "controller/live_fixture.hpp"
#include "controller/namespace_fixture.hpp"

namespace korvala_core::testing {
namespace {

using nlohmann::json;

// For a missing or unfitting recovery point, whatever the request says; kConfirm is for a request
// that does not fit a good point.
constexpr const char* kUnavailable = "Gecontroleerd herstel vereist het oorspronkelijke beheerapparaat en herstelpunt";
constexpr const char* kConfirm = "Bevestig de juiste scène en dezelfde oorspronkelijke mixer voor herstel";

// A configuration in which this device hosts the others, with one 32-character code for each
// member of the roster. Recovery is offered to a host and not to a device that follows another.
peer::Config hosting() {
  peer::Host host;
  host.port = 47700;
  for (const auto member : kRoster) host.codes[std::string(member)] = std::string(32, 'a');
  return peer::Config{host};
}

// A live band lock coordinated by this device and a live duck from `host`.
void store_recovery_point(Controller& c, const std::string& host) {
  c.data.peer = hosting();
  global::Lock lock;
  lock.id = veltra_support::uuid_v4();
  // The lock names this controller's own device id, which is what makes it the coordinator.
  lock.coordinator = c.data.device_id;
  lock.phase = "active";
  lock.live = true;
  lock.host = host;
  lock.started_ms = 1'700'000'000'000;
  lock.attenuation = -26.0;
  c.data.band_lock = lock;
  // An existing duck is kept, since LiveRecover brings one with real attenuated levels. The
  // stand-alone one uses the same mixes as before and target, which is enough for the offer tests
  // because they are refused before any restore.
  if (!c.data.duck) c.data.duck = Duck{c.data.mixes, c.data.mixes, false, host, "live"};
}

using RecoveryOffer = LiveTest;

TEST_F(RecoveryOffer, OnlyTheCoordinatorWithALiveDuckMayRecover) {
  store_recovery_point(c(), "192.168.50.2");
  EXPECT_TRUE(c().checked_recovery_available("admin"));
  EXPECT_FALSE(c().checked_recovery_available("Velko"));
  // The body has no host, which would earn an admin the kConfirm text. The role is therefore
  // checked before the confirmation.
  EXPECT_FAILS_WITH(c().checked_recovery("Velko", json{{"confirm", true}}), "Deze actie is alleen voor beheer");

  // Each entry breaks one condition: another coordinator, a lock that is not live, a duck made in
  // the simulator, following instead of hosting, and no peer configuration, lock or duck at all.
  const std::function<void(Data&)> spoilers[] = {
      [](Data& d) { d.band_lock->coordinator = veltra_support::uuid_v4(); },
      [](Data& d) { d.band_lock->live = false; },
      [](Data& d) { d.duck->source_mode = "simulator"; },
      [](Data& d) { d.peer = peer::Config{peer::Follow{"192.168.50.9", 47700, std::string(32, 'b')}}; },
      [](Data& d) { d.peer.reset(); },
      [](Data& d) { d.band_lock.reset(); },
      [](Data& d) { d.duck.reset(); },
  };
  const Data good = c().data;
  for (const auto& spoil : spoilers) {
    // Going back to the good data each time keeps the spoilers apart, so every refusal has a
    // single cause.
    c().data = good;
    spoil(c().data);
    EXPECT_FALSE(c().checked_recovery_available("admin"));
    // The confirmation and host are correct here, so the refusal can only come from the spoiled
    // data.
    EXPECT_FAILS_WITH(c().checked_recovery("admin", json{{"confirm", true}, {"host", "192.168.50.2"}}), kUnavailable);
  }
}

TEST_F(RecoveryOffer, TheConfirmationAndTheHostMustMatch) {
  store_recovery_point(c(), "192.168.50.2");
  ASSERT_OK(c().save());
  const std::string stored = veltra_testing::read_file(data_file());
  // The confirmation must be the boolean true, so the text "true" is refused, and the host must be
  // present and equal to the one in the recovery point.
  const json bodies[] = {
      json{{"confirm", true}, {"host", "192.168.50.3"}},
      json{{"confirm", true}},
      json{{"confirm", false}, {"host", "192.168.50.2"}},
      json{{"confirm", "true"}, {"host", "192.168.50.2"}},
      json{{"host", "192.168.50.2"}},
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE(body.dump());
    EXPECT_FAILS_WITH(c().checked_recovery("admin", body), kConfirm);
  }
  // Now the request and the lock agree on the host and only the duck names another mixer, which
  // must be refused too: its levels belong to that other mixer.
  c().data.duck->source_host = "192.168.50.3";
  EXPECT_FAILS_WITH(c().checked_recovery("admin", json{{"confirm", true}, {"host", "192.168.50.2"}}), kConfirm);
  // The changed source_host exists in memory only, so any save during a refusal would show up as a
  // different file.
  EXPECT_EQ(veltra_testing::read_file(data_file()), stored);
  EXPECT_EQ(c().data.band_lock->phase, "active");
}

// Through the app API in a namespace: an attenuation applied over a live connection, then a band
// lock, as a leading app leaves them when it stops during a band-wide listening.
class LiveRecover : public NamespaceTest {
 protected:
  // Leaves the mixer attenuated, the recovery point in memory and on file, and no connection. The
  // order matters: the duck needs the live connection, the lock is added once the duck exists, and
  // the save comes before the disconnect.
  void attenuate() {
    auto ip = osc::Ipv4::parse(kMixerHost);
    ASSERT_TRUE(ip);
    ASSERT_OK(controller->connect_target("admin", kMixerHost, *ip, 10023, false));
    // Every send gets the same audible level and is switched on, so the attenuation moves each of
    // them. That fixes the number of writes a full restore needs: 5 members with 16 channels, or
    // 80.
    for (auto& [member, mix] : controller->data.mixes) {
      for (auto& [channel, send] : mix.sends) {
        send.level_db = -10.0;
        send.on = true;
      }
      auto written = controller->x32->apply_mix(mix);
      ASSERT_TRUE(written.ok()) << written.error().message;
      // Keeps the value the mixer confirmed, so that the duck made below starts from the mixer's
      // own levels.
      mix = *written;
    }
    controller->band_listening = true;
    ASSERT_OK(controller->duck("admin", json{{"active", true}}));
    controller->band_listening = false;
    store_recovery_point(*controller, kMixerHost);
    ASSERT_OK(controller->save());
    controller->disconnect_mixer();
  }

  std::size_t level_writes() const {
    std::size_t count = 0;
    // A message without arguments is a query in OSC, so only those with arguments count as writes.
    // Master faders are not included.
    for (const auto& entry : sim->log()) count += !entry.args.empty() && entry.address.ends_with("/level") ? 1 : 0;
    return count;
  }

  json recover() { return json{{"confirm", true}, {"host", kMixerHost}}; }
};

TEST_F(LiveRecover, WritesOnlyTheStillAttenuatedChannelsAndReleasesTheLock) {
  KORVALA_IN_NAMESPACE();
  attenuate();
  // Tolvane's mix was restored on the mixer before the app stopped.
  const Mix tolvane = controller->data.duck->before.at("Tolvane");
  {
    // A separate client stands in for the earlier, partial restore. The block closes it before the
    // controller opens its own connection.
    auto client = osc::X32::create(*osc::Ipv4::parse(kMixerHost), 10023, clock);
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(client->apply_mix(tolvane).ok());
  }
  EXPECT_TRUE(controller->checked_recovery_available("admin"));
  sim->clear_log();

  auto answer = call("live/recover", recover());
  ASSERT_OK(answer);
  EXPECT_EQ((*answer)["connected"], true);
  // Of the five mixes Tolvane's is already back, which leaves 4 x 16 = 64 of the 80 writes.
  EXPECT_EQ(level_writes(), 4u * 16u);
  EXPECT_FALSE(controller->data.duck);
  EXPECT_FALSE(controller->data.band_lock);
  EXPECT_FALSE(controller->checked_recovery_available("admin"));
  EXPECT_NE(controller->x32, nullptr);
  const json stored = file_json();
  EXPECT_TRUE(stored["duck"].is_null());
  EXPECT_TRUE(stored["band_lock"].is_null());
  EXPECT_NEAR(controller->data.mixes.at("Velko").sends.at("25").level_db, -10.0, 1e-4);
}

// A connection made while the point is stored waits for a confirmation; the checked recovery is
// that confirmation, and the restored mixes are stored with the pans their mixer positions mean.
TEST_F(LiveRecover, ARecoveryEndsTheWaitForConfirmationAndStoresEvenPans) {
  KORVALA_IN_NAMESPACE();
  // Pan 34 on the mixer: the 32-bit position 0.67 reads back as 34.0000033.
  sim->set("/ch/25/mix/05/pan", {osc::Arg::Float(0.67f)});
  sim->set("/ch/25/mix/06/pan", {osc::Arg::Float(0.67f)});
  // Comes after the pans are set, so that the connection it makes finds pan 34 and the recovery
  // point contains it.
  attenuate();
  ASSERT_OK(controller->connect_target("admin", kMixerHost, *osc::Ipv4::parse(kMixerHost), 10023, false));
  EXPECT_TRUE(controller->confirm_pending);
  const json pan_36 = json{{"channel", 25}, {"patch", {{"pan", 36}}}};
  // While the confirmation is pending an ordinary change is refused. The same request is repeated
  // at the end, where it must succeed.
  EXPECT_FAILS_WITH(call("mix/send", pan_36, "Velko"), "Bevestig eerst verbinding/herstel");

  ASSERT_OK(call("live/recover", recover()));
  EXPECT_FALSE(controller->confirm_pending);
  EXPECT_EQ((*call("state"))["idle_recovery"], false);
  const json stored = file_json();
  for (const auto& [member, mix] : stored["mixes"].items()) {
    for (const auto& [channel, send] : mix["sends"].items()) {
      const double pan = send["pan"].get<double>();
      // An exact comparison on purpose: 34.0000033 / 2 rounds to 17 and gives 34 again, so a pan
      // stored as the mixer reports it would fail here.
      EXPECT_EQ(pan, 2.0 * std::round(pan / 2.0)) << member << " CH " << channel;
    }
  }
  EXPECT_EQ(stored["mixes"]["Velko"]["sends"]["25"]["pan"], 34.0);

  auto changed = call("mix/send", pan_36, "Velko");
  ASSERT_OK(changed);
  EXPECT_EQ((*changed)["verified"], true);
  EXPECT_EQ(file_json()["mixes"]["Velko"]["sends"]["25"]["pan"], 36.0);
}

TEST_F(LiveRecover, AThirdValueStopsWithoutWritingAndKeepsThePoint) {
  KORVALA_IN_NAMESPACE();
  attenuate();
  {
    auto client = osc::X32::create(*osc::Ipv4::parse(kMixerHost), 10023, clock);
    ASSERT_TRUE(client.ok());
    Mix velko = controller->data.duck->target->at("Velko");
    velko.sends["25"].level_db = -50.0;
    velko.sends["26"].level_db = -50.0;
    // The channel list keeps this to the two sends, so the rest of the mixer stays attenuated.
    ASSERT_TRUE(client->apply_mix(velko, std::vector<std::string>{"25", "26"}).ok());
  }
  sim->clear_log();

  EXPECT_FAILS_WITH(call("live/recover", recover()), "Herstel gestopt: Velko CH 25 wijkt af van het herstelpunt");
  EXPECT_EQ(level_writes(), 0u);
  ASSERT_TRUE(controller->data.duck);
  // The point is not just kept but marked: the duck becomes pending and the lock goes from
  // "active" to "recovery", both of which still allow a new attempt.
  EXPECT_TRUE(controller->data.duck->pending);
  ASSERT_TRUE(controller->data.band_lock);
  EXPECT_EQ(controller->data.band_lock->phase, "recovery");
  ASSERT_TRUE(controller->live_error);
  EXPECT_TRUE(controller->live_error->ends_with(". Het herstelpunt is bewaard.")) << *controller->live_error;
  // The connection is dropped after the failure, so the next attempt has to connect and read the
  // mixer again.
  EXPECT_EQ(controller->x32, nullptr);
  EXPECT_EQ(file_json()["duck"]["pending"], true);
  EXPECT_TRUE(controller->checked_recovery_available("admin"));
}

// The mixer stops answering in the middle of the restore; a second "live/recover" finishes it.
TEST_F(LiveRecover, AnInterruptedRecoveryCanBeFinished) {
  KORVALA_IN_NAMESPACE();
  attenuate();
  // The last round stops after 40 of the 80 level writes and is not set back.
  for (const std::size_t stop_after : {std::size_t{1}, std::size_t{80}, std::size_t{40}}) {
    // Each round registers another observer and the earlier ones stay, so every round has its own
    // counter and its own armed flag to keep old observers quiet.
    auto seen = std::make_shared<std::atomic<std::size_t>>(0);
    auto armed = std::make_shared<std::atomic<bool>>(true);
    sim->add_write_observer([seen, armed, stop_after](x32sim::Context& context, const x32sim::Message& message) {
      if (!armed->load() || !message.address.ends_with("/level")) return;
      if (++*seen == stop_after) {
        armed->store(false);
        context.state().faults.silent = true;
      }
    });
    // Even after 80 writes, when every level is back, the call must fail, because the mixer no
    // longer confirms anything.
    EXPECT_FALSE(call("live/recover", recover()).ok()) << stop_after;
    armed->store(false);
    sim->update_faults([](x32sim::Faults& faults) { faults.silent = false; });
    ASSERT_TRUE(controller->data.duck) << stop_after;
    EXPECT_TRUE(controller->data.duck->pending);
    // The target has to survive the failure: without it a second attempt could not recognise the
    // channels that are still attenuated.
    EXPECT_TRUE(controller->data.duck->target);
    ASSERT_TRUE(controller->data.band_lock);
    EXPECT_EQ(file_json()["duck"]["pending"], true);
    EXPECT_TRUE(controller->checked_recovery_available("admin"));
    if (stop_after != 40) {
      // Put the attenuation back for the next round: the point is still the same.
      auto client = osc::X32::create(*osc::Ipv4::parse(kMixerHost), 10023, clock);
      ASSERT_TRUE(client.ok());
      for (const auto& [member, mix] : *controller->data.duck->target) ASSERT_TRUE(client->apply_mix(mix).ok());
    }
  }
  sim->clear_log();
  auto answer = call("live/recover", recover());
  ASSERT_OK(answer);
  // The last round restored 40 of the 80 channels and left them so, which leaves 40 for this call.
  EXPECT_EQ(level_writes(), 40u);
  EXPECT_FALSE(controller->data.duck);
  EXPECT_FALSE(controller->data.band_lock);
}

}  // namespace
}  // namespace korvala_core::testing
