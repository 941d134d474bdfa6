// Recovery points on one app: the target check of a recovery point and a member app keeping
// the points it receives for a lock.
#include <gtest/gtest.h>

#include <functional>

#include <korvala_core/api_values.hpp>
#include <korvala_core/controller.hpp>
#include <korvala_core/duck.hpp>
#include <korvala_core/peer/digest.hpp>
#include <veltra_support/record.hpp>
#include <veltra_support/testing/matchers.hpp>

namespace {

using korvala_core::Controller;
using korvala_core::takeover::Envelope;
using korvala_core::takeover::Snapshot;
using nlohmann::json;

constexpr const char* kCoordinator = "67e55044-10b1-426f-9247-bb680e5fe0c9";
constexpr const char* kLockId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// Works on a controller with fresh data in a temporary directory. The tests call its methods
// directly and fill in lock, mixes and presence by hand, so no mixer or second app takes part.
class Checkpoint : public ::testing::Test {
 protected:
  Checkpoint() : controller(std::move(Controller::create(dir.path() / "mixes.json").value())) {}

  // A simulation lock of -20 dB over Velko's sends at -10, -85 and -90 dB and his own
  // microphone (channel 30) at -10 dB.
  Snapshot snapshot(const char* lock_id = kLockId) const {
    Snapshot point;
    point.scene = korvala_core::peer::digest(controller.config());
    // In order: id, coordinator, phase, live, host, start time in milliseconds and attenuation in
    // dB. A simulation lock has live false and no host.
    point.lock = {lock_id, kCoordinator, "securing", false, std::nullopt, 1, -20.0};
    point.duck.before = controller.data.mixes;
    auto& velko = point.duck.before.at("Velko").sends;
    velko.at("17").level_db = -10.0;
    velko.at("18").level_db = -85.0;
    velko.at("19").level_db = -90.0;
    velko.at("30").level_db = -10.0;
    velko.at("30").on = true;
    // The target is computed with the same -20 dB that the lock carries, so the point is
    // consistent as built. Each test then changes one thing in a copy to see it refused.
    point.duck.target = korvala_core::duck::attenuate(point.duck.before, -20.0,
                                                      korvala_core::member_or_null(controller.config(), "member_mics"));
    point.duck.pending = true;
    point.duck.source_mode = "simulator";
    point.song = controller.data.song;
    point.songs = controller.data.songs;
    return point;
  }
  // Gives the JSON form in which a member receives a point: the snapshot packed in an envelope
  // that carries a digest. A changed snapshot must be packed again, which calling this does.
  json checkpoint(const Snapshot& point) const {
    return veltra_support::record::write_value(Envelope::pack(point).value());
  }

  // Must stay above controller: members are initialised in declaration order, and the controller
  // is created from this directory's path.
  veltra_testing::TempDir dir;
  Controller controller;
};

TEST_F(Checkpoint, TargetMustBeTheLockAppliedToTheMixesBefore) {
  const Snapshot point = snapshot();
  const auto& target = point.duck.target->at("Velko").sends;
  // -10 - 20 gives -30. For channel 18, -85 - 20 would be -105, but the result stops at -90, where
  // channel 19 already is. Channel 30, Velko's own microphone, is switched on and goes up from -10
  // to -4 instead of down.
  EXPECT_EQ(target.at("17").level_db, -30.0);
  EXPECT_EQ(target.at("18").level_db, -90.0);
  EXPECT_EQ(target.at("19").level_db, -90.0);
  EXPECT_EQ(target.at("30").level_db, -4.0);
  EXPECT_OK(controller.snapshot_validate(point));

  // One send at a time is moved by 2e-9 dB, and that is already refused, so the comparison covers
  // each of these four sends and leaves room for no more than rounding.
  for (const char* channel : {"17", "18", "19", "30"}) {
    Snapshot off = point;
    off.duck.target->at("Velko").sends.at(channel).level_db += 2e-9;
    SCOPED_TRACE(channel);
    EXPECT_FAILS_WITH(controller.snapshot_validate(off), "Hersteldoel komt niet overeen met deze luisterstand");
  }
  // A send below -90 dB is kept as it is, but no stored mix can hold one: the whole-data check
  // of the candidate refuses it before the target is compared.
  Snapshot below = point;
  below.duck.before.at("Velko").sends.at("19").level_db = -95.0;
  below.duck.target->at("Velko").sends.at("19").level_db = -95.0;
  EXPECT_FAILS_WITH(controller.snapshot_validate(below), "Opgeslagen mixwaarden ongeldig");

  Snapshot muted_mic = point;  // a switched-off microphone is attenuated like any other send
  muted_mic.duck.before.at("Velko").sends.at("30").on = false;
  // The switch is turned off in the target as well, so the refusal is about the level: the target
  // still holds the raised -4 dB. With -10 - 20 = -30 dB the same point is accepted.
  muted_mic.duck.target->at("Velko").sends.at("30").on = false;
  EXPECT_FAILS_WITH(controller.snapshot_validate(muted_mic), "Hersteldoel komt niet overeen met deze luisterstand");
  muted_mic.duck.target->at("Velko").sends.at("30").level_db = -30.0;
  EXPECT_OK(controller.snapshot_validate(muted_mic));
}

TEST_F(Checkpoint, AMemberKeepsOnePointPerLock) {
  const Snapshot point = snapshot();
  korvala_core::global::Lock lock = point.lock;
  // The point itself was packed with phase securing. It is accepted below all the same, so the
  // phase does not have to match between a point and the lock it arrives with.
  lock.phase = "writing";
  EXPECT_FAILS_WITH(controller.receive_checkpoint(json{{"digest", "x"}}, lock, "192.168.1.10", 17765),
                    "Herstelkopie ongeldig");
  ASSERT_OK(controller.receive_checkpoint(checkpoint(point), lock, "192.168.1.10", 17765));
  // Kept as a copy, so that the check after the refused point can show that nothing stored has
  // changed.
  const auto first = controller.data.recovery_copy;
  ASSERT_TRUE(first);
  EXPECT_EQ(first->origin, (korvala_core::takeover::Origin{"192.168.1.10", 17765, std::string(kCoordinator)}));
  EXPECT_FALSE(first->adopted);
  // Receiving an identical point again succeeds, so a repeated delivery does no harm.
  ASSERT_OK(controller.receive_checkpoint(checkpoint(point), lock, "192.168.1.10", 17765));  // the same again

  Snapshot changed = point;
  // The lock id stays the same while the content, and with it the digest, differs. A lock's point
  // is fixed once stored: the new one is refused and the first one stays.
  changed.lock.started_ms = 2;  // another point for the same lock
  EXPECT_FAILS_WITH(controller.receive_checkpoint(checkpoint(changed), lock, "192.168.1.10", 17765),
                    "Herstelpunt gewijzigd binnen dezelfde luisterstand");
  EXPECT_EQ(controller.data.recovery_copy, first);

  korvala_core::global::Lock other = lock;
  // The lock id still matches the point, so the different coordinator alone is enough for the
  // refusal.
  other.coordinator = "67e55044-10b1-426f-9247-bb680e5fe0c1";
  EXPECT_FAILS_WITH(controller.receive_checkpoint(checkpoint(point), other, "192.168.1.10", 17765),
                    "Herstelkopie hoort bij een andere luisterstand");

  const char* next_id = "67e55044-10b1-426f-9247-bb680e5fe0c2";
  korvala_core::global::Lock next = lock;
  next.id = next_id;
  // The id is changed both in the point and in the lock, since the two must belong together. A
  // point for a new lock replaces the stored one, even from another address, so a member holds one
  // copy at a time.
  ASSERT_OK(controller.receive_checkpoint(checkpoint(snapshot(next_id)), next, "192.168.1.11", 17765));
  EXPECT_NE(controller.data.recovery_copy->envelope.digest, first->envelope.digest);
}

}  // namespace

