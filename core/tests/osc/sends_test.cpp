/*
 * Drives the client's send, master and whole-mix writes against a simulated mixer and judges each
 * by its result and by the simulator's log. In that log an entry without arguments is a query and
 * one with arguments is a write, so the tests can check order, pacing and the absence of writes.
 * Faults and odd values are placed in the simulator before the call under test, and the log is
 * cleared where a second step is counted afresh. The errors checked here share one rule:
 * `uncertain` is false when nothing was written and true once the mixer may have changed.
 */
#include <korvala_core/osc/sends.hpp>

#include "osc/mix_fixture.hpp"

namespace korvala_core::osc {
namespace {

using testing::MixTest;
using x32sim::addresses;

class SendWrite : public MixTest {};

TEST_F(SendWrite, ChecksTheLinkReadsWritesThenVerifiesBothBuses) {
  auto got = x32->set_send(17, 1, Send{-10.0, 0.0, true});
  ASSERT_OK(got);
  EXPECT_EQ(got->level_db, -10.0);
  EXPECT_EQ(got->pan, 0.0);
  EXPECT_TRUE(got->on);

  const auto log = sim->log();
  // One link query, three reads of the current send, three writes, then the verification: all
  // three fields on the left bus, but only level and on at the right bus, whose pan is never asked
  // for.
  EXPECT_EQ(addresses(log), (std::vector<std::string>{
                                "/config/buslink/1-2", "/ch/17/mix/01/level", "/ch/17/mix/01/pan",
                                "/ch/17/mix/01/on", "/ch/17/mix/01/level", "/ch/17/mix/01/pan", "/ch/17/mix/01/on",
                                "/ch/17/mix/01/level", "/ch/17/mix/01/pan", "/ch/17/mix/01/on",
                                "/ch/17/mix/02/level", "/ch/17/mix/02/on"}));
  // Values travel as positions from 0 to 1: -10 dB is fader position 0.5, and pan 0 is (0 + 100) /
  // 200 = 0.5.
  EXPECT_EQ(writes(), (std::vector<std::string>{"/ch/17/mix/01/level ,f 0.5", "/ch/17/mix/01/pan ,f 0.5",
                                                "/ch/17/mix/01/on ,i 1"}));
  // Queries are paced 4 ms apart on the client's clock.
  for (std::size_t i = 1; i < log.size(); ++i) {
    // Only two queries in a row are compared; a pair that includes a write is skipped, so this
    // says nothing about the pacing of writes.
    if (log[i].args.empty() && log[i - 1].args.empty()) {
      EXPECT_GE(ms_between(log[i - 1], log[i]), 4.0) << i;
    }
  }
  // The linked right bus followed the left one.
  EXPECT_EQ(sim->get("/ch/17/mix/02/level"), (std::vector<Arg>{Arg::Float(0.5f)}));
}

TEST_F(SendWrite, FrozenRightBusIsUncertainAfterTheWholeWindow) {
  sim->with_state([](x32sim::SimState& state) { state.links.faults.right_bus_frozen = true; });
  const auto started = clock->steady_now();
  auto got = x32->set_send(17, 1, Send{-10.0, 0.0, true});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message,
            "Kanaalsend onbevestigd; wijziging gestopt, lees de mixer opnieuw uit: Gekoppelde kanaalsends wijken af");
  EXPECT_TRUE(got.error().uncertain);
  EXPECT_GE(clock->steady_now() - started, std::chrono::milliseconds(300));

