// The guided run's state machine: the meters-only test end to end on the tick, the visibility
// gate, the phase timers, the reads of a step, pause, fail and stop, the record on disk after
// every phase change and the reopening of an interrupted run.
#include <gtest/gtest.h>

#include <fstream>

#include <korvala_core/soundcheck/files.hpp>

#include "run_fixture.hpp"

namespace korvala_core::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using soundcheck::Record;

// Reads the record from disk rather than from the runtime, so a phase that changed only in memory
// shows up as a mismatch. Text that is not JSON makes the parse throw, which fails the test.
json stored_record(const std::filesystem::path& folder, const std::string& id) {
  return json::parse(veltra_testing::read_file(folder / "runs" / (id + ".json")));
}

// A run standing in `phase` as the app API or the tick would leave it.
void stand_in(soundcheck::Runtime& r, std::string phase) {
  Record record = r.new_record("Wekelijkse check", "check");
  record.steps = measuring_steps();
  // Put in place without start_run, so no read job starts and the test decides which worker runs.
  // A run that was already there is replaced.
  r.run = std::move(record);
  // No duration is given, so the phase has no timer and the clock alone does not end it.
  r.phase(phase, std::nullopt);
}

// Takes one run through preparing, meters and aborted. The manual clock moves only where the test
// moves it, so the phase boundaries can be hit exactly.
TEST_F(RunTest, MetersTestRunsSixtySecondsAndThenFallsTheFence) {
  const std::uint64_t rev_before = r().rev;
  ASSERT_OK(r().start_run(r().new_record("Meters testen", "meters"), kMixer, "start", false));
  EXPECT_EQ(r().run->phase, "preparing");
  EXPECT_TRUE(r().fenced());
  ASSERT_EQ(mixer->reads.size(), 1u);
  EXPECT_FALSE(mixer->reads[0].with_backup);
  EXPECT_EQ(mixer->reads[0].channels.size(), 16u);
  EXPECT_EQ(mixer->reads[0].channels.front(), 17);
  EXPECT_EQ(mixer->reads[0].mixer, kMixer);

  tick();  // nothing delivered yet
  EXPECT_EQ(r().run->phase, "preparing");
  mixer->answers.push_back(map_answer());
  tick();
  EXPECT_EQ(r().run->phase, "meters");
  EXPECT_EQ(r().status(true)["phase_ms"], 60000);
  EXPECT_EQ(mixer->meters, std::vector<osc::Endpoint>{kMixer});
  EXPECT_EQ(r().last_snapshot, stage_snapshot());
  // One revision for entering "preparing" and one for "meters"; the tick that found no answer
  // raised nothing.
  EXPECT_EQ(r().rev, rev_before + 2);
  EXPECT_EQ(stored_record(folder(), r().run->id)["phase"], "meters");
  EXPECT_EQ(stored_record(folder(), r().run->id)["rev"], r().rev);
  EXPECT_EQ(json::parse(veltra_testing::read_file(folder() / "run.json")), json({{"id", r().run->id}}));

  // The page reports every 250 ms; the meter levels show while frames are younger than 2 s.
  mixer->frames.push_back(frame_at(0.0, clock->steady_now()));
  // 239 ticks of 250 ms make 59,750 ms, just short of the 60,000 ms phase. The tick after the loop
  // reaches the full minute and ends the run.
  for (int i = 0; i < 239; ++i) {
    page_tick(250ms);
  }
  EXPECT_EQ(r().run->phase, "meters");
  EXPECT_TRUE(r().fenced());
  page_tick(250ms);
  EXPECT_EQ(r().run->phase, "aborted");
  EXPECT_FALSE(r().fenced());
  // The meter double counts itself down in its destructor, so zero proves that the runtime let go
  // of the handle and did not merely stop reading from it.
  EXPECT_EQ(mixer->meters_running, 0);
  EXPECT_TRUE(r().finished_at);
}

