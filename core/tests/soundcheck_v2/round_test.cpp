// The advice round through the app API against the simulated mixer: a whole round from the
// safety backup to the summary with its advice, the measure-only round without a model basis,
// the pauses (outside change, crosstalk, a restart during measuring) and the mixer reads of a
// round with aux inputs. The round never writes to the mixer.
#include <gtest/gtest.h>

#include <korvala_core/soundcheck_v2/runtime.hpp>

#include "soundcheck_v2/round_fixture.hpp"

namespace korvala_core::testing {
namespace {

using nlohmann::json;

// One step on channel 17, which the fixture routes to the card with a trim of +2.0 dB. The advice
// is therefore about the trim and not about a head amplifier.
const json kKickStep = json::array({json{{"channels", {17}},
                                         {"name", "Bron"},
                                         {"player", "Tolvane"},
                                         {"kind", "continu"},
                                         {"instruction", "Speel alleen deze bron"},
                                         {"optional", false}}});

// Reads the round as it was last stored. That can lag behind the round in memory: after a restart
// the memory holds a higher rev than the file.
json run_file(const std::filesystem::path& data) {
  return json::parse(veltra_testing::read_file(data / "soundcheck" / "v2" / "run.json"));
}

TEST_F(RoundTest, ARoundAdvisesTheTrimAndChangesNothing) {
  save_steps(kKickStep);
  // Setting up the simulator and pairing leave messages of their own, so the log is emptied here
  // to let set_messages() speak for the round alone.
  sim->clear_log();
  auto started = api("soundcheck/v2/start", json{{"confirm", true}, {"new_basis_model", "X32"}});
  ASSERT_OK(started);
  // Start returns while the mixer read is still pending as a task; page_step() waits for that task
  // before it ticks.
  EXPECT_EQ((*started)["phase"], "preparing");
  EXPECT_EQ((*started)["mode"], "automatic_advice");
  EXPECT_EQ((*started)["fence"], true);

  run_until("measuring");
  // The source starts only now, because the silence before it has to be measured at the fixture's
  // floor of -70 dBFS. From here channel 17 reads -26.3 dBFS.
  level(17, -26.3);
  // If the round pauses or aborts on the way, run_until() stops there and fails with the round's
  // own message.
  run_until("summary");

  auto status = api("soundcheck/status");
  ASSERT_OK(status);
  const json& s = *status;
  EXPECT_EQ(s["message"],
            "Adviesronde klaar. Doelen en voorstellen staan hieronder; gains, trims en startmixen zijn niet toegepast.");
  EXPECT_EQ(s["advice_allowed"], true);
  EXPECT_EQ(s["model_name"], "X32");
  // Once the last step is done the shown index is one above the total, so a round of one step ends
  // at 2 of 1.
  EXPECT_EQ(s["step"], json({{"index", 2}, {"total", 1}}));
  const json& advice = s["automatic"]["advice"];
  ASSERT_EQ(advice.size(), 3u);
  // The windows join without a gap and together fill the 15 seconds of measuring: 3, 3 and 9
  // seconds. Each gives its own entry, in this order.
  const std::vector<json> windows = {{0, 3000}, {3000, 6000}, {6000, 15000}};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(advice[i]["window_ms"], windows[i]);
    EXPECT_EQ(advice[i]["applied"], false);
    EXPECT_EQ(advice[i]["decision"]["state"], "proposal");
    // The mixer keeps the trim as a 32-bit position: +2.0 reads back as 2.0000009..., and the
    // change is the new half-dB value minus that.
    ASSERT_EQ(advice[i]["controls"].size(), 1u);
    const json& control = advice[i]["controls"][0];
    EXPECT_EQ(control["path"], "/ch/17/preamp/trim");
    // From the measured -26.3 to the target of -20.0 dBFS is 6.3 dB. Added to the trim of 2.0 that
    // makes 8.3, which lands on the half-dB value 8.5, so the correction is 6.5 and not 6.3.
    EXPECT_EQ(control["after_db"], 8.5);
    EXPECT_NEAR(control["before_db"].get<double>(), 2.0, 1e-5);
    EXPECT_NEAR(control["correction_db"].get<double>(), 6.5, 1e-5);
  }
  EXPECT_EQ(s["results"]["17"]["text"], "Advies +6.5 dB; gemeten -26.3, doel -20.0 dBFS. NIET toegepast.");
  EXPECT_EQ(s["results"]["17"]["state"], "proposal");

  // Only queries and the meter subscription reached the mixer.
  EXPECT_EQ(set_messages(), std::vector<std::string>{});

  // The protected safety backup is the one the round file names.
  const json file = run_file(dir.path());
  EXPECT_EQ(file["phase"], "summary");
  const std::string id = file["backup"]["id"];
  auto entry = c().scenes.get(id);
  ASSERT_OK(entry);
  EXPECT_EQ(entry->backup.name, "Voor automatische soundcheck (advies)");
  EXPECT_TRUE(entry->protected_);
  EXPECT_EQ(entry->backup.sha256, file["backup"]["sha256"]);
  EXPECT_EQ(s["automatic"]["backup"], file["backup"]);

