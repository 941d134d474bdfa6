// The input-map gates of a guided run: trims against the basis, the first and final read, the
// basis difference, the step-change test, and the merging of steps on one physical input.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <korvala_core/soundcheck/gates.hpp>
#include <korvala_core/soundcheck/read_task.hpp>
#include <veltra_support/testing/matchers.hpp>

#include "soundcheck/soundcheck_fixture.hpp"

namespace {

using korvala_core::soundcheck::basis_differs;
using korvala_core::soundcheck::merge_shared_inputs;
using korvala_core::soundcheck::prepared_valid;
using korvala_core::soundcheck::ReadStage;
using korvala_core::soundcheck::Record;
using korvala_core::soundcheck::same_selected;
using korvala_core::soundcheck::step_changed;
using korvala_core::soundcheck::Step;
using korvala_core::soundcheck::trims_match;
using korvala_core::soundcheck_map::Snapshot;
using korvala_core::testing::measuring_record;
using korvala_core::testing::reference;
using korvala_core::testing::sealed_basis;
using korvala_core::testing::stage_snapshot;

// Both texts report a changed input that was already measured; the stage decides which one
// appears. This one belongs to the final read, the next one to the first read of a resumed basis
// run.
constexpr const char* kMeasuredChanged = "Instellingen veranderden na een referentiemeting. Controleer de basis en meet opnieuw.";
constexpr const char* kBasisInputChanged =
    "Een al gemeten ingang veranderde tijdens de onderbreking. Begin de basis opnieuw; de eerdere meting blijft "
    "bewaard.";

// The header is model, firmware and routing. Each case changes one thing in a copy, so a failure
// points at a single field.
TEST(SameSelected, ComparesTheHeaderAndTheListedChannelsExactly) {
  const Snapshot a = stage_snapshot();
  const std::vector<std::uint8_t> listed = {17, 18};
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*change)(Snapshot&);
    bool same;
  };
  // Values are compared as numbers, so -0.0 equals 0.0, yet without tolerance: a trim of 0.25 dB
  // already counts as a change. Routing is compared as exact text, where one trailing space is a
  // difference. An optional gain that is absent on one side differs from one that is present.
  const Case cases[] = {
      {"unchanged", [](Snapshot&) {}, true},
      {"negative zero trim", [](Snapshot& s) { s.channels.at(18).trim_db = -0.0; }, true},
      {"trim", [](Snapshot& s) { s.channels.at(17).trim_db = 0.25; }, false},
      {"gain", [](Snapshot& s) { s.channels.at(18).gain_db = 28.0; }, false},
      {"gain gone", [](Snapshot& s) { s.channels.at(18).gain_db.reset(); }, false},
      {"phantom", [](Snapshot& s) { s.channels.at(17).phantom = true; }, false},
      {"gate", [](Snapshot& s) { s.channels.at(17).gate_on = true; }, false},
      {"link setting", [](Snapshot& s) { s.channels.at(17).link_hadly = true; }, false},
      {"unlisted channel", [](Snapshot& s) { s.channels.at(25).trim_db = 6.0; }, true},
      {"listed channel missing", [](Snapshot& s) { s.channels.erase(18); }, false},
      {"firmware", [](Snapshot& s) { s.firmware = "4.07"; }, false},
      {"routing", [](Snapshot& s) { s.routing += " "; }, false},
      {"model", [](Snapshot& s) { s.model = "X32C"; }, false},
  };
  for (const Case& c : cases) {
    Snapshot b = a;
    c.change(b);
    EXPECT_EQ(same_selected(a, b, listed), c.same) << c.name;
    // The swapped call proves symmetry; a channel missing from either snapshot must be noticed.
    EXPECT_EQ(same_selected(b, a, listed), c.same) << c.name;
  }
  Snapshot both_lack_a = a;
  Snapshot both_lack_b = a;
  // A listed channel absent from both snapshots counts as equal, whereas absence from one side is
  // a difference.
  both_lack_a.channels.erase(17);
  both_lack_b.channels.erase(17);
  EXPECT_TRUE(same_selected(both_lack_a, both_lack_b, listed));
  Snapshot nan_a = a;
  // NaN is unequal to itself, so a snapshot holding one does not even match itself. A shortcut
  // that returns true for the same object would break this.
  nan_a.channels.at(17).trim_db = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(same_selected(nan_a, nan_a, listed));
}