// Two limits work together here. The first tick takes frames 0 to 999 and leaves 500 in the
// channel; of those thousand the newest 800 stay, 200 to 999. The second tick takes 1000 to 1499.
// The clock stands still, so no timer interferes.
TEST_F(RunTest, MeterFramesKeepTheNewestEightHundredAndAThousandATick) {
  start_meters();
  for (int i = 0; i < 1500; ++i) mixer->frames.push_back(frame_at(-40.0, clock->steady_now(), i));
  tick();
  ASSERT_EQ(r().frames.size(), 800u);
  EXPECT_EQ(r().frames.front().elapsed_ms, 200u);
  EXPECT_EQ(r().frames.back().elapsed_ms, 999u);
  EXPECT_EQ(mixer->frames.size(), 500u);
  tick();
  EXPECT_EQ(r().frames.back().elapsed_ms, 1499u);
  EXPECT_EQ(r().levels[0], -40.0);
}

// Checks both sides of the limit: a report exactly 2000 ms old still counts as visible, one of
// 2001 ms does not. The pause releases the meter but keeps the fence up, and it allows a
// reconnect.
TEST_F(RunTest, ThePageSilentForMoreThanTwoSecondsPausesAMeteredPhase) {
  start_meters();
  r().foreground(true);
  advance(2000ms);
  tick();
  EXPECT_EQ(r().run->phase, "meters");
  advance(1ms);
  tick();
  EXPECT_EQ(r().run->phase, "paused");
  EXPECT_EQ(r().message, soundcheck::kHiddenMessage);
  EXPECT_EQ(mixer->meters_running, 0);
  EXPECT_TRUE(r().fenced());
  EXPECT_TRUE(r().reconnect_allowed());

  // Without a meter the page's age does not matter.
  stand_in(r(), "announce");
  r().foreground(true);
  advance(10s);
  tick();
  EXPECT_EQ(r().run->phase, "announce");
}

TEST_F(RunTest, TheWindowsReportOutranksThePage) {
  start_meters();
  // Set directly, as a window report of being hidden. It has to win although the page's own
  // report, one line further on, is fresh.
  r().native_visible = false;
  r().foreground(true);  // the page still says visible
  tick();
  EXPECT_EQ(r().run->phase, "paused");
  EXPECT_EQ(r().message, soundcheck::kHiddenMessage);

  // Hiding changes nothing in "summary" and "paused"; it pauses "announce" and "result".
  for (const auto& [phase, after] : std::vector<std::pair<std::string, std::string>>{
           {"summary", "summary"}, {"paused", "paused"}, {"announce", "paused"}, {"result", "paused"}}) {
    // Each case gets a new run, so a pause from the previous case cannot decide the next one.
    stand_in(r(), phase);
    // A known earlier message shows whether hiding left the run alone or replaced the text with
    // the hidden message.
    r().message = "vorige";
    r().foreground(false);
    EXPECT_EQ(r().run->phase, after) << phase;
    EXPECT_EQ(r().message, after == phase ? "vorige" : soundcheck::kHiddenMessage) << phase;
  }
}

// Pausing a paused run does nothing: revision and first message both stay. fail() does act on a
// paused run; it replaces the message, raises the revision by one and stores the record.
TEST_F(RunTest, PauseFailAndStop) {
  start_meters();
  r().pause_with("Door beheer gepauzeerd.");
  const auto paused_rev = r().rev;
  r().pause_with("nog eens");
  EXPECT_EQ(r().rev, paused_rev);
  EXPECT_EQ(r().message, "Door beheer gepauzeerd.");
  r().fail("Kapot");
  EXPECT_EQ(r().rev, paused_rev + 1);
  EXPECT_EQ(r().message, "Kapot");
  EXPECT_EQ(stored_record(folder(), r().run->id)["rev"], paused_rev + 1);

  r().stop();
  EXPECT_EQ(r().run->phase, "aborted");
  const auto stopped_rev = r().rev;
  r().stop();  // a finished run keeps its phase
  EXPECT_EQ(r().rev, stopped_rev);

  // The finished run shows for 120 s, then the closed shape.
  advance(120s);
  // The limit is inclusive: at exactly 120 s the finished run still shows, and at 120.5 s the
  // status has shrunk to the two closed fields.
  EXPECT_EQ(r().status(false)["phase"], "aborted");
  advance(500ms);
  EXPECT_EQ(r().status(false), json({{"active", false}, {"fence", false}}));
}