  const auto log = sim->log();
  // Nothing is written again: the three writes stay the only ones.
  EXPECT_EQ(writes().size(), 3u);
  // The verification starts right after the writes and reads until its 300 ms are over.
  std::size_t first_verify = 0;
  // Finds the first query after the third write. With one link query, three reads and three writes
  // ahead of it, that is index 7; 0 can only mean that no such query was found, which the
  // assertion below rejects.
  for (std::size_t i = 0, seen_writes = 0; i < log.size(); ++i) {
    if (!log[i].args.empty()) ++seen_writes;
    if (seen_writes == 3 && log[i].args.empty()) {
      first_verify = i;
      break;
    }
  }
  ASSERT_GT(first_verify, 0u);
  EXPECT_GE(ms_between(log[first_verify], log.back()), 300.0);
  // The log ends with the last address of a verification pass, so the final pass was completed
  // rather than cut off when the time ran out.
  EXPECT_EQ(log.back().address, "/ch/17/mix/02/on");
}

TEST_F(SendWrite, LaggingRightBusIsConfirmedWithinTheWindow) {
  // A lag of 100 ms makes the first pass see the old right bus, yet ends well inside the 300 ms
  // window, so the write must succeed.
  sim->with_state([](x32sim::SimState& state) { state.links.faults.right_bus_lag = std::chrono::milliseconds(100); });
  auto got = x32->set_send(20, 3, Send{-30.0, 50.0, false});
  ASSERT_OK(got);
  EXPECT_EQ(got->level_db, -30.0);
  EXPECT_EQ(got->pan, 50.0);
  EXPECT_FALSE(got->on);
  // More than one pass was needed: the right bus was read again after a 20 ms pause.
  EXPECT_GT(x32sim::entries_for(sim->log(), "/ch/20/mix/04/level").size(), 1u);
}

TEST_F(SendWrite, RequirePairRefusesBadPairsWithoutAsking) {
  // A pair must start at an odd bus, continue with the next one and stay within buses 1 to 16. The
  // cases break this in turn: even left bus, buses not adjacent, beyond 16, below 1.
  for (const auto& [left, right] : std::vector<std::pair<unsigned, unsigned>>{{2, 3}, {1, 3}, {17, 18}, {0, 1}}) {
    SCOPED_TRACE(std::to_string(left) + "-" + std::to_string(right));
    EXPECT_FAILS_WITH(x32->require_pair(left, right), "Ongeldig stereopaar");
  }
  EXPECT_TRUE(sim->log().empty());
  // 15-16 is a well-formed pair, so only the mixer can tell that it is not linked: this refusal
  // costs exactly one query.
  EXPECT_FAILS_WITH(x32->require_pair(15, 16), "Stereopaar is niet gekoppeld; niets gewijzigd");
  EXPECT_EQ(addresses(sim->log()), (std::vector<std::string>{"/config/buslink/15-16"}));
  EXPECT_OK(x32->require_pair(11, 12));
}

TEST_F(SendWrite, UnlinkedPairWritesNothing) {
  auto got = x32->set_send(17, 15, Send{-10.0, 0.0, true});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), (Error{"Stereopaar is niet gekoppeld; niets gewijzigd", false}));
  EXPECT_TRUE(writes().empty());
}

TEST_F(SendWrite, OnlyTheChosenFieldsAreWrittenAndAllAreVerified) {
  // Both buses get the same level because verification compares the pair even for fields that are
  // not written. Position 0.25 is -30 dB, far from the 5 dB passed in, so the result shows which
  // of the two was used.
  sim->set("/ch/18/mix/01/level", {Arg::Float(0.25f)});
  sim->set("/ch/18/mix/02/level", {Arg::Float(0.25f)});
  auto got = x32->set_send_fields(18, 1, Send{5.0, 80.0, false}, SendFields::only_on());
  ASSERT_OK(got);
  EXPECT_EQ(writes(), (std::vector<std::string>{"/ch/18/mix/01/on ,i 0"}));
  EXPECT_EQ(got->level_db, -30.0);  // the live level, untouched
  EXPECT_EQ(got->pan, 0.0);
  EXPECT_FALSE(got->on);

  sim->clear_log();
  // The passed send says on while the mixer now holds off. With no field chosen that difference is
  // neither written nor treated as a failed verification.
  ASSERT_OK(x32->set_send_fields(18, 1, Send{5.0, 80.0, true}, SendFields::none()));
  EXPECT_TRUE(writes().empty());
}