TEST(TrimsMatch, AllowsAQuarterDecibelOnHeadAmplifiersOnly) {
  const Snapshot basis = stage_snapshot();  // channel 17 trim 0.0 on head amplifier 16
  const std::vector<std::uint8_t> channels = {17};
  Snapshot live = basis;
  // The basis trim is 0.0, so the live value is the difference itself: 0.26 dB passes and 0.27 dB
  // does not. The limit thus sits slightly above a quarter decibel.
  live.channels.at(17).trim_db = 0.26;
  EXPECT_TRUE(trims_match(basis, live, channels));
  live.channels.at(17).trim_db = 0.27;
  EXPECT_FALSE(trims_match(basis, live, channels));
  // Every ordered comparison with NaN is false. The check must therefore accept a difference
  // within the limit; one that rejects a difference above it would let NaN through.
  live.channels.at(17).trim_db = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(trims_match(basis, live, channels));
  // The trim is still NaN here, so passing shows that it is not looked at once the live channel
  // has no head amplifier.
  live.channels.at(17).headamp.reset();
  EXPECT_TRUE(trims_match(basis, live, channels));  // no head amplifier: present is enough
  // Absence from either snapshot fails, which the swapped call below confirms for the basis side.
  live.channels.erase(17);
  EXPECT_FALSE(trims_match(basis, live, channels));
  EXPECT_FALSE(trims_match(live, basis, channels));
}

TEST(PreparedValid, FirstAndFinalReadsTable) {
  // Without a run the read is refused whatever the snapshot holds.
  EXPECT_FAILS_WITH(prepared_valid(std::nullopt, stage_snapshot(), ReadStage::kFirst), "Geen actieve soundcheck");

  Record basis_run = measuring_record();  // channel 17 measured
  basis_run.mode = "basis";
  // The run names "X32C" while the mixer reports "X32COMPACT". The first read accepts this, so the
  // two are treated as the same model rather than compared as text.
  basis_run.new_basis_model = "X32C";
  Snapshot compact = *basis_run.snapshot;
  compact.model = "X32COMPACT";
  basis_run.snapshot = compact;
  EXPECT_OK(prepared_valid(basis_run, compact, ReadStage::kFirst));
  Snapshot other_model = compact;
  other_model.model = "M32";
  EXPECT_FAILS_WITH(prepared_valid(basis_run, other_model, ReadStage::kFirst),
                    "Het model veranderde na Nieuwe basis voor dit model; begin bewust een nieuwe ronde");

  // With the chosen model cleared, the cases below depend on the comparison with the run's earlier
  // snapshot.
  basis_run.new_basis_model.reset();
  Snapshot measured_changed = compact;
  // Channel 17 has a measurement and channel 25 has none, so a change on 17 makes an earlier
  // result invalid while one on 25 does not.
  measured_changed.channels.at(17).gain_db = 30.0;
  Snapshot unmeasured_changed = compact;
  unmeasured_changed.channels.at(25).trim_db = 3.0;
  Snapshot firmware_changed = compact;
  firmware_changed.firmware = "4.07";
  EXPECT_FAILS_WITH(prepared_valid(basis_run, measured_changed, ReadStage::kFirst), kBasisInputChanged);
  EXPECT_OK(prepared_valid(basis_run, unmeasured_changed, ReadStage::kFirst));
  // The first read looks at the measured channels and lets new firmware pass. The final read,
  // tested below, also refuses a changed firmware.
  EXPECT_OK(prepared_valid(basis_run, firmware_changed, ReadStage::kFirst));

  EXPECT_FAILS_WITH(prepared_valid(basis_run, measured_changed, ReadStage::kFinalising), kMeasuredChanged);
  EXPECT_OK(prepared_valid(basis_run, unmeasured_changed, ReadStage::kFinalising));
  EXPECT_FAILS_WITH(prepared_valid(basis_run, firmware_changed, ReadStage::kFinalising), kMeasuredChanged);

  Record check_run = basis_run;
  check_run.mode = "check";
  // A check run may start its first read with a changed input. Its final read is as strict as that
  // of a basis run.
  EXPECT_OK(prepared_valid(check_run, measured_changed, ReadStage::kFirst));
  EXPECT_FAILS_WITH(prepared_valid(check_run, measured_changed, ReadStage::kFinalising), kMeasuredChanged);
  // Without an earlier snapshot there is nothing to compare with, so the final read passes too.
  check_run.snapshot.reset();
  EXPECT_OK(prepared_valid(check_run, measured_changed, ReadStage::kFinalising));
}