// Both ways a read can go wrong end in a pause with the handle released. A thread that ended
// without a result gets a fixed text, while an error passes its own text on unchanged.
TEST_F(RunTest, AReadThatEndsWithoutAResultOrWithAnErrorPauses) {
  ASSERT_OK(r().start_run(r().new_record("Meters testen", "meters"), kMixer, "start", false));
  mixer->answers.push_back({soundcheck::TakenRead::Kind::kEnded, "", std::nullopt, std::nullopt});
  tick();
  EXPECT_EQ(r().run->phase, "paused");
  EXPECT_EQ(r().message, "Uitlezen is gestopt. Probeer opnieuw");
  EXPECT_EQ(mixer->reads_running, 0);

  // A new run may start while the previous one stands paused; it takes that run's place.
  ASSERT_OK(r().start_run(r().new_record("Meters testen", "meters"), kMixer, "start", false));
  mixer->answers.push_back(error_answer("Geen teruglezing van /info"));
  tick();
  EXPECT_EQ(r().message, "Geen teruglezing van /info");
  EXPECT_FALSE(r().task);
}

TEST_F(RunTest, StepReadsCountDownMeasureAndReadAgain) {
  stand_in(r(), "reading");
  ASSERT_OK(r().read_task(false));
  // The channels of all the steps in step order, not sorted: 17, then the pair 29 and 30, then 21.
  EXPECT_EQ(mixer->reads.back().channels, (std::vector<std::uint8_t>{17, 29, 30, 21}));

  // A map with a backup in "reading" is consumed and discarded.
  soundcheck::TakenRead full = map_answer();
  full.kind = soundcheck::TakenRead::Kind::kFull;
  full.backup = scenes::Backup{};
  mixer->answers.push_back(full);
  tick();
  EXPECT_EQ(r().run->phase, "reading");
  // The discarded answer also releases the task, which leaves room for the second read below.
  EXPECT_FALSE(r().task);

  ASSERT_OK(r().read_task(false));
  mixer->answers.push_back(map_answer());
  tick();
  EXPECT_EQ(r().run->phase, "get_ready");
  EXPECT_EQ(r().message, "Nog niet spelen. Wacht op BEGIN NU na de aftelling 3, 2, 1.");
  EXPECT_EQ(r().step_snapshot, stage_snapshot());

  // The countdown lasts 3000 ms, so 2999 ms stays in "get_ready" and one more millisecond begins
  // the measurement. A jump of more than two seconds is harmless here because page_tick reports
  // the page after moving the clock and before the tick.
  page_tick(2999ms);
  EXPECT_EQ(r().run->phase, "get_ready");
  page_tick(1ms);
  EXPECT_EQ(r().run->phase, "measuring");
  EXPECT_EQ(r().message, "BEGIN NU: speel 10 seconden je referentiestuk op normaal podiumvolume.");
  EXPECT_EQ(mixer->meters_running, 1);
  EXPECT_EQ(r().status(true)["remaining_ms"], 10000);

  mixer->frames.push_back(frame_at(-20.0, clock->steady_now()));
  // 40 ticks of 250 ms are exactly the 10,000 ms of the measurement. The last one drops the meter
  // and starts the second read, which is still running at the end of the test.
  for (int i = 0; i < 40; ++i) {
    page_tick(250ms);
  }
  EXPECT_EQ(r().run->phase, "analysing");
  EXPECT_EQ(r().message, "Stop met spelen. De meting wordt gecontroleerd.");
  EXPECT_EQ(mixer->meters_running, 0);
  EXPECT_EQ(r().frames.size(), 1u);  // kept for the analysis
  EXPECT_FALSE(mixer->reads.back().with_backup);
  EXPECT_EQ(mixer->reads_running, 1);
}

TEST_F(RunTest, AnotherMixerBetweenReadsPausesTheRun) {
  stand_in(r(), "reading");
  // The earlier map that the next read is compared with. The new map differs from it in the
  // routing text alone, and that is enough to pause the run.
  r().last_snapshot = stage_snapshot();
  ASSERT_OK(r().read_task(false));
  auto routed = stage_snapshot();
  routed.routing = "AN1-8 AN9-16 A1-8 A9-16";
  mixer->answers.push_back(map_answer(routed));
  tick();
  EXPECT_EQ(r().run->phase, "paused");
  EXPECT_EQ(r().message, "Mixeridentiteit of routing veranderde; start een nieuwe check");
}