  // The summary keeps the fence up until Beheer confirms it.
  EXPECT_TRUE(c().soundcheck_fenced());
  // The confirmation has to be the JSON boolean true. The text "true" is refused and leaves the
  // round in its summary.
  EXPECT_FAILS_WITH(api("soundcheck/v2/finish", json{{"confirm", "true"}}), "Bevestig afronden van het overzicht");
  auto done = api("soundcheck/v2/finish", json{{"confirm", true}});
  ASSERT_OK(done);
  EXPECT_EQ((*done)["phase"], "done");
  EXPECT_FALSE(c().soundcheck_fenced());
  // Finishing lifts the fence but keeps the permit: the done round still vouches for the model it
  // was started with as new basis.
  EXPECT_TRUE(c().soundcheck_model_permitted("X32", "4.06"));
}

// Starting without a basis is allowed and does not shorten the round. The same three windows are
// measured, but their entries carry empty controls and no decision at all, so a reader has to
// check for that key first.
TEST_F(RoundTest, WithoutAModelBasisTheRoundOnlyMeasures) {
  save_steps(kKickStep);
  ASSERT_OK(api("soundcheck/v2/start", json{{"confirm", true}}));
  run_until("measuring");
  level(17, -26.3);
  run_until("summary");
  auto status = api("soundcheck/status");
  ASSERT_OK(status);
  EXPECT_EQ((*status)["advice_allowed"], false);
  const json& advice = (*status)["automatic"]["advice"];
  ASSERT_EQ(advice.size(), 3u);
  for (const json& entry : advice) {
    EXPECT_EQ(entry["model_permitted"], false);
    EXPECT_EQ(entry["controls"], json::array());
    EXPECT_FALSE(entry.contains("decision"));
  }
  EXPECT_EQ((*status)["results"]["17"],
            json({{"state", "uncertain"}, {"text", "Ander model of geen passende basis: alleen meten, geen gainadvies"}}));
  // Reaching the summary is not enough for a permit; the round must also have been started with a
  // basis that fits the mixer.
  EXPECT_FALSE(c().soundcheck_model_permitted("X32", "4.06"));
}

TEST_F(RoundTest, ATrimChangedDuringTheAnnouncementPausesAfterTheRead) {
  save_steps(kKickStep);
  ASSERT_OK(api("soundcheck/v2/start", json{{"confirm", true}, {"new_basis_model", "X32"}}));
  run_until("announce");
  // The trim moves after the round has taken its snapshot. The change shows only when a later read
  // is compared with that snapshot, so the round has to be stepped on before it pauses.
  x32sim::set_trim_db(*sim, 17, 3.0);
  run_until("paused");
  EXPECT_EQ(v2().message,
            "Instelling, 48V, patch of REC/PLAY is extern veranderd. Start een nieuwe ronde na controle.");
  EXPECT_TRUE(c().soundcheck_fenced());

  // Every resume reads again, so the round cannot go on until the trim is back.
  ASSERT_OK(api("soundcheck/v2/resume"));
  // Resume takes the round out of paused at once, so this waits for a second read and does not
  // merely see the first pause again.
  run_until("paused");
  EXPECT_EQ(v2().message,
            "Instelling, 48V, patch of REC/PLAY is extern veranderd. Start een nieuwe ronde na controle.");
  // Back at 2.0 the mixer matches the snapshot again, and the same round goes on without a new
  // start.
  x32sim::set_trim_db(*sim, 17, 2.0);
  ASSERT_OK(api("soundcheck/v2/resume"));
  run_until("silence");
}

TEST_F(RoundTest, AnotherLoudChannelPausesTheWindowWithoutAdvice) {
  save_steps(kKickStep);
  ASSERT_OK(api("soundcheck/v2/start", json{{"confirm", true}, {"new_basis_model", "X32"}}));
  run_until("measuring");
  level(17, -26.3);
  // Channel 21 is not in the step and is 11.3 dB louder than the source. It was at the floor
  // during the silence, so it is the measuring window that catches it.
  level(21, -15.0);
  run_until("paused");
  EXPECT_EQ(v2().message, "Ook kanaal 21 speelt sterk mee; meet opnieuw met alleen de aangegeven bron.");
  // The disturbed window leaves nothing behind, neither an advice entry nor a result for channel
  // 17, so measuring again starts clean.
  EXPECT_EQ(v2().run->advice, json::array());
  EXPECT_EQ(v2().run->results, (std::map<std::string, json>{}));
}

TEST_F(RoundTest, ARestartDuringMeasuringReopensThePausedRoundWithoutTraffic) {
  save_steps(kKickStep);
  ASSERT_OK(api("soundcheck/v2/start", json{{"confirm", true}, {"new_basis_model", "X32"}}));
  run_until("measuring");
  // Taken before the Controller goes, as the number that the revs after the restart are counted
  // from.
  const std::uint64_t stored_rev = run_file(dir.path())["rev"];

  // The process ends: the old Controller goes without storing anything more.
  controller.reset();
  sim->clear_log();
  auto made = Controller::create(dir.path() / "mixes.json", clock);
  ASSERT_OK(made);
  controller = std::make_unique<Controller>(std::move(*made));
  // The new Controller was made with the other clock of the fixture. Without this line the
  // advances below would not reach the round's timers, and the check that nothing happens would
  // prove nothing.
  c().soundcheck.v2.clock = run_clock;
  EXPECT_EQ(phase(), "paused");
  EXPECT_EQ(v2().run->rev, stored_rev + 1);
  EXPECT_EQ(run_file(dir.path())["rev"], stored_rev);
  EXPECT_EQ(v2().message,
            "V2-adviesronde onderbroken. Er zijn geen opdrachten herhaald. Bij hervatten leest Korvala de mixer "
            "opnieuw uit en meet eerst de stilte.");
  EXPECT_TRUE(c().soundcheck_fenced());
  // Five seconds of clock in steps of 100 ms: a restored round must neither resume by itself nor
  // send anything to the mixer.
  for (int i = 0; i < 50; ++i) {
    run_clock->advance(std::chrono::milliseconds(100));
    c().soundcheck.tick(c().scenes);
  }
  EXPECT_EQ(phase(), "paused");
  EXPECT_TRUE(sim->log().empty());

  relink();
  // Relinking causes traffic of its own, so the log is counted after it; only then does growth
  // show that the resume read the mixer.
  const auto before_resume = sim->log().size();
  auto resumed = api("soundcheck/v2/resume");
  ASSERT_OK(resumed);
  EXPECT_EQ((*resumed)["phase"], "preparing");
  // One rev for the pause on reopening and one for the resume.
  EXPECT_EQ((*resumed)["rev"], stored_rev + 2);
  run_until("silence");
  EXPECT_GT(sim->log().size(), before_resume);
}

// Meter channels 33 and 34 are the aux inputs 01 and 02. Their settings are read separately from
// the map of the 32 input channels.
TEST_F(RoundTest, AuxInputsAreReadAfterTheInputMap) {
  save_steps(json::array({json{{"channels", {17, 18}},
                               {"name", "Keys"},
                               {"player", "Tolvane"},
                               {"kind", "continu"},
                               {"instruction", "Speel"},
                               {"optional", false}},
                          json{{"channels", {33, 34}},
                               {"name", "Keyboard"},
                               {"player", ""},
                               {"kind", "lijn"},
                               {"instruction", "Testklank"},
                               {"optional", false}}}));
  sim->clear_log();
  ASSERT_OK(api("soundcheck/v2/start", json{{"confirm", true}, {"new_basis_model", "X32"}}));
  // Silence comes after the announcement, so by then the round's first read is complete in the
  // log.
  run_until("silence");

  // The first read of the round, up to the scene backup.
  std::vector<std::string> read;
  for (const auto& entry : sim->log()) {
    if (entry.address == "/meters") continue;
    std::string line = entry.address;
    // Every node read has the same address. The argument is added to the line because only it
    // tells which node was asked for.
    if (entry.address == "/node" && !entry.args.empty()) line += " " + entry.args[0].text();
    read.push_back(line);
  }
  // The source of channel 32 is the last channel entry of the input map, so the search for the aux
  // reads starts there.
  const auto map_end = std::find(read.begin(), read.end(), "/ch/32/config/source");
  ASSERT_NE(map_end, read.end());
  std::vector<std::string> after_map;
  for (auto it = map_end; it != read.end() && after_map.size() < 9; ++it) {
    // Skips what is left of the map up to the first address that starts with "/info". From there
    // nine lines are kept: three closing checks and three reads for each of the two aux inputs.
    if (after_map.empty() && it->rfind("/info", 0) != 0) continue;
    after_map.push_back(*it);
  }
  EXPECT_EQ(after_map, (std::vector<std::string>{"/info", "/config/routing/routswitch", "/config/routing/routswitch",
                                                 "/auxin/01/preamp/trim", "/node auxin/01/preamp",
                                                 "/node auxin/01/config", "/auxin/02/preamp/trim",
                                                 "/node auxin/02/preamp", "/node auxin/02/config"}))
      << "the map ends with its identity and routing checks";

  const auto& aux = v2().run->snapshot->aux;
  // The snapshot keys the aux inputs by meter channel, 33 and 34, and not by their own numbers 1
  // and 2.
  ASSERT_EQ(aux.size(), 2u);
  EXPECT_EQ(aux.at(33).trim_db, 0.0);
  EXPECT_TRUE(aux.at(33).scale_verified);
  EXPECT_TRUE(aux.contains(34));
  EXPECT_EQ(v2().run->config.steps.size(), 2u);
  EXPECT_EQ(set_messages(), std::vector<std::string>{});
}

}  // namespace
}  // namespace korvala_core::testing