TEST(BasisDiffers, OnlyForChecksOnTheTargetedMixer) {
  const auto basis = sealed_basis();  // steps on 17, 29-30, 21
  Record run = measuring_record();
  Snapshot latest = basis.snapshot;
  EXPECT_FALSE(basis_differs(run, latest, basis));
  // Channel 30 is the second half of the 29-30 step, so both channels of a pair count. The phantom
  // difference stays in latest, and the copies made from it below rely on that.
  latest.channels.at(30).phantom = true;
  EXPECT_TRUE(basis_differs(run, latest, basis));
  Snapshot unmeasured = basis.snapshot;
  // Channel 25 belongs to no step of the basis, so even 5 dB of trim there is ignored.
  unmeasured.channels.at(25).trim_db = 5.0;
  EXPECT_FALSE(basis_differs(run, unmeasured, basis));
  Snapshot rerouted = basis.snapshot;
  // Routing counts although every channel is unchanged, because the same channel may now carry
  // another source.
  rerouted.routing = "AN1-8 AN9-16 A1-8 A9-16";
  EXPECT_TRUE(basis_differs(run, rerouted, basis));
  Snapshot missing = basis.snapshot;
  missing.channels.erase(21);
  EXPECT_TRUE(basis_differs(run, missing, basis));

  // Another model or firmware: the analysis reports that instead.
  Snapshot other_firmware = latest;
  // The phantom difference on channel 30 is still present, so the false below comes from the
  // firmware and not from equal settings. The model case works the same way.
  other_firmware.firmware = "4.07";
  EXPECT_FALSE(basis_differs(run, other_firmware, basis));
  Snapshot other_model = latest;
  other_model.model = "M32";
  EXPECT_FALSE(basis_differs(run, other_model, basis));
  // The model is compared by its display name.
  auto compact_basis = basis;
  compact_basis.snapshot.model = "X32C";
  Snapshot compact = latest;
  // "X32C" and "X32COMPACT" share a display name, so the comparison goes ahead and finds the
  // phantom difference.
  compact.model = "X32COMPACT";
  EXPECT_TRUE(basis_differs(run, compact, compact_basis));
  // A missing snapshot or basis means no difference to report, not an error.
  EXPECT_FALSE(basis_differs(run, std::nullopt, basis));
  EXPECT_FALSE(basis_differs(run, latest, std::nullopt));
  // The same inputs gave true in check mode, so the mode alone turns the comparison off.
  run.mode = "basis";
  EXPECT_FALSE(basis_differs(run, latest, basis));
}

