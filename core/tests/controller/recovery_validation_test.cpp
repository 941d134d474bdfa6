// The checks of stored recovery copies within the whole-record check.
#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include <korvala_core/controller.hpp>
#include <korvala_core/peer/digest.hpp>
#include <veltra_support/testing/matchers.hpp>

namespace {

using korvala_core::Controller;
using korvala_core::Data;
using korvala_core::takeover::Snapshot;

// Used both as the coordinator in the lock and as the origin of the copy; the check wants the two
// to be the same device.
constexpr const char* kCoordinator = "67e55044-10b1-426f-9247-bb680e5fe0c9";

class RecoveryValidation : public ::testing::Test {
 protected:
  RecoveryValidation() : controller(std::move(Controller::create(dir.path() / "mixes.json").value())) {}

  // A recovery point for a simulation lock of -20 dB, with the target the lock would write.
  Snapshot snapshot() const {
    Snapshot point;
    // Ties the point to this controller's configuration; a point with another digest is refused as
    // belonging to a different scene.
    point.scene = korvala_core::peer::digest(controller.config());
    point.lock = {"67e55044-10b1-426f-9247-bb680e5fe0c8", kCoordinator, "securing", false, std::nullopt, 1, -20.0};
    point.duck.before = controller.data.mixes;
    point.duck.target = controller.data.mixes;
    point.duck.pending = true;
    point.duck.source_mode = "simulator";
    const std::map<std::string, std::string> mics{{"Vrosk", "32"}, {"Dirvo-Kast", "29"}, {"Velko", "30"}};
    // Builds the target by the same rule the validation applies, so an unchanged snapshot passes
    // and the smallest deviation is noticed.
    for (auto& [member, mix] : *point.duck.target) {
      for (auto& [channel, send] : mix.sends) {
        if (send.level_db <= -90.0) continue;
        const auto mic = mics.find(member);
        // A member's own microphone goes up by 6 dB, provided that send is on; every other send
        // goes down by 20. Members without an entry in the map have no such exception.
        const bool own = mic != mics.end() && mic->second == channel && send.on;
        // A send at 0 dB becomes -20, one at -80 stops at -90 instead of -100, and an own
        // microphone at 6 dB stops at 10 instead of 12. Sends already at -90 or lower were skipped
        // above.
        send.level_db = std::clamp(send.level_db + (own ? 6.0 : -20.0), -90.0, 10.0);
      }
    }
    point.song = controller.data.song;
    point.songs = controller.data.songs;
    return point;
  }

  // Data as a following app would hold it: the packed point, the lock it belongs to, and a peer
  // configuration with the same host and port as the copy's origin.
  Data with_copy(const Snapshot& point) const {
    Data candidate = controller.data;
    auto envelope = korvala_core::takeover::Envelope::pack(point);
    EXPECT_OK(envelope);
    candidate.recovery_copy = korvala_core::takeover::Copy{*envelope, {"192.168.1.10", 17765, kCoordinator}, false};
    candidate.band_lock = point.lock;
    // The lock may have moved on since the point was packed in phase "securing"; that difference
    // alone is no mismatch.
    candidate.band_lock->phase = "writing";
    candidate.peer = korvala_core::peer::Config{korvala_core::peer::Follow{"192.168.1.10", 17765, std::string(32, 'c')}};
    return candidate;
  }

  // Declared before the controller, so the directory exists when the controller is created in it
  // and is removed after the controller is gone.
  veltra_testing::TempDir dir;
  Controller controller;
};

TEST_F(RecoveryValidation, AMatchingCopyPasses) {
  EXPECT_OK(controller.validate(with_copy(snapshot())));
  Data history = controller.data;
  // A copy kept as history is valid without the lock and peer configuration that an open recovery
  // needs.
  history.recovery_last = with_copy(snapshot()).recovery_copy;
  EXPECT_OK(controller.validate(history));
}

TEST_F(RecoveryValidation, MismatchesGiveTheirTexts) {
  {
    // Every case starts from a fresh matching copy and changes one thing, so the text belongs to
    // that change.
    Data candidate = with_copy(snapshot());
    candidate.recovery_copy->origin.device = "67e55044-10b1-426f-9247-bb680e5fe0c7";
    EXPECT_FAILS_WITH(controller.validate(candidate), "Herstelafzender wijkt af");
  }
  {
    Data candidate = with_copy(snapshot());
    candidate.band_lock.reset();
    EXPECT_FAILS_WITH(controller.validate(candidate), "Herstelvergrendeling ontbreekt");
  }
  {
    Data candidate = with_copy(snapshot());
    candidate.band_lock->id = "67e55044-10b1-426f-9247-bb680e5fe0c1";
    EXPECT_FAILS_WITH(controller.validate(candidate), "Herstelpunt hoort bij een andere luisterstand");
  }
  {
    Data candidate = with_copy(snapshot());
    candidate.recovery_copy->adopted = true;  // adopted copies need this app to lead the lock
    EXPECT_FAILS_WITH(controller.validate(candidate), "Herstelpunt hoort bij een andere luisterstand");
  }
  {
    Snapshot point = snapshot();
    // The target is recomputed and compared with a tolerance below 2e-9 dB, so this tiny shift on
    // one channel is enough for a refusal.
    point.duck.target->at("Velko").sends.at("17").level_db += 2e-9;
    EXPECT_FAILS_WITH(controller.validate(with_copy(point)), "Hersteldoel komt niet overeen met deze luisterstand");
  }
  // These changes are made before packing, so the envelope itself is intact and the refusal
  // concerns its contents. The last block does the reverse and damages the packed data.
  for (const auto& change : std::vector<std::function<void(Snapshot&)>>{
           [](Snapshot& p) { p.lock.phase = "preparing"; }, [](Snapshot& p) { p.schema = 2; },
           [](Snapshot& p) { p.scene = std::string(64, '0'); }, [](Snapshot& p) { p.duck.source_mode = "live"; }}) {
    Snapshot point = snapshot();
    change(point);
    Data candidate = with_copy(point);
    candidate.band_lock->phase = "writing";
    EXPECT_FAILS_WITH(controller.validate(candidate), "Herstelpunt hoort niet bij deze scène of is ongeldig");
  }
  {
    Data candidate = with_copy(snapshot());
    candidate.recovery_copy->envelope.data = "AAAA";
    EXPECT_FAILS_WITH(controller.validate(candidate), "Herstelkopie beschadigd");
  }
}

}  // namespace