TEST_F(RunTest, SilenceGivesTheNoiseFloorOrFailsWithTooFewFrames) {
  stand_in(r(), "announce");
  ASSERT_OK(r().begin_meter("silence", 5000));
  // 20 frames 50 ms apart run from 1000 to 1950 ms, too little for a phase of 5 s. The 80 frames
  // further down run to 4950 ms and are enough.
  for (int i = 0; i < 20; ++i) mixer->frames.push_back(frame_at(-80.0, clock->steady_now(), 1000 + i * 50));
  // A single tick both collects the queued frames and ends the phase. The frames must be taken in
  // before the result is judged, or even the full set would count as empty.
  page_tick(5s);
  EXPECT_EQ(r().run->phase, "paused");
  EXPECT_EQ(r().message, "Stiltemeting onvolledig; meet opnieuw");
  EXPECT_EQ(r().frames.size(), 20u);  // a failure keeps them

  stand_in(r(), "announce");
  ASSERT_OK(r().begin_meter("silence", 5000));
  // Starting a meter clears the frames that the failed attempt kept, so they cannot mix with the
  // new measurement.
  EXPECT_TRUE(r().frames.empty());
  for (int i = 0; i < 80; ++i) mixer->frames.push_back(frame_at(-80.0, clock->steady_now(), 1000 + i * 50));
  page_tick(5s);
  EXPECT_EQ(r().run->phase, "announce");
  EXPECT_EQ(r().message, "Stilte gemeten. Kies START METEN voor de eerste speler.");
  EXPECT_EQ(r().noise[0], -80.0);
  EXPECT_TRUE(r().frames.empty());
}

TEST_F(RunTest, MeterStartFailures) {
  stand_in(r(), "get_ready");
  mixer->meter_error = "Address already in use";
  EXPECT_FAILS_WITH(r().begin_meter("measuring", 10000), "Address already in use");
  // The phase changes before the meter starts, so a failed start returns its error with the run
  // already in "measuring".
  EXPECT_EQ(r().run->phase, "measuring");
  r().mixer.reset();
  EXPECT_FAILS_WITH(r().begin_meter("measuring", 10000), "Mixer niet verbonden");
  EXPECT_FAILS_WITH(r().read_task(false), "Verbind opnieuw met dezelfde mixer en hervat");

  // A record that cannot be written pauses the run and starts no meter.
  r().mixer = kMixer;
  // A plain file in place of the "runs" folder makes every write below it fail, without relying on
  // file permissions.
  std::filesystem::remove_all(folder() / "runs");
  std::ofstream(folder() / "runs") << "geen map";
  const auto started = r().begin_meter("silence", 5000);
  ASSERT_FALSE(started.ok());
  // Only the start of the text is fixed; what follows comes from the failed write and may differ.
  EXPECT_EQ(started.error().rfind("Soundcheckopslag mislukt: ", 0), 0u) << started.error();
  EXPECT_EQ(r().run->phase, "paused");
  EXPECT_EQ(r().message, started.error());
  EXPECT_EQ(mixer->meters_running, 0);
  // With no duration left, the paused run has no timer that could later end a phase that never
  // began.
  EXPECT_FALSE(r().phase_duration);
}

TEST_F(RunTest, AnInterruptedRunReopensPausedWithTheFenceUp) {
  start_meters();
  const std::string id = r().run->id;
  const auto rev = r().rev;
  clock->set_system(clock->system_now() - 1h);  // the wall clock now lies behind the stored revision
  reopen();
  ASSERT_TRUE(r().run);
  EXPECT_EQ(r().run->id, id);
  EXPECT_EQ(r().run->phase, "paused");
  EXPECT_TRUE(r().fenced());
  EXPECT_TRUE(r().reconnect_allowed());
  // The revision continues from the stored one. If it followed the wall clock, now an hour back,
  // it would drop and a page could take the newer state for an old one.
  EXPECT_EQ(r().rev, rev + 1);
  EXPECT_EQ(r().message,
            "Onderbroken soundcheck. Hervatten leest alles opnieuw; er worden geen mixerinstellingen automatisch herhaald.");
  r().phase("preparing", std::nullopt);
  EXPECT_EQ(stored_record(folder(), id)["rev"], rev + 2);

  // A stopped run is finished, so reopening the same folder brings back neither the run nor its
  // fence.
  r().stop();
  reopen();
  EXPECT_FALSE(r().run);
  EXPECT_FALSE(r().fenced());
}

}  // namespace
}  // namespace korvala_core::testing
