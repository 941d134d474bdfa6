// The run actions through the app API against a simulated mixer: the meter test with its fence
// on every mix path, pause, resume and stop, the window's visibility, and a run interrupted by
// the end of the process. The read and meter workers are the doubles of run_fixture.hpp.
#include <gtest/gtest.h>

#include <korvala_core/controller.hpp>

#include "controller/live_fixture.hpp"
#include "soundcheck/run_fixture.hpp"

namespace korvala_core::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kFence = "Soundcheck bezig: rond de check af voordat je andere instellingen of mixen wijzigt";

class SoundcheckRun : public LiveTest {
 protected:
  void SetUp() override {
    LiveTest::SetUp();
    relink();
  }

  // Beheer's own device, paired and connected to the simulated mixer, with the worker doubles.
  // The soundcheck's clock is the test's alone: the mixer link's own waits move the shared one.
  void relink() {
    c().soundcheck.workers = fake_workers(mixer);
    c().soundcheck.clock = run_clock;
    c().data.device_role = "admin";
    auto paired = c().api("pair", json{{"pin", "admin"}}, std::nullopt, std::nullopt);
    ASSERT_OK(paired);
    token = (*paired)["token"].get<std::string>();
    ASSERT_OK(connect());
  }

  veltra_support::Result<json> api(const std::string& path, json body = json::object(),
                                   std::optional<std::string> member = std::nullopt) {
    return c().api(path, std::move(body), token, member);
  }
  // One band tick's soundcheck step, with the page's foreground report before it.
  void page_tick() {
    ASSERT_OK(api("soundcheck/foreground", json{{"visible", true}}));
    c().soundcheck.tick(c().scenes);
  }
  json send(int pan) { return json{{"channel", 17}, {"patch", {{"pan", pan}}}}; }

  std::shared_ptr<FakeMixer> mixer = std::make_shared<FakeMixer>();
  std::shared_ptr<veltra_support::ManualClock> run_clock = std::make_shared<veltra_support::ManualClock>();
  std::string token;
};

TEST_F(SoundcheckRun, MeterTestFencesEveryMixUntilItEnds) {
  EXPECT_FAILS_WITH(api("soundcheck/meter/start"), "Bevestig meters testen");
  EXPECT_FAILS_WITH(api("soundcheck/meter/start", json{{"confirm", "true"}}), "Bevestig meters testen");
  EXPECT_FALSE(c().soundcheck.run);

  auto started = api("soundcheck/meter/start", json{{"confirm", true}});
  ASSERT_OK(started);
  EXPECT_EQ((*started)["phase"], "preparing");
  EXPECT_EQ((*started)["mode"], "meters");
  EXPECT_EQ((*started)["fence"], true);
  EXPECT_EQ((*started)["message"], "Alleen lezen: meterbank en schaal zijn nog aannames tot de repetitieproef.");
  ASSERT_EQ(mixer->reads.size(), 1u);
  EXPECT_EQ(mixer->reads[0].mixer, (osc::Endpoint{osc::Ipv4::loopback(), sim->port()}));
  EXPECT_EQ(mixer->reads[0].name, "Meters testen");

  // A second start while it runs is refused and keeps the run.
  const std::string run_id = (*started)["run"];
  EXPECT_FAILS_WITH(api("soundcheck/meter/start", json{{"confirm", true}}),
                    "Soundcheck bezig: bediening vergrendeld tot Beheer afrondt");
  EXPECT_EQ(c().soundcheck.run->id, run_id);

  mixer->answers.push_back(map_answer());
  page_tick();
  auto metering = api("soundcheck/status");
  ASSERT_OK(metering);
  EXPECT_EQ((*metering)["phase"], "meters");
  EXPECT_EQ((*metering)["phase_ms"], 60000);
  EXPECT_EQ((*metering)["controller"], true);
  EXPECT_EQ((*metering)["followers"].size(), 5u);
  EXPECT_EQ((*metering)["meters"], nullptr);  // no frame yet

  mixer->frames.push_back(frame_at(0.0, run_clock->steady_now()));
  page_tick();
  auto live = api("soundcheck/status");
  ASSERT_OK(live);
  EXPECT_EQ((*live)["meters"][0], 0.0);
  EXPECT_EQ((*live)["meter_age_ms"], 0);

  // Every member's mix is fenced, whatever path reaches it.
  const auto writes_before = writes().size();
  for (std::string_view member : kRoster) {
    SCOPED_TRACE(std::string(member));
    EXPECT_FAILS_WITH(api("mix/send", send(10), std::string(member)), kFence);
    EXPECT_FAILS_WITH(c().change_selected(std::string(member), send(10), true),
                      "Soundcheck bezig: bediening vergrendeld tot Beheer afrondt");
  }
  EXPECT_EQ(writes().size(), writes_before);
  EXPECT_TRUE(c().soundcheck_fenced());

  for (int i = 0; i < 240; ++i) {
    run_clock->advance(250ms);
    page_tick();
  }
  auto ended = api("soundcheck/status");
  ASSERT_OK(ended);
  EXPECT_EQ((*ended)["phase"], "aborted") << (*ended)["message"];
  EXPECT_EQ((*ended)["fence"], false);
  EXPECT_EQ(mixer->meters_running, 0);
  EXPECT_OK(api("mix/send", send(10), "Velko"));
}