TEST_F(SendWrite, InvalidPanIsRefusedBeforeAnything) {
  // Pan runs from -100 to 100. NaN needs its own case because every ordered comparison with it is
  // false, so testing only for "too low" or "too high" would let it through.
  for (const double pan : {101.0, -150.0, std::nan("")}) {
    auto got = x32->set_send(17, 1, Send{0.0, pan, true});
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), (Error{"Ongeldige sendwaarde; niets gewijzigd", false}));
  }
  EXPECT_TRUE(sim->log().empty());
}

TEST_F(SendWrite, FxAndUsbVariantsUseTheirPrefixes) {
  ASSERT_OK(x32->set_fx_send(3, 5, Send{0.0, 0.0, true}));
  EXPECT_EQ(writes(), (std::vector<std::string>{"/fxrtn/03/mix/05/level ,f 0.75", "/fxrtn/03/mix/05/pan ,f 0.5",
                                                "/fxrtn/03/mix/05/on ,i 1"}));
  sim->clear_log();
  auto linked = x32->usb_pair_linked();
  ASSERT_OK(linked);
  EXPECT_TRUE(*linked);
  const Send wanted{-20.0, -40.0, true};
  auto left = x32->set_usb_send(7, 1, wanted);
  ASSERT_OK(left);
  // The right channel is checked against the left channel's read-back, not against the requested
  // values, so the left write has to succeed first.
  auto right = x32->wait_usb_right(1, *left);
  ASSERT_OK(right);
  EXPECT_TRUE(send_matches(*right, wanted));
}

TEST_F(SendWrite, UsbRightChannelThatNeverFollowsIsUncertain) {
  sim->with_state([](x32sim::SimState& state) { state.links.faults.right_bus_frozen = true; });
  // Position 0 is -90 dB, while the wait below expects 0 dB. No left write is made here, and the
  // frozen right side never reaches the expected level.
  sim->set("/auxin/08/mix/01/level", {Arg::Float(0.0f)});
  auto right = x32->wait_usb_right(1, Send{0.0, 0.0, true});
  ASSERT_FALSE(right.ok());
  EXPECT_EQ(right.error(), (Error{"Gekoppeld USB-rechterkanaal niet bevestigd", true}));

  // A link flag that is neither 0 nor 1 gives an error instead of being taken as linked or
  // unlinked.
  sim->set("/config/auxlink/7-8", {Arg::Float(0.5f)});
  EXPECT_FAILS_WITH(x32->usb_pair_linked(), "USB stereokoppeling ongeldig");
}

TEST_F(SendWrite, OnValueOtherThanZeroOrOneIsRefused) {
  sim->set("/ch/17/mix/01/on", {Arg::Float(0.5f)});
  EXPECT_FAILS_WITH(x32->get_send(17, 1), "Mixer aan/uit-waarde ongeldig");
}

class MasterWrite : public MixTest {};

TEST_F(MasterWrite, ClampsAndReturnsTheReadBack) {
  auto up = x32->set_master(1, 2, 15.0);
  ASSERT_OK(up);
  EXPECT_EQ(*up, 10.0);
  // 15 dB is clamped to +10 dB, the top of the fader at position 1. Only the left master is
  // written; the right one follows through the link.
  EXPECT_EQ(writes(), (std::vector<std::string>{"/bus/01/mix/fader ,f 1"}));

  sim->clear_log();
  auto down = x32->set_master(1, 2, -95.0);
  ASSERT_OK(down);
  EXPECT_EQ(*down, -90.0);
  EXPECT_EQ(writes(), (std::vector<std::string>{"/bus/01/mix/fader ,f 0"}));
  EXPECT_EQ(sim->get("/bus/02/mix/fader"), (std::vector<Arg>{Arg::Float(0.0f)}));
}

