// The check judgement of a measured step against the active basis: model and firmware, the patch
// checks, the per-channel noise, crosstalk and proposal findings, left/right and the FOH note,
// with the exact Dutch texts that land in the run's results and message.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <korvala_core/soundcheck_judge/judge.hpp>
#include <korvala_core/soundcheck_judge/proposal.hpp>

namespace korvala_core::testing {
namespace {

using soundcheck_judge::judge;
using soundcheck_judge::Measured;
using soundcheck_stats::Measurement;

// The outcome of -23.2 dB against a basis of -20 dB at a gain of 30 dB: 3.2 dB too low, rounded to
// a correction of +3.0 dB, so 33.0 dB.
constexpr const char* kProposal =
    "Afwijking -3.2 dB; advies headamp-gain (ook opname en kanalen 1–16) +3.0 dB naar 33.0 dB. Instelling = basis; "
    "controleer eerst micpositie en bronvolume";

// A peak of -10 dB leaves 7 dB below the -3 dB up to which a proposal may raise it. That is more
// than the largest correction of 6 dB, so the peak plays no part unless a case changes it.
Measurement measurement(double level_db, double peak_db = -10.0) {
  Measurement m;
  m.level_db = level_db;
  m.peak_db = peak_db;
  m.p50_db = level_db;
  m.p90_db = level_db + 1.0;
  m.noise_db = -80.0;
  m.active_ratio = 1.0;
  m.bleed.assign(16, -40.0);
  m.quality = "goed";
  return m;
}

// A head-amplifier channel at 30 dB gain, trim 0, 48V off.
soundcheck_map::Channel headamp_channel(std::uint8_t channel) {
  soundcheck_map::Channel c;
  c.source = channel;
  c.input = "AN17-24";
  // The index is zero-based: channel 17 has head amplifier 16. The patch check compares it with
  // the basis, so a different index counts as another patch.
  c.headamp = static_cast<std::uint8_t>(channel - 1);
  c.gain_db = 30.0;
  c.phantom = false;
  c.scale_verified = true;
  return c;
}

// A channel without head amplifier (a card input): its trim is the control.
soundcheck_map::Channel trim_channel(std::uint8_t channel) {
  // `headamp` is left unset, which makes the judgement propose a trim change instead of a gain
  // change.
  soundcheck_map::Channel c;
  c.source = channel;
  c.input = "CARD17-24";
  c.scale_verified = true;
  return c;
}

// Everything one judgement reads: the basis, the live map, the step and the measured channels.
struct Scene {
  soundcheck::Basis basis;
  soundcheck_map::Snapshot live;
  soundcheck::Step step{{17}, "Zang", "Velko", soundcheck_stats::Kind::kContinu, "Zing couplet", 1.5};
  std::vector<Measured> measured;
  soundcheck::Record run;

  // Starts from a state without findings: basis and live map are equal and both channels have a
  // basis level of -20 dB. A case then changes just what it is about. `measured` stays empty, so
  // each test fills it before judging.
  Scene() {
    basis.snapshot = {"X32COMPACT", "4.06", "AN1-8 AN9-16 AN17-24 AN25-32", {}};
    for (std::uint8_t c = 17; c <= 18; ++c) {
      basis.snapshot.channels[c] = headamp_channel(c);
      basis.channels[c] = measurement(-20.0);
    }
    live = basis.snapshot;
    // Basis and live map name the same model in two spellings, which must count as equal.
    // Otherwise every scene would end at the model check.
    live.model = "X32C";
    run.mode = "check";
    // An old measurement with a level that no case measures. It shows afterwards whether the
    // judgement replaced it or dropped it.
    run.measurements[17] = measurement(-12.0);
  }