TEST(StepChanged, ComparesTheChannelsOfTheCurrentStep) {
  Record run = measuring_record();  // index 1: channels 29 and 30
  const Snapshot before = stage_snapshot();
  // Without an earlier snapshot the step counts as changed, since nothing shows that it stayed the
  // same.
  EXPECT_TRUE(step_changed(std::nullopt, before, run));
  EXPECT_FALSE(step_changed(before, before, run));
  Snapshot after = before;
  // Channel 17 is outside the current step, so its 4 dB shift is ignored. It stays in place while
  // channel 30 is changed too, and that second change turns the answer.
  after.channels.at(17).trim_db = 4.0;
  EXPECT_FALSE(step_changed(before, after, run));
  after.channels.at(30).trim_db = 4.0;
  EXPECT_TRUE(step_changed(before, after, run));
}

TEST(MergeSharedInputs, StepsOnOneHeadAmplifierBecomeOne) {
  using korvala_core::soundcheck_stats::Kind;
  // Channel 17 is on head amplifier 16 already; pointing 18 and 19 there as well puts three
  // channels on one input. Channels 20 and 22 get none.
  Snapshot map = stage_snapshot();  // channel n on head amplifier n - 1
  map.channels.at(18).headamp = 16;  // 17 and 18 share one input
  map.channels.at(19).headamp = 16;
  map.channels.at(20).headamp.reset();
  map.channels.at(22).headamp.reset();
  const Step kick{{17}, "Kick", "Tolvane", Kind::kSlag, "Speel", 2.0};
  const Step kick_sub{{18, 19}, "Sub", "Tolvane", Kind::kContinu, "Speel door", 1.0};
  const Step keys{{20}, "Keys", "Vrosk", Kind::kContinu, "Speel", 1.0};
  const Step pad{{22}, "Pad", "Vrosk", Kind::kContinu, "Speel", 1.0};
  // The sub is not next to the kick in the list, so merging has to look past neighbours. Four
  // steps become three: the sub joins the kick at the kick's position, and keys and pad keep their
  // order.
  auto merged = merge_shared_inputs({kick, keys, kick_sub, pad}, map);
  ASSERT_OK(merged);
  ASSERT_EQ(merged->size(), 3u);
  EXPECT_EQ((*merged)[0].channels, (std::vector<std::uint8_t>{17, 18, 19}));
  EXPECT_EQ((*merged)[0].name, "Kick");
  // The kick's 2.0 dB is kept, not the sub's 1.0 dB; it is the first step's value as well as the
  // larger one.
  EXPECT_EQ((*merged)[0].tolerance_db, 2.0);
  // Two empty optionals compare equal in C++, so grouping by head amplifier alone would join keys
  // and pad, which even have the same player. Steps without one need separate handling.
  EXPECT_EQ((*merged)[1], keys);  // no head amplifier: never merged
  EXPECT_EQ((*merged)[2], pad);

  // One input with two players gives an error instead of silently keeping the first player.
  Step other_player = kick_sub;
  other_player.player = "Zeft";
  EXPECT_FAILS_WITH(merge_shared_inputs({kick, other_player}, map),
                    "Dezelfde fysieke ingang heeft verschillende spelers. Controleer de indeling.");

  // Channels 17 and 18 share head amplifier 16, but 21 is on 20: three channels over two inputs
  // are neither one shared input nor a pair.
  const Step three_mixed{{17, 18, 21}, "Drie", "Tolvane", Kind::kContinu, "Speel", 1.0};
  EXPECT_FAILS_WITH(merge_shared_inputs({three_mixed}, map),
                    "Een meetgroep moet één gedeelde ingang of een stereopaar zijn");
  // Three channels are accepted here because all of them sit on head amplifier 16.
  const Step three_shared{{17, 18, 19}, "Drie", "Tolvane", Kind::kContinu, "Speel", 1.0};
  EXPECT_OK(merge_shared_inputs({three_shared}, map));
  // Two channels on different inputs, 16 and 20, pass as a pair and come back unchanged. They need
  // not be adjacent.
  const Step two_mixed{{17, 21}, "Twee", "Tolvane", Kind::kContinu, "Speel", 1.0};
  auto two = merge_shared_inputs({two_mixed}, map);
  ASSERT_OK(two);
  EXPECT_EQ(two->front(), two_mixed);
}

}  // namespace