TEST_F(MasterWrite, DisagreeingMastersAreRefusedBeforeWriting) {
  sim->set("/bus/01/mix/fader", {Arg::Float(0.5f)});     // -10 dB
  sim->set("/bus/02/mix/fader", {Arg::Float(0.5125f)});  // -9.5 dB
  // The masters are compared before the write, so the error is not uncertain. A plain read_master
  // reports the same text without any prefix.
  auto got = x32->set_master(1, 2, 0.0);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), (Error{"Stereomasters wijken af: links -10.00 dB, rechts -9.50 dB", false}));
  EXPECT_TRUE(writes().empty());
  EXPECT_FAILS_WITH(x32->read_master(1, 2), "Stereomasters wijken af: links -10.00 dB, rechts -9.50 dB");
}

TEST_F(MasterWrite, RightMasterThatDriftsIsUncertain) {
  sim->with_state([](x32sim::SimState& state) { state.links.faults.right_master_offset = 0.01; });
  auto got = x32->set_master(3, 4, -10.0);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().uncertain);
  // rfind with start position 0 can match only at the beginning, so this is a prefix test that
  // leaves the drifted dB values open.
  EXPECT_EQ(got.error().message.rfind("Master onbevestigd; wijziging gestopt, lees de mixer opnieuw uit: "
                                      "Stereomasters wijken af: links ",
                                      0),
            0u)
      << got.error().message;
  EXPECT_EQ(writes().size(), 1u);
}

class WholeMix : public MixTest {};

TEST_F(WholeMix, ReadMixKeepsOtherKeysAndReadsTheMaster) {
  Mix mix = mix_on(1);
  // Key "5" lies outside the channels that are read and must survive untouched, while the erased
  // "20" must be filled in from the mixer: 16 + 1 - 1 + 1 = 17 sends.
  mix.sends["5"] = Send{1.0, 2.0, false};
  mix.sends.erase("20");
  sim->set("/ch/20/mix/01/level", {Arg::Float(0.25f)});
  sim->set("/bus/01/mix/fader", {Arg::Float(0.5f)});
  sim->set("/bus/02/mix/fader", {Arg::Float(0.5f)});
  auto got = x32->read_mix(mix);
  ASSERT_OK(got);
  EXPECT_EQ(got->sends.size(), 17u);
  EXPECT_EQ(got->sends.at("5"), (Send{1.0, 2.0, false}));
  EXPECT_EQ(got->sends.at("20").level_db, -30.0);
  EXPECT_EQ(got->sends.at("17").level_db, -90.0);
  EXPECT_EQ(got->master_db, -10.0);
  // 16 channels with three fields each, plus the left and right master: 48 + 2 = 50 queries.
  EXPECT_EQ(sim->log().size(), 50u);
}

TEST_F(WholeMix, AppliesEverySendThenTheMaster) {
  Mix wanted = mix_on(3, -20.0);
  wanted.master_db = -6.0;
  auto got = x32->apply_mix(wanted);
  ASSERT_OK(got);
  for (const auto& [key, send] : got->sends) EXPECT_TRUE(send_matches(send, wanted.sends.at(key))) << key;
  // The master moves in steps of 1/1023, about 0.04 dB in this range, so -6 dB is read back as the
  // nearest step, 614/1023 or roughly -5.99 dB.
  EXPECT_NEAR(got->master_db, -6.0, 0.05);
  EXPECT_EQ(writes().size(), 16u * 3u + 1u);
  EXPECT_EQ(writes().back(), "/bus/03/mix/fader ,f " + Arg::Float(static_cast<float>(master_position(-6.0))).text());
}

