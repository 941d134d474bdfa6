// The advice round's runtime on a temporary folder with a manual clock: the round file restored
// after a restart, the commands without a mixer read, a failing store, the status timers and the
// member view's size limit, and the model checks built on a finished round.
#include <gtest/gtest.h>

#include <fstream>

#include <korvala_core/controller.hpp>
#include <korvala_core/soundcheck_v2/runtime.hpp>
#include <korvala_core/soundcheck_v2/settings_file.hpp>
#include <veltra_support/testing/matchers.hpp>

#include "soundcheck_v2/v2_fixture.hpp"

namespace korvala_core::soundcheck_v2 {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Round = korvala_core::soundcheck_v2::Run;

// The commands in these tests start no mixer read, so nothing has to answer at this endpoint. It
// only tells the runtime which mixer it is connected to.
constexpr osc::Endpoint kMixer{osc::Ipv4{0xC0A83202u}, 10023};

// Builds a valid round of two steps, so index 2 means that no step is left. The rev is fixed
// because the tests count on from it, and the permit stays empty, so such a round gives no advice
// unless a test fills it in.
Round round(std::string phase, std::uint64_t index) {
  Round run;
  run.id = "0b1c2d3e-4f5a-4b6c-8d7e-9f0a1b2c3d4e";
  run.rev = 1714550400001;
  run.profile = "rehearsal";
  run.phase = std::move(phase);
  run.index = index;
  run.config = default_config();
  run.config.steps = {korvala_core::testing::v2_step({17}), korvala_core::testing::v2_step({21}, "Velko")};
  run.snapshot = korvala_core::testing::v2_snapshot();
  return run;
}

// A restart is played by writing the round file with store() and then calling open(). Runtimes
// opened in one test share the folder and the manual clock.
class SoundcheckV2Runtime : public ::testing::Test {
 protected:
  std::filesystem::path folder() const { return dir.path() / "v2"; }
  void store(const Round& run) {
    std::filesystem::create_directories(folder());
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before a Runtime opens it.
    std::ofstream(folder() / "run.json") << *run_text(run);
  }
  Runtime open() { return Runtime::open(folder(), clock); }