TEST_F(SoundcheckRun, PauseResumeAndStop) {
  EXPECT_FAILS_WITH(api("soundcheck/resume"), "Geen gepauzeerde check");
  ASSERT_OK(api("soundcheck/meter/start", json{{"confirm", true}}));
  mixer->answers.push_back(map_answer());
  page_tick();

  auto paused = api("soundcheck/pause");
  ASSERT_OK(paused);
  EXPECT_EQ((*paused)["phase"], "paused");
  EXPECT_EQ((*paused)["fence"], true);
  EXPECT_EQ((*paused)["message"], "Door beheer gepauzeerd. Hervat de soundcheck om opnieuw te meten.");
  EXPECT_EQ(mixer->meters_running, 0);

  // The mixer link may come back while the paused run holds no worker.
  c().disconnect_mixer();
  EXPECT_FAILS_WITH(api("soundcheck/resume"), "Verbind eerst opnieuw met dezelfde mixer");
  c().soundcheck.mixer = osc::Endpoint{osc::Ipv4::loopback(), static_cast<std::uint16_t>(sim->port() + 1)};
  ASSERT_OK(connect());
  EXPECT_FAILS_WITH(api("soundcheck/resume"), "Mixer veranderde; stop de oude check");
  c().soundcheck.mixer.reset();

  const auto rev = (*paused)["rev"].get<std::uint64_t>();
  auto resumed = api("soundcheck/resume");
  ASSERT_OK(resumed);
  EXPECT_EQ((*resumed)["phase"], "preparing");  // a meter test starts over
  EXPECT_GT((*resumed)["rev"].get<std::uint64_t>(), rev);
  EXPECT_FALSE(mixer->reads.back().with_backup);
  mixer->answers.push_back(map_answer());
  page_tick();
  EXPECT_EQ(c().soundcheck.run->phase, "meters");

  auto stopped = api("soundcheck/stop");
  ASSERT_OK(stopped);
  EXPECT_EQ((*stopped)["phase"], "aborted");
  EXPECT_EQ((*stopped)["active"], false);
  EXPECT_EQ(mixer->meters_running, 0);
  EXPECT_FALSE(c().soundcheck_fenced());
}

TEST_F(SoundcheckRun, TheHiddenWindowPausesTheRun) {
  ASSERT_OK(api("soundcheck/meter/start", json{{"confirm", true}}));
  mixer->answers.push_back(map_answer());
  page_tick();
  c().soundcheck_native_visibility(false);
  auto status = api("soundcheck/status");
  ASSERT_OK(status);
  EXPECT_EQ((*status)["phase"], "paused");
  EXPECT_EQ((*status)["message"], "App niet zichtbaar. De meting is gepauzeerd; hervat om opnieuw te meten.");

  // Shown again, the run waits for Beheer; while the window says hidden the page cannot resume it.
  ASSERT_OK(api("soundcheck/resume"));
  page_tick();
  EXPECT_EQ(c().soundcheck.run->phase, "paused");
  c().soundcheck_native_visibility(true);
  ASSERT_OK(api("soundcheck/resume"));
  mixer->answers.push_back(map_answer());
  page_tick();
  EXPECT_EQ(c().soundcheck.run->phase, "meters");
}

TEST_F(SoundcheckRun, TheBandTickDrivesTheRun) {
  ASSERT_OK(api("soundcheck/meter/start", json{{"confirm", true}}));
  mixer->answers.push_back(map_answer());
  auto guarded = std::make_shared<veltra_support::Guarded<Controller>>(std::move(*controller));
  controller.reset();
  ASSERT_TRUE(peer_tick(*guarded));
  auto lock = guarded->lock();
  ASSERT_TRUE(lock);
  EXPECT_EQ((**lock).soundcheck.run->phase, "meters");
}

TEST_F(SoundcheckRun, ARunInterruptedByTheEndOfTheProcessComesBackPaused) {
  ASSERT_OK(api("soundcheck/meter/start", json{{"confirm", true}}));
  mixer->answers.push_back(map_answer());
  page_tick();
  const auto rev = c().soundcheck.rev;
  const std::string id = c().soundcheck.run->id;

  controller.reset();
  auto made = Controller::create(dir.path() / "mixes.json", clock);
  ASSERT_OK(made);
  controller = std::make_unique<Controller>(std::move(*made));
  relink();
  auto status = api("soundcheck/status");
  ASSERT_OK(status);
  EXPECT_EQ((*status)["run"], id);
  EXPECT_EQ((*status)["phase"], "paused");
  EXPECT_EQ((*status)["fence"], true);
  EXPECT_TRUE(c().soundcheck_fenced());
  EXPECT_FAILS_WITH(api("mix/send", send(10), "Velko"), kFence);

  auto resumed = api("soundcheck/resume");
  ASSERT_OK(resumed);
  EXPECT_GT((*resumed)["rev"].get<std::uint64_t>(), rev);
  EXPECT_EQ((*resumed)["phase"], "preparing");
}

}  // namespace
}  // namespace korvala_core::testing