  // Writes results and measurements into `run`, so call it before state() or text(): until then
  // there are no results to read.
  std::string judged() { return judge(run, step, measured, basis, live); }
  std::string state(std::uint8_t channel) const { return result(channel, "state"); }
  std::string text(std::uint8_t channel) const { return result(channel, "text"); }
  std::string result(std::uint8_t channel, const char* key) const {
    // at() throws when the channel or key is missing, so a result that was not written fails the
    // test instead of being created as null.
    return run.results.at(std::to_string(channel)).at(key).get<std::string>();
  }
};

// `setup` changes the scene before it is judged. `state` is expected on both channels of the step,
// since the tests that use this measure channels 17 and 18 together.
struct Case {
  const char* name;
  std::function<void(Scene&)> setup;
  const char* state;
  std::string message;
};

TEST(SoundcheckJudge, ChannelFindingsAndProposals) {
  // One channel measured at `level_db` (peak -10 dB unless changed); `change` adjusts the scene.
  struct Single {
    const char* name;
    double level_db;
    std::function<void(Scene&, Measurement&)> change;
    const char* state;
    std::string message;
  };
  const auto same = [](Scene&, Measurement&) {};
  // The correction is the deviation with its sign reversed, in half-dB steps and at most 6 dB. In
  // the case with a live gain of 40 dB, +5 dB would lead to 45 dB, which is 15 dB from the basis,
  // so no proposal follows. A gain already moved to 33 dB still gets +3.0 dB, counted from the
  // live value.
  const std::vector<Single> cases = {
      {"equal settings, level 3.2 dB low", -23.2, same, "proposal", kProposal},
      {"trim 3 dB up, level 3.2 dB high", -16.8,
       [](Scene& s, Measurement&) {
         // Basis and live channel both become trim channels. Changing one of them would be a patch
         // difference and end the judgement before any proposal.
         s.basis.snapshot.channels[17] = trim_channel(17);
         s.live.channels[17] = trim_channel(17);
         s.live.channels[17].trim_db = 3.0;
       },
       "proposal", "Afwijking +3.2 dB; advies trim -3.0 dB naar 0.0 dB. Terug naar de basiswaarde"},
      {"peak -3.1 leaves less than half a dB", -22.0, [](Scene&, Measurement& m) { m.peak_db = -3.1; }, "ok",
       "Afwijking -2.0 dB; handmatig controleren; geen verantwoord voorstel"},
      {"within the margin but peak -0.5", -19.5,
       [](Scene&, Measurement& m) {
         // The deviation of +0.5 dB needs no correction, but the peak does: bringing -0.5 dB down
         // to -3 dB takes -2.5 dB, so 30 becomes 27.5 dB.
         m.peak_db = -0.5;
         m.message = "Signaal te sterk; lager ingangsniveau nodig";
       },
       "proposal",
       "Signaal te sterk; lager ingangsniveau nodig. Afwijking +0.5 dB; advies headamp-gain (ook opname en kanalen "
       "1–16) -2.5 dB naar 27.5 dB. Instelling = basis; controleer eerst micpositie en bronvolume"},
      {"within the margin", -19.5, same, "ok", "Afwijking +0.5 dB; binnen de marge"},
      {"gain moved but the level did not follow", -23.2,
       [](Scene& s, Measurement&) { s.live.channels[17].gain_db = 33.0; }, "proposal",
       "Afwijking -3.2 dB; advies headamp-gain (ook opname en kanalen 1–16) +3.0 dB naar 36.0 dB. Instelling wijkt af; "
       "controleer ook micpositie en bronvolume"},
      {"a proposal more than 12 dB from the basis", -25.0,
       [](Scene& s, Measurement&) { s.live.channels[17].gain_db = 40.0; }, "ok",
       "Afwijking -5.0 dB; handmatig controleren; geen verantwoord voorstel"},
      {"a deviation of 8 dB is corrected by at most 6", -28.0, same, "proposal",
       "Afwijking -8.0 dB; advies headamp-gain (ook opname en kanalen 1–16) +6.0 dB naar 36.0 dB. Instelling = basis; "
       "controleer eerst micpositie en bronvolume"},
      {"noise floor above -50 dB", -23.2, [](Scene&, Measurement& m) { m.noise_db = -49.0; }, "noise",
       "Ruisvloer te hoog; controleer bron, kabel en DI"},
      {"noise floor 10.5 dB above the basis", -23.2,
       [](Scene& s, Measurement& m) {
         // A floor of -64.5 dB is well below the fixed limit of -50 dB. It is the rise of 10.5 dB
         // over the basis that makes it a noise finding.
         s.basis.channels[17].noise_db = -75.0;
         m.noise_db = -64.5;
       },
       "noise", "Ruisvloer te hoog; controleer bron, kabel en DI"},
      {"another input 15.5 dB louder than in the basis", -23.2, [](Scene&, Measurement& m) { m.bleed[5] = -24.5; },
       "retry", "Een ander kanaal speelde mee; meet opnieuw"},
      {"48V changed and a gate on", -20.0,
       [](Scene& s, Measurement&) {
         // Both differences add a remark to the message but leave the state "ok". They are hints
         // for the operator, not findings that stop the judgement.
         s.live.channels[17].phantom = true;
         s.live.channels[17].gate_on = true;
       },
       "ok",
       "Afwijking +0.0 dB; binnen de marge. 48V verschilt van de basis; alleen op de mixer controleren. "
       "Gate/compressor actief; kan de meetuitkomst beïnvloeden"},
      {"FOH takes the inputs too", -23.2, [](Scene& s, Measurement&) { s.run.foh = true; }, "proposal",
       std::string("Gaat ook naar FOH. Overleg met FOH voordat je de gain wijzigt. ") + kProposal},
  };
  for (const Single& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene;
    Measurement m = measurement(c.level_db);
    c.change(scene, m);
    // The measurement is copied into the scene after `change` has run. A change made to `m` later
    // would not reach the judgement.
    scene.measured = {{17, m}};
    EXPECT_EQ(scene.judged(), c.message);
    EXPECT_EQ(scene.state(17), c.state);
    // The new measurement replaces the old one for every finding in this table, so also with state
    // "noise" or "retry".
    EXPECT_EQ(scene.run.measurements.at(17), m);
  }
}

TEST(SoundcheckJudge, ResultTextIsTheFirst96CharactersOfTheMessage) {
  Scene scene;
  scene.measured = {{17, measurement(-23.2)}};
  EXPECT_EQ(scene.judged(), kProposal);
  // The cut is counted in characters, not bytes: the dash in "1–16" takes three bytes in UTF-8, so
  // these 96 characters are 98 bytes. Cutting by bytes would end the text two characters earlier.
  EXPECT_EQ(scene.text(17),
            "Afwijking -3.2 dB; advies headamp-gain (ook opname en kanalen 1–16) +3.0 dB naar 33.0 dB. Instel");
}

TEST(SoundcheckJudge, TwoChannelSteps) {
  // Returns a setup function. The levels are captured by value because it runs after this call has
  // returned.
  const auto pair = [](double left_db, double right_db, double right_noise_db = -80.0) {
    return [=](Scene& s) {
      s.step.channels = {17, 18};
      Measurement right = measurement(right_db);
      right.noise_db = right_noise_db;
      s.measured = {{17, measurement(left_db)}, {18, right}};
    };
  };
  // Levels of -19.0 and -21.5 dB deviate by +1.0 and -1.5 dB, so the two sides differ by 2.5 dB.
  // In the second case both sides are 3.2 dB low, so there is no difference between left and right
  // to report and the findings of each channel are joined.
  const std::vector<Case> cases = {
      {"left and right deviate apart", pair(-19.0, -21.5), "retry",
       "L/R wijken verschillend af; controleer microfoons en kabels"},
      {"a proposal then a noise finding", pair(-23.2, -23.2, -45.0), "noise",
       std::string(kProposal) + ". Ruisvloer te hoog; controleer bron, kabel en DI"},
      {"the partner's own bleed is no crosstalk",
       [&](Scene& s) {
         pair(-20.0, -20.0)(s);
         // Slot 1 is channel 18, the partner in this step. The 0 dB is 40 dB above the basis, far
         // more than the 15.5 dB that gives a retry for an outside channel, but two inputs on one
         // source are expected to play together.
         s.measured[0].measurement.bleed[1] = 0.0;
       },
       "ok", "Afwijking +0.0 dB; binnen de marge. Afwijking +0.0 dB; binnen de marge"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene;
    c.setup(scene);
    EXPECT_EQ(scene.judged(), c.message);
    EXPECT_EQ(scene.state(17), c.state);
    // A step has one state, shared by its channels. In the noise case channel 17 has a proposal of
    // its own, yet it also reads "noise".
    EXPECT_EQ(scene.state(18), c.state);
    EXPECT_EQ(scene.run.measurements.size(), 2u);
  }
}

// These checks come before any level is compared. Their message names the channel concerned and
// replaces all other findings.
TEST(SoundcheckJudge, PatchScaleAndTrimDropTheStep) {
  const std::string patch = "CH 17: Patch verschilt van de basis; controleer de ingang";
  const std::string trim =
      "CH 17: Herstel eerst de trim van dit kanaal naar de basiswaarde; daarna opnieuw meten. Geen gainvoorstel.";
  // Each case changes one property on one side. The trim case shows that on a head amplifier 0.3
  // dB from the basis already blocks the advice.
  const std::vector<Case> cases = {
      {"input block", [](Scene& s) { s.live.channels[17].input = "AN9-16"; }, "patch", patch},
      {"source", [](Scene& s) { s.live.channels[17].source = 9; }, "patch", patch},
      {"head amplifier index", [](Scene& s) { s.live.channels[17].headamp = 3; }, "patch", patch},
      {"head amplifier in the basis only", [](Scene& s) { s.live.channels[17].headamp.reset(); }, "patch", patch},
      {"scale not verified live", [](Scene& s) { s.live.channels[17].scale_verified = false; }, "uncertain",
       "CH 17: Schaalcontrole ontbreekt; alleen meten, geen gainvoorstel"},
      {"scale not verified in the basis", [](Scene& s) { s.basis.snapshot.channels[17].scale_verified = false; },
       "uncertain", "CH 17: Schaalcontrole ontbreekt; alleen meten, geen gainvoorstel"},
      {"trim +0.3 on a head amplifier", [](Scene& s) { s.live.channels[17].trim_db = 0.3; }, "retry", trim},
      {"the second channel decides for both", [](Scene& s) { s.live.channels[18].input = "A9-16"; }, "patch",
       "CH 18: Patch verschilt van de basis; controleer de ingang"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene;
    scene.step.channels = {17, 18};
    // Both channels are 3.2 dB low, which would give a proposal if the patch, scale and trim were
    // in order. Its absence shows that the check came first.
    scene.measured = {{17, measurement(-23.2)}, {18, measurement(-23.2)}};
    c.setup(scene);
    EXPECT_EQ(scene.judged(), c.message);
    for (const std::uint8_t channel : {17, 18}) {
      EXPECT_EQ(scene.state(channel), c.state);
      // substr() counts bytes, which equals characters here because these messages contain plain
      // ASCII.
      EXPECT_EQ(scene.text(channel), c.message.substr(0, 96));
    }
    // The new measurements are not stored and the old one for channel 17 is removed as well:
    // levels from another input must not be compared later.
    EXPECT_TRUE(scene.run.measurements.empty());
  }

  // The same trim difference of 0.3 dB as above, now on a channel without head amplifier. There
  // the trim is the control being advised on, so a difference does not block the judgement.
  Scene trim_only;
  trim_only.basis.snapshot.channels[17] = trim_channel(17);
  trim_only.live.channels[17] = trim_channel(17);
  trim_only.live.channels[17].trim_db = 0.3;
  trim_only.measured = {{17, measurement(-20.0)}};
  EXPECT_EQ(trim_only.judged(), "Afwijking +0.0 dB; binnen de marge");
  EXPECT_EQ(trim_only.state(17), "ok");
}

// The first part calls the model check directly; the second shows what a mismatch does to the
// judgement of a step.
TEST(SoundcheckJudge, ModelAndFirmware) {
  struct Target {
    const char* basis_model;
    const char* basis_firmware;
    const char* live_model;
    const char* live_firmware;
    bool supported;
  };
  // The model is compared after folding spellings: X32C, X32COMPACT and "x32 compact" are one
  // model, while X32 and X32RACK stay different. The firmware must match exactly, so even a
  // trailing space makes it unsupported.
  for (const Target& t : {Target{"X32C", "4.06", "X32COMPACT", "4.06", true},
                          Target{"X32COMPACT", "4.06", "x32 compact", "4.06", true},
                          Target{"X32C", "4.06", "X32COMPACT", "4.13", false},
                          Target{"X32", "4.06", "X32RACK", "4.06", false},
                          Target{"X32", "4.06", "X32", "4.06 ", false}}) {
    SCOPED_TRACE(std::string(t.basis_model) + " " + t.live_model + " " + t.live_firmware);
    soundcheck::Basis basis;
    basis.snapshot.model = t.basis_model;
    basis.snapshot.firmware = t.basis_firmware;
    soundcheck_map::Snapshot live;
    live.model = t.live_model;
    live.firmware = t.live_firmware;
    EXPECT_EQ(soundcheck_judge::target_supported(basis, live), t.supported);
  }

  Scene scene;
  // The model still matches, so the firmware alone causes the refusal.
  scene.live.firmware = "4.13";
  scene.live.channels[17].input = "AN1-8";  // no patch check runs on another firmware
  scene.measured = {{17, measurement(-23.2)}};
  // Both spellings appear under the same readable name, so the message makes clear that the
  // firmware is what differs.
  EXPECT_EQ(scene.judged(),
            "Deze basis hoort bij X32 Compact (firmware 4.06), verbonden: X32 Compact (firmware 4.13). Alleen meten en "
            "tonen: geen gainadvies. Kies bewust een basis voor dit model of Nieuwe basis voor dit model.");
  EXPECT_EQ(scene.state(17), "uncertain");
  // The stored text is a shorter sentence of its own, not the start of the returned message as
  // with the other findings.
  EXPECT_EQ(scene.text(17), "Ander model of firmware dan de gekozen basis: alleen meten, geen gainadvies");
  // The levels remain valid on another firmware, so the measurement is stored, in contrast to a
  // patch difference.
  EXPECT_EQ(scene.run.measurements.at(17), scene.measured[0].measurement);
}

TEST(SoundcheckJudge, NothingToCompareWithIsUncertain) {
  // A comparison needs three things for the channel: a basis measurement, its entry in the basis
  // map and its entry in the live map. Each case removes one of them.
  const std::vector<std::function<void(Scene&)>> gaps = {
      [](Scene& s) { s.basis.channels.erase(17); },
      [](Scene& s) { s.basis.snapshot.channels.erase(17); },
      [](Scene& s) { s.live.channels.erase(17); },
  };
  for (const auto& gap : gaps) {
    Scene scene;
    scene.measured = {{17, measurement(-23.2)}};
    gap(scene);
    EXPECT_EQ(scene.judged(), "Geen vergelijking met de basis mogelijk; alleen meten, geen gainadvies");
    EXPECT_EQ(scene.state(17), "uncertain");
  }
  Scene scene;
  scene.measured = {{17, measurement(-23.2)}};
  // Called directly because judged() passes the scene's basis. Without any basis the outcome must
  // be the same as with an incomplete one.
  EXPECT_EQ(judge(scene.run, scene.step, scene.measured, std::nullopt, scene.live),
            "Geen vergelijking met de basis mogelijk; alleen meten, geen gainadvies");
  EXPECT_EQ(scene.state(17), "uncertain");
}

TEST(SoundcheckProposal, HalfDecibelSteps) {
  using soundcheck_judge::Control;
  using soundcheck_judge::propose;
  using soundcheck_judge::ProposalInput;
  // An empty `change_db` means that no proposal may be made.
  struct Row {
    ProposalInput input;
    std::optional<double> change_db;
  };
  // Limits are applied to the change itself: at 58 dB the wanted +5 dB stops at 60 and becomes +2,
  // and a trim of 16 dB likewise stops at 18. At a trim of 18 dB nothing is left, so there is no
  // proposal rather than one of 0 dB.
  const std::vector<Row> rows = {
      // -d = +1.75 is a tie: away from zero, to +2.0.
      {{-1.75, -20.0, 30.0, 30.0, 1.0, Control::kHeadampGain}, 2.0},
      {{1.75, -20.0, 30.0, 30.0, 1.0, Control::kHeadampGain}, -2.0},
      // The peak limits 1.2 and 1.3 dB are taken down to the half-dB step below them.
      {{-3.0, -4.2, 30.0, 30.0, 1.0, Control::kHeadampGain}, 1.0},
      {{-3.0, -4.3, 30.0, 30.0, 1.0, Control::kHeadampGain}, 1.0},
      // The gain range ends at 60 dB, the trim range at +18 dB.
      {{-5.0, -20.0, 58.0, 58.0, 1.0, Control::kHeadampGain}, 2.0},
      {{-5.0, -20.0, 16.0, 16.0, 1.0, Control::kTrim}, 2.0},
      {{-5.0, -20.0, 18.0, 18.0, 1.0, Control::kTrim}, std::nullopt},
      // A deviation exactly at the margin with a safe peak needs no proposal.
      {{-1.5, -20.0, 30.0, 30.0, 1.5, Control::kHeadampGain}, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input.deviation_db);
    const auto proposal = propose(row.input);
    // Must stop the test on a mismatch, because the lines below read both optionals. The
    // `continue` covers the rows where both are empty.
    ASSERT_EQ(proposal.has_value(), row.change_db.has_value());
    if (!proposal) continue;
    EXPECT_EQ(proposal->change_db, *row.change_db);
    // The advised setting starts from the live value. Exact comparison works because whole and
    // half decibels have an exact binary form.
    EXPECT_EQ(proposal->setting_db, row.input.live_setting_db + *row.change_db);
  }
  // The sign comes from the value before rounding, so a small negative number keeps its minus even
  // when it is shown as zero. Zero itself gets a plus.
  EXPECT_EQ(soundcheck_judge::signed_db(-0.04), "-0.0");
  EXPECT_EQ(soundcheck_judge::signed_db(0.0), "+0.0");
}

}  // namespace
}  // namespace korvala_core::testing