  veltra_testing::TempDir dir;
  std::shared_ptr<veltra_support::ManualClock> clock = std::make_shared<veltra_support::ManualClock>();
};

TEST_F(SoundcheckV2Runtime, StoredRoundsRestoreTable) {
  struct Case {
    const char* what;
    Round run;
    bool restored;
  };
  Round bad_id = round("measuring", 0);
  bad_id.id = "niet-een-uuid";
  Round no_steps = round("measuring", 0);
  no_steps.config.steps.clear();
  // The index may equal the number of steps but not pass it: with two steps, 2 is restored and 3
  // is not. Rounds that are done or aborted stay closed, and a round with a malformed id or
  // without steps is dropped.
  const std::vector<Case> cases = {
      {"measuring", round("measuring", 0), true},  {"summary, index at the end", round("summary", 2), true},
      {"index past the steps", round("paused", 3), false}, {"done", round("done", 2), false},
      {"aborted", round("aborted", 1), false},     {"id not a UUID", bad_id, false},
      {"no steps", no_steps, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    store(c.run);
    const std::string before = veltra_testing::read_file(folder() / "run.json");
    Runtime r = open();
    EXPECT_EQ(r.run.has_value(), c.restored);
    // Opening leaves the file as it was, also for a round that is refused. The pause and the
    // raised rev below exist only in memory until a command stores them.
    EXPECT_EQ(veltra_testing::read_file(folder() / "run.json"), before);
    if (!c.restored) {
      EXPECT_EQ(r.message, "");
      continue;
    }
    EXPECT_EQ(r.run->phase, "paused");
    EXPECT_EQ(r.run->rev, c.run.rev + 1);
    EXPECT_EQ(r.message, kInterrupted);
    // The mixer is not restored with the round, so a command has to bring the endpoint along.
    EXPECT_FALSE(r.mixer);
    EXPECT_TRUE(r.active());
  }
}

TEST_F(SoundcheckV2Runtime, ResumeWithoutAStepLeftGoesBackToTheSummary) {
  store(round("summary", 2));
  Runtime r = open();
  // Without an endpoint the resume is refused, and the round stays paused for the commands below.
  EXPECT_FAILS_WITH(r.command("resume", json::object(), std::nullopt), "Verbind opnieuw met dezelfde mixer");
  EXPECT_FAILS_WITH(r.command("skip", json::object(), kMixer), "Geen meetstap meer om over te slaan");
  EXPECT_FAILS_WITH(r.command("hop", json::object(), kMixer), "Onbekende V2-bediening");
  ASSERT_OK(r.command("pause", json::object(), kMixer));  // already paused: nothing changes
  // The file holds a rev ending in 1 and opening made it 2. A pause that changes nothing must not
  // raise it further.
  EXPECT_EQ(r.run->rev, 1714550400002u);
  // At index 2 of two steps there is nothing left to measure, so resume goes straight to the
  // summary and starts no read task.
  ASSERT_OK(r.command("resume", json::object(), kMixer));
  EXPECT_EQ(r.run->phase, "summary");
  EXPECT_FALSE(r.task);
  EXPECT_EQ(r.mixer, kMixer);
  // Read back from disk: the resume raised the rev from 2 to 3 and stored it.
  EXPECT_EQ(load_run(folder())->rev, 1714550400003u);
  for (const json& body : {json::object(), json{{"confirm", false}}, json{{"confirm", "true"}}}) {
    EXPECT_FAILS_WITH(r.command("finish", body, kMixer), "Bevestig afronden van het overzicht");
  }
  ASSERT_OK(r.command("finish", json{{"confirm", true}}, kMixer));
  EXPECT_EQ(r.run->phase, "done");
  EXPECT_FALSE(r.active());
  // Finishing closes the round for good, so even stop finds nothing active.
  EXPECT_FAILS_WITH(r.command("stop", json::object(), kMixer), "Geen actieve V2-ronde");
}

TEST_F(SoundcheckV2Runtime, SkipMarksTheStepAndAnnouncesTheNext) {
  store(round("paused", 0));
  Runtime r = open();
  // Skip works from the pause and moves on to the announcement of the next step, with the index
  // going from 0 to 1. The skipped step leaves a result under its channel number as text, here
  // "17".
  ASSERT_OK(r.command("skip", json::object(), kMixer));
  EXPECT_EQ(r.run->phase, "announce");
  EXPECT_EQ(r.run->index, 1u);
  EXPECT_EQ(r.run->results.at("17"), json({{"state", "skipped"}, {"text", "Bewust overgeslagen"}}));
  EXPECT_FAILS_WITH(r.command("resume", json::object(), kMixer), "Geen gepauzeerde V2-ronde");
  // Hiding the app in a running phase pauses; becoming visible does not resume.
  r.foreground(false);
  // Only the change to hidden acts on the round. Coming back must not start a measurement that
  // nobody asked for, so the round waits for a resume.
  EXPECT_EQ(r.run->phase, "paused");
  EXPECT_EQ(r.message,
            "App niet zichtbaar. De adviesmeting is gepauzeerd; hervat om opnieuw te meten. Geen instellingen gewijzigd.");
  r.foreground(true);
  EXPECT_EQ(r.run->phase, "paused");
}

TEST_F(SoundcheckV2Runtime, AFailedStorePausesAndBlocks) {
  store(round("paused", 0));
  Runtime r = open();
  std::filesystem::remove(folder() / "run.json");
  // A directory under the file's name makes the write fail without relying on access rights.
  std::filesystem::create_directories(folder() / "run.json");  // a folder where the file goes
  // The command itself succeeds although the store fails; the failure shows in the phase, the
  // blocked flag and the message. The round ends up paused and not aborted, with no end time set.
  ASSERT_OK(r.command("stop", json::object(), kMixer));
  EXPECT_EQ(r.run->phase, "paused");
  EXPECT_TRUE(r.blocked);
  EXPECT_TRUE(r.message.starts_with("V2-opslag mislukt: ")) << r.message;
  EXPECT_FALSE(r.ended_at);
  // Because the stop was not stored, the round still counts as active and a new one is refused.
  EXPECT_FAILS_WITH(r.start(kMixer, "rehearsal", false, false, false, {}), "Stop eerst de actieve V2-ronde");
}

TEST_F(SoundcheckV2Runtime, StatusTimersAndTheMemberSizeLimit) {
  store(round("paused", 0));
  Runtime r = open();
  r.run->phase = "measuring";
  // The phase is set by hand, so its start has to be set along with it. The remaining time is the
  // phase length minus the time since then: 15000 - 4000 = 11000 ms.
  r.phase_started = clock->steady_now();
  clock->advance(4000ms);
  json s = r.status(true);
  EXPECT_EQ(s["remaining_ms"], 11000);
  EXPECT_EQ(s["phase_ms"], 15000);
  EXPECT_EQ(s["mode"], "automatic_advice");
  EXPECT_EQ(s["current"]["others"], "Iedereen anders stil.");
  EXPECT_EQ(s["next"], json({{"channels", {21}}, {"name", "Bron"}, {"player", "Velko"}}));
  EXPECT_EQ(s["meter_first_channel"], 17);
  EXPECT_EQ(s["meters"], nullptr);
  EXPECT_EQ(s["signal"], nullptr);
  EXPECT_EQ(s["advice_allowed"], false);
  EXPECT_EQ(s["model_name"], "X32");
  r.run->phase = "silence";
  clock->advance(2000ms);
  // The start was not moved, so 6000 ms have passed by now. That is past the end of the silence,
  // and the remaining time stops at 0 instead of going negative.
  EXPECT_EQ(r.status(false)["remaining_ms"], 0);

  // A result text that brings the member view's compact text to exactly 4096 and 4097 bytes.
  r.run->results["17"] = json{{"state", "ok"}, {"text", ""}};
  // Measured with an empty text. Each x adds exactly one byte to the compact JSON, so total - base
  // of them bring the view to the wanted size; the clock stands still, so no other field changes
  // length.
  const std::size_t base = r.status(false).dump().size();
  for (const std::size_t total : {4096u, 4097u}) {
    SCOPED_TRACE(total);
    r.run->results["17"]["text"] = std::string(total - base, 'x');
    const json member = r.status(false);
    // 4096 bytes still fit. One byte more empties the results of the member view, though the key
    // itself stays, while the full view keeps the whole text.
    EXPECT_EQ(member["results"].empty(), total > 4096);
    EXPECT_EQ(r.status(true)["results"]["17"]["text"].get<std::string>().size(), total - base);
    EXPECT_FALSE(member.contains("automatic"));
  }
}

TEST_F(SoundcheckV2Runtime, ModelChecksAfterARoundWithACompactBasis) {
  Round finished = round("summary", 2);
  finished.permit.new_basis_model = "X32C";
  finished.snapshot->main.model = "X32COMPACT";
  auto made = Controller::create(dir.path() / "mixes.json");
  ASSERT_OK(made);
  Controller& c = *made;
  EXPECT_FALSE(c.soundcheck_model_permitted("X32COMPACT", "4.06"));
  // The round is placed in the Controller directly, so the change from the refusal above comes
  // from the finished round alone.
  c.soundcheck.v2.run = finished;
  EXPECT_TRUE(c.soundcheck_model_permitted("X32COMPACT", "4.06"));
  EXPECT_TRUE(c.soundcheck_model_permitted("X32C", "4.06"));
  EXPECT_FALSE(c.soundcheck_model_permitted("X32COMPACT", "4.06 "));
  EXPECT_FALSE(c.soundcheck_model_permitted("X32", "4.06"));
  // Aborting takes the permit back even though the round still holds the same snapshot and basis.
  c.soundcheck.v2.run->phase = "aborted";
  EXPECT_FALSE(c.soundcheck_model_permitted("X32COMPACT", "4.06"));
}

}  // namespace
}  // namespace korvala_core::soundcheck_v2