namespace {

TEST_F(Checkpoint, QuorumNeedsAllFiveFreshOnTheLocksConnection) {
  const korvala_core::global::Lock lock{kLockId, kCoordinator, "preparing", true, "192.168.1.20", 1, -26.0};
  const auto now = controller.clock->steady_now();
  // Rewrites the entry of every roster member, so each case below starts from a complete quorum
  // and the damage of the previous case is gone.
  const auto fill = [&] {
    for (const auto member : korvala_core::kRoster) {
      korvala_core::peer::Presence presence;
      presence.device = kCoordinator;
      // Age counts in whole seconds: 5.5 s is cut to 5 and still passes, while the 6 s in the
      // first case below is too old.
      presence.seen = now - std::chrono::milliseconds(5500);  // five whole seconds ago
      presence.lock_ack = kLockId;
      presence.live = true;
      presence.mixer = "192.168.1.20";
      controller.peer.presence[std::string(member)] = presence;
    }
  };
  fill();
  EXPECT_TRUE(controller.quorum(lock));
  // Each entry breaks one condition: age, acknowledged lock (another or none), mixer address
  // (another or none) and live state.
  const std::vector<std::function<void(korvala_core::peer::Presence&)>> breaks = {
      [&](auto& p) { p.seen = now - std::chrono::seconds(6); },
      [](auto& p) { p.lock_ack = "67e55044-10b1-426f-9247-bb680e5fe0c1"; },
      [](auto& p) { p.lock_ack.reset(); },
      [](auto& p) { p.mixer = "192.168.1.21"; },
      [](auto& p) { p.mixer.reset(); },
      [](auto& p) { p.live = false; },
  };
  for (std::size_t i = 0; i < breaks.size(); ++i) {
    fill();
    // Only Vrosk's entry is damaged and the other four stay good, so one member is enough to lose
    // the quorum.
    breaks[i](controller.peer.presence.at("Vrosk"));
    EXPECT_FALSE(controller.quorum(lock)) << i;
  }
  fill();
  // A member without any entry counts like one that fails a condition.
  controller.peer.presence.erase("Zeft");
  EXPECT_FALSE(controller.quorum(lock));

  // A simulation lock does not look at the mixer address.
  korvala_core::global::Lock simulated = lock;
  simulated.live = false;
  simulated.host.reset();
  fill();
  for (auto& [name, presence] : controller.peer.presence) {
    presence.live = false;
    presence.mixer.reset();
  }
  // Four members now report no mixer and Velko reports a different one, which would break a live
  // lock twice over.
  controller.peer.presence.at("Velko").mixer = "192.168.1.99";
  EXPECT_TRUE(controller.quorum(simulated));
}

}  // namespace