TEST_F(WholeMix, FailureAtTheFirstSendComesBackUnchanged) {
  // Answers with 2.0, outside the range 0 to 1. The right bus is first read during verification,
  // so channel 17 has already been written and the error is uncertain. No earlier send was
  // changed, hence no "onderbroken" prefix.
  sim->script("/ch/17/mix/02/level", {{Arg::Float(2.0f)}});
  auto got = x32->apply_mix(mix_on(1), std::vector<std::string>{"17", "18", "19"});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), (Error{"Kanaalsend onbevestigd; wijziging gestopt, lees de mixer opnieuw uit: "
                                "Mixerwaarde buiten bereik",
                                true}));
}

TEST_F(WholeMix, FailureAtTheThirdSendIsWrappedAsInterrupted) {
  // Channels 17 and 18 are complete by the time 19 fails, so the send's own message is wrapped to
  // say that part of the mix may have changed.
  sim->script("/ch/19/mix/02/level", {{Arg::Float(2.0f)}});
  auto got = x32->apply_mix(mix_on(1), std::vector<std::string>{"17", "18", "19", "20"});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), (Error{"Mixwijziging onderbroken; een deel kan gewijzigd zijn: Kanaalsend onbevestigd; "
                                "wijziging gestopt, lees de mixer opnieuw uit: Mixerwaarde buiten bereik",
                                true}));
  // Channel 20 was never written; the master was not touched.
  for (const auto& line : writes()) {
    EXPECT_EQ(line.find("/ch/20/"), std::string::npos) << line;
    EXPECT_EQ(line.find("/bus/"), std::string::npos) << line;
  }
}

TEST_F(WholeMix, MasterFailureAfterTheSendsIsWrappedAsInterrupted) {
  // The right master drifts from the left one after the write, so the master is never confirmed.
  sim->with_state([](x32sim::SimState& state) { state.links.faults.right_master_offset = 0.01; });
  Mix wanted = mix_on(1, -20.0);
  // 0.5 * 1023 = 511.5 rounds to 512, and 512/1023 = 0.5005 gives 40 * 0.5005 - 30 = -9.98 dB. The
  // offset of 0.01 adds 0.4 dB on the right.
  wanted.master_db = -10.0;  // written as 512/1023: -9.98 dB, the right fader then -9.58 dB
  auto got = x32->apply_mix(wanted);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), (Error{"Mixwijziging onderbroken; een deel kan gewijzigd zijn: Master onbevestigd; "
                                "wijziging gestopt, lees de mixer opnieuw uit: Stereomasters wijken af: "
                                "links -9.98 dB, rechts -9.58 dB",
                                true}));
  // Every send was written before the master.
  const auto lines = writes();
  ASSERT_EQ(lines.size(), 16u * 3u + 1u);
  EXPECT_EQ(lines.back(), "/bus/01/mix/fader ,f " + Arg::Float(static_cast<float>(512.0 / 1023.0)).text());
}

TEST_F(WholeMix, EmptyKeyListWritesNothing) {
  // An empty list differs from leaving the argument out, which applies every send: here neither a
  // send nor the master is written, and the call still succeeds.
  auto got = x32->apply_mix(mix_on(1), std::vector<std::string>{});
  ASSERT_OK(got);
  EXPECT_TRUE(writes().empty());
  EXPECT_EQ(sim->log().size(), 50u);  // only the read of the live mix
}

TEST_F(WholeMix, UnknownKeyIsRefusedBeforeAnything) {
  // "17" is valid and comes first, yet it is not written: all keys are checked before the first
  // message goes out.
  EXPECT_FAILS_WITH(x32->apply_mix(mix_on(1), std::vector<std::string>{"17", "33"}),
                    "Ongeldig kanaal in mix: 33");
  // Keys must match exactly as text, so "017" is refused although it would parse as 17.
  EXPECT_FAILS_WITH(x32->apply_mix(mix_on(1), std::vector<std::string>{"017"}), "Ongeldig kanaal in mix: 017");
  EXPECT_TRUE(sim->log().empty());
}

}  // namespace
}  // namespace korvala_core::osc
