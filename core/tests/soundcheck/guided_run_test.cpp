// Whole guided runs through the app API against the simulated mixer with its real read task and
// meter stream: a new basis measured and stored, check runs against it (the gain proposal, the
// settings overview, another firmware), finishing a check with the retirement of older safety
// backups. The simulator and the soundcheck share one manual clock (the Controller has its own):
// the test moves it one meter period at a time and waits (real time) for each frame to arrive.
#include <gtest/gtest.h>

#include <cmath>

#include <korvala_core/soundcheck/files.hpp>
#include <veltra_support/text.hpp>
#include <x32sim/dispatcher.hpp>
#include <x32sim/input_map.hpp>
#include <x32sim/meters.hpp>

#include "controller/live_fixture.hpp"

namespace korvala_core::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto kMeterPeriod = 52ms;
constexpr const char* kMeasured = "Referentiestuk gemeten. Controleer de uitkomst en ga verder.";

float linear(double db) { return static_cast<float>(std::pow(10.0, db / 20.0)); }

json zang_step() {
  return json{{"channels", {17}},        {"name", "Zang"},
              {"player", "Velko"},       {"kind", "continu"},
              {"instruction", "Zing couplet"}, {"tolerance_db", 1.5}};
}

class GuidedRun : public LiveTest {
 protected:
  // LiveTest's set-up with the simulator on the run's own clock: the Controller's background
  // workers move the shared one.
  void SetUp() override {
    x32sim::Options options;
    options.clock = run_clock;
    options.identity.model = "X32COMPACT";
    options.identity.name = "X32COMPACT-0A-1B-2C";
    auto started = x32sim::Simulator::start(options);
    ASSERT_TRUE(started.ok()) << started.error().message;
    sim = std::move(*started);
    clock = std::make_shared<veltra_support::ManualClock>();
    auto made = Controller::create(dir.path() / "mixes.json", clock);
    ASSERT_OK(made);
    controller = std::make_unique<Controller>(std::move(*made));
    // Channel 17 takes local input 1, whose head amplifier stands at 30 dB.
    x32sim::set_source(*sim, 17, 1);
    x32sim::set_gain_db(*sim, 0, 30.0);
    x32sim::set_meter_silence(*sim);
    levels(-80.0, -80.0);
    relink();
  }

  // This device as Beheer, paired and connected; the soundcheck on the run's clock.
  void relink() {
    c().soundcheck.clock = run_clock;
    c().soundcheck.workers = soundcheck::mixer_workers(run_clock);
    c().data.device_role = "admin";
    auto paired = c().api("pair", json{{"pin", "admin"}}, std::nullopt, std::nullopt);
    ASSERT_OK(paired);
    token = (*paired)["token"].get<std::string>();
    ASSERT_OK(connect());
  }

  veltra_support::Result<json> api(const std::string& path, json body = json::object()) {
    return c().api(path, std::move(body), token, std::nullopt);
  }
  json status() { return api("soundcheck/status").value(); }
  std::string phase() { return c().soundcheck.run ? c().soundcheck.run->phase : std::string(); }

  // Input 17 at `channel_db`, every other stage input at `others_db`.
  void levels(double channel_db, double others_db) {
    for (std::size_t index = 16; index < 32; ++index) x32sim::set_meter_value(*sim, index, linear(others_db));
    x32sim::set_meter_value(*sim, 16, linear(channel_db));
  }

  // One band tick with the page's foreground report before it, as the desktop page runs it.
  void page_tick() {
    ASSERT_OK(api("soundcheck/foreground", json{{"visible", true}}));
    c().soundcheck.tick(c().scenes);
  }

  // Band ticks (real time, the manual clock still) until the run leaves `from`.
  void leave(const std::string& from) {
    auto real = veltra_support::system_clock();
    const auto give_up = real->steady_now() + 60s;
    while (phase() == from && real->steady_now() < give_up) {
      page_tick();
      real->sleep_for(1ms);
    }
    ASSERT_NE(phase(), from) << c().soundcheck.message;
  }

  // Ticks until the meter frame sent at the clock's present instant has been taken.
  void take_frame() {
    auto real = veltra_support::system_clock();
    const auto give_up = real->steady_now() + 30s;
    const auto due = run_clock->steady_now();
    while (c().soundcheck.meter && c().soundcheck.last_frame != due) {
      ASSERT_LT(real->steady_now(), give_up) << "no meter frame at " << phase() << " after "
                                             << (due - c().soundcheck.phase_started).count() / 1000000 << " ms, "
                                             << x32sim::meter_frames_sent(*sim) << " sent";
      page_tick();
      real->sleep_for(1ms);
    }
  }

  // A metered phase from its first frame until the run leaves it, one meter period at a time.
  void meter_through(const std::string& metered) {
    ASSERT_EQ(phase(), metered);
    // The stream starts when the simulator has the new worker's subscription: its first frame
    // is due at once and leaves at the first move of the clock, with the second.
    auto real = veltra_support::system_clock();
    const auto give_up = real->steady_now() + 30s;
    const auto now = run_clock->steady_now();
    bool subscribed = false;
    while (!subscribed && real->steady_now() < give_up) {
      sim->with_state([&](x32sim::SimState& state) {
        for (const auto& subscriber : state.meters.subscribers) subscribed = subscribed || subscriber.first_frame == now;
      });
      real->sleep_for(1ms);
    }
    ASSERT_TRUE(subscribed) << "no meter subscription at " << metered;
    while (phase() == metered) {
      run_clock->advance(kMeterPeriod);
      take_frame();
    }
  }

  // From "announce": measure the current step (its player not present) up to its result.
  void measure_step() {
    ASSERT_EQ(phase(), "announce");
    ASSERT_OK(api("soundcheck/measure", json{{"allow_offline", true}}));
    leave("reading");
    ASSERT_EQ(phase(), "get_ready");
    run_clock->advance(3000ms);
    page_tick();
    meter_through("measuring");
    leave("analysing");
    ASSERT_EQ(phase(), "result") << c().soundcheck.message;
  }

  // A started run from its first read through the silence to "announce".
  void through_silence() {
    leave("preparing");
    meter_through("silence");
    ASSERT_EQ(phase(), "announce") << c().soundcheck.message;
  }

  // A new basis of one step on input 17, measured at -20 dB, up to its summary.
  void basis_to_summary() {
    ASSERT_OK(api("soundcheck/basis/start",
                  json{{"confirm", true}, {"new_basis_model", "X32C"}, {"steps", {zang_step()}}}));
    through_silence();
    levels(-20.0, -80.0);
    measure_step();
    levels(-80.0, -80.0);
    ASSERT_OK(api("soundcheck/next"));
    ASSERT_EQ(phase(), "summary");
  }

  // The basis of acceptance, stored.
  void make_basis() {
    basis_to_summary();
    ASSERT_OK(api("soundcheck/basis/accept"));
    leave("finalising");
    ASSERT_EQ(phase(), "done") << c().soundcheck.message;
  }

  // A check run with input 17 at `channel_db` up to its summary.
  void check_to_summary(double channel_db) {
    ASSERT_OK(api("soundcheck/check/start", json{{"confirm", true}}));
    through_silence();
    levels(channel_db, -80.0);
    measure_step();
    levels(-80.0, -80.0);
    ASSERT_OK(api("soundcheck/next"));
    ASSERT_EQ(phase(), "summary");
  }

  // What reached the simulator that changes a setting: everything with arguments but the node
  // queries and the meter subscription.
  std::vector<std::string> setting_writes() const {
    std::vector<std::string> out;
    for (const std::string& line : writes()) {
      if (line.rfind("/node ,", 0) != 0 && line.rfind("/meters ,", 0) != 0) out.push_back(line);
    }
    return out;
  }

  bool backup_protected(const json& reference) {
    auto entry = c().scenes.get(reference.at("id").get<std::string>());
    return entry.ok() && entry->protected_;
  }

  std::filesystem::path folder() const { return dir.path() / "soundcheck"; }

  std::shared_ptr<veltra_support::ManualClock> run_clock = std::make_shared<veltra_support::ManualClock>();
  std::string token;
};

TEST_F(GuidedRun, ABasisRunMeasuresAndStoresTheBasis) {
  auto started =
      api("soundcheck/basis/start", json{{"confirm", true}, {"new_basis_model", "X32C"}, {"steps", {zang_step()}}});
  ASSERT_OK(started);
  EXPECT_EQ((*started)["phase"], "preparing");
  EXPECT_EQ((*started)["mode"], "basis");
  EXPECT_EQ((*started)["message"], "Alleen lezen: instellingen en beschermde scèneback-up ophalen");

  leave("preparing");
  const json backup = c().soundcheck.run->scene_backup;
  ASSERT_TRUE(backup.is_object());
  EXPECT_TRUE(backup_protected(backup));

  meter_through("silence");
  EXPECT_EQ(status()["message"], "Stilte gemeten. Kies START METEN voor de eerste speler.");
  EXPECT_NEAR(c().soundcheck.noise[0], -80.0, 1e-4);

  EXPECT_FAILS_WITH(api("soundcheck/measure"),
                    "De speler ziet de aanwijzing niet. Zeg het hardop en kies Toch meten.");
  EXPECT_EQ(phase(), "announce");
  ASSERT_OK(api("soundcheck/measure", json{{"allow_offline", true}}));
  leave("reading");
  json ready = status();
  EXPECT_EQ(ready["phase"], "get_ready");
  EXPECT_EQ(ready["phase_ms"], 3000);
  EXPECT_EQ(ready["message"], "Nog niet spelen. Wacht op BEGIN NU na de aftelling 3, 2, 1.");
  run_clock->advance(3000ms);
  levels(-20.0, -80.0);
  page_tick();
  json measuring = status();
  EXPECT_EQ(measuring["phase"], "measuring");
  EXPECT_EQ(measuring["phase_ms"], 10000);
  meter_through("measuring");
  leave("analysing");
  json result = status();
  EXPECT_EQ(result["phase"], "result");
  EXPECT_EQ(result["results"]["17"]["state"], "ok");
  EXPECT_EQ(result["message"], kMeasured);
  EXPECT_NEAR(c().soundcheck.run->measurements.at(17).level_db, -20.0, 1e-4);

  auto summary = api("soundcheck/next");
  ASSERT_OK(summary);
  EXPECT_EQ((*summary)["phase"], "summary");
  auto accepted = api("soundcheck/basis/accept");
  ASSERT_OK(accepted);
  EXPECT_EQ((*accepted)["phase"], "finalising");
  leave("finalising");
  json done = status();
  EXPECT_EQ(done["phase"], "done");
  EXPECT_EQ(done["message"], "Basis opgeslagen. Meteraannames moeten nog op de repetitie worden getoetst.");
  EXPECT_FALSE(c().soundcheck_fenced());

  const json active = json::parse(veltra_testing::read_file(folder() / "active.json"));
  const std::string id = active.at("models").at("X32 Compact").at("id");
  EXPECT_EQ(active.at("basis"), id);
  auto stored = c().soundcheck.basis_get(id);
  ASSERT_OK(stored);
  EXPECT_EQ(stored->snapshot.model, "X32COMPACT");
  EXPECT_EQ(stored->steps.size(), 1u);
  EXPECT_EQ(stored->scene_backup, c().soundcheck.run->scene_backup);
  EXPECT_EQ(active.at("sha256"), stored->sha256);
  EXPECT_EQ(c().soundcheck.active_basis->id, id);
}

TEST_F(GuidedRun, RefusedActionsChangeNothing) {
  const json steps = json::array({zang_step()});
  const auto basis = [&](json extra) {
    json body{{"confirm", true}, {"new_basis_model", "X32C"}, {"steps", steps}};
    if (extra.is_object()) body.update(extra);
    return api("soundcheck/basis/start", body);
  };
  struct Case {
    const char* path;
    json body;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"soundcheck/basis/start", json{{"new_basis_model", "X32C"}, {"steps", steps}}, "Bevestig starten van de soundcheck"},
      {"soundcheck/check/start", json{{"confirm", true}}, "Leg eerst een basis vast"},
      {"soundcheck/measure", json::object(), "Geen actieve soundcheck"},
      {"soundcheck/next", json::object(), "Geen actieve soundcheck"},
      {"soundcheck/skip", json::object(), "Geen actieve soundcheck"},
      {"soundcheck/basis/accept", json::object(), "Geen basis gemeten"},
      {"soundcheck/settings-continue", json::object(), "Geen instellingenoverzicht actief"},
      {"soundcheck/finish", json{{"confirm", true}}, "Rond eerst de meetstappen af"},
  };
  for (const Case& refused : cases) {
    SCOPED_TRACE(refused.path);
    EXPECT_FAILS_WITH(api(refused.path, refused.body), refused.text);
  }
  EXPECT_FAILS_WITH(basis({{"new_basis_model", "X32"}}),
                    "Het verbonden mixermodel is veranderd. Bereid de basis opnieuw voor.");
  EXPECT_FAILS_WITH(basis({{"new_basis_model", "X99"}}), "Kies bewust Nieuwe basis voor het verbonden model");
  EXPECT_FAILS_WITH(basis({{"steps", "Zang"}}), "Controleer de meetindeling");
  EXPECT_FAILS_WITH(basis({{"iem_db", -10}}),
                    "Automatisch dempen is niet beschikbaar. Zet je in-earontvanger zelf zachter.");
  EXPECT_FAILS_WITH(basis({{"name", "   "}}), "Kies een naam van maximaal 65 tekens");
  EXPECT_FAILS_WITH(basis({{"name", std::string(66, 'a')}}), "Kies een naam van maximaal 65 tekens");
  EXPECT_FALSE(c().soundcheck.run);

  auto started = basis({{"name", "  " + std::string(65, 'a') + " "}, {"iem_db", 0}});
  ASSERT_OK(started);
  EXPECT_EQ(c().soundcheck.run->name, std::string(65, 'a'));
  EXPECT_FAILS_WITH(api("soundcheck/measure", json{{"allow_offline", true}}), "Wacht tot de vorige stap klaar is");
  EXPECT_FAILS_WITH(api("soundcheck/next"), "Pauzeer of stop eerst de lopende meting");
  const std::string id = c().soundcheck.run->id;
  EXPECT_FAILS_WITH(basis({}), "Soundcheck bezig: bediening vergrendeld tot Beheer afrondt");
  EXPECT_EQ(c().soundcheck.run->id, id);
  through_silence();
  EXPECT_FAILS_WITH(api("soundcheck/next"), "Meet eerst deze stap of kies Overslaan");

  // Skipping the only step leads to the summary; a basis without any measurement is refused.
  auto skipped = api("soundcheck/skip");
  ASSERT_OK(skipped);
  EXPECT_EQ((*skipped)["phase"], "summary");
  EXPECT_EQ((*skipped)["results"]["17"], (json{{"state", "skipped"}, {"text", "Overgeslagen"}}));
  EXPECT_FAILS_WITH(api("soundcheck/basis/accept"),
                    "Meet minstens één stap en meet of sla elke overige gekozen stap bewust over");
  EXPECT_EQ(phase(), "summary");
  ASSERT_OK(api("soundcheck/stop"));
}

TEST_F(GuidedRun, ACheckRunProposesAGainWithoutWritingToTheMixer) {
  make_basis();
  sim->clear_log();
  ASSERT_OK(api("soundcheck/check/start", json{{"confirm", true}}));
  through_silence();
  levels(-23.2, -80.0);
  measure_step();
  const std::string proposal =
      "Afwijking -3.2 dB; advies headamp-gain (ook opname en kanalen 1–16) +3.0 dB naar 33.0 dB. Instelling = basis; "
      "controleer eerst micpositie en bronvolume";
  json result = status();
  EXPECT_EQ(result["message"], proposal);
  EXPECT_EQ(result["results"]["17"]["state"], "proposal");
  EXPECT_EQ(result["results"]["17"]["text"], veltra_support::truncate_chars(proposal, 96));
  ASSERT_OK(api("soundcheck/next"));
  ASSERT_OK(api("soundcheck/finish", json{{"confirm", true}}));
  EXPECT_EQ(phase(), "done");
  EXPECT_EQ(setting_writes(), std::vector<std::string>{});
}

TEST_F(GuidedRun, FinishingACheckRetiresTheOlderCheckBackups) {
  make_basis();
  const json basis_backup = c().soundcheck.run->scene_backup;

  check_to_summary(-20.0);
  const json first_backup = c().soundcheck.run->scene_backup;
  EXPECT_FAILS_WITH(api("soundcheck/finish"), "Bevestig afronden");
  EXPECT_EQ(phase(), "summary");
  auto done = api("soundcheck/finish", json{{"confirm", true}});
  ASSERT_OK(done);
  EXPECT_EQ((*done)["phase"], "done");
  const auto first = *c().soundcheck.run;
  EXPECT_EQ(json::parse(veltra_testing::read_file(folder() / "check-cycle.json")),
            (json{{"current", first.id}, {"through", first.started_at - 1}}));
  EXPECT_TRUE(backup_protected(first_backup));  // the latest completed check keeps its backup

  // A check stopped half-way, then a completed one: both earlier backups lose their protection.
  run_clock->advance(1s);
  ASSERT_OK(api("soundcheck/check/start", json{{"confirm", true}}));
  leave("preparing");
  const json stopped_backup = c().soundcheck.run->scene_backup;
  ASSERT_OK(api("soundcheck/stop"));
  run_clock->advance(1s);
  check_to_summary(-20.0);
  const auto last = *c().soundcheck.run;
  ASSERT_OK(api("soundcheck/finish", json{{"confirm", true}}));
  EXPECT_EQ(json::parse(veltra_testing::read_file(folder() / "check-cycle.json")),
            (json{{"current", last.id}, {"through", last.started_at - 1}}));
  EXPECT_FALSE(backup_protected(first_backup));
  EXPECT_FALSE(backup_protected(stopped_backup));
  EXPECT_TRUE(backup_protected(last.scene_backup));
  EXPECT_TRUE(backup_protected(basis_backup));
}

TEST_F(GuidedRun, AResumedRunPastItsLastStepReturnsToTheSummary) {
  basis_to_summary();

  // Paused in the summary: the resumed run reads the mixer again and is back in the summary,
  // with no step to measure past the last one.
  ASSERT_OK(api("soundcheck/pause"));
  auto resumed = api("soundcheck/resume");
  ASSERT_OK(resumed);
  EXPECT_EQ((*resumed)["phase"], "reading");
  leave("reading");
  EXPECT_EQ(phase(), "summary");
  EXPECT_FAILS_WITH(api("soundcheck/measure", json{{"allow_offline", true}}), "Wacht tot de vorige stap klaar is");
  EXPECT_FAILS_WITH(api("soundcheck/skip"), "Pauzeer of stop eerst de lopende meting");

  // The same after the app ended: the first read with its backup, then the summary.
  controller.reset();
  auto made = Controller::create(dir.path() / "mixes.json", clock);
  ASSERT_OK(made);
  controller = std::make_unique<Controller>(std::move(*made));
  relink();
  EXPECT_EQ(phase(), "paused");
  auto again = api("soundcheck/resume");
  ASSERT_OK(again);
  EXPECT_EQ((*again)["phase"], "preparing");
  leave("preparing");
  EXPECT_EQ(phase(), "summary") << c().soundcheck.message;
  ASSERT_OK(api("soundcheck/basis/accept"));
  leave("finalising");
  EXPECT_EQ(phase(), "done") << c().soundcheck.message;
}

TEST_F(GuidedRun, ATrimOffTheBasisHoldsTheRunInTheSettingsOverview) {
  make_basis();
  // +0.3 dB lies between the console's 0.25 dB steps: stored as given.
  sim->set(x32sim::channel_address(17, "/preamp/trim"), {osc::Arg::Float(static_cast<float>(18.3 / 36.0))});
  EXPECT_FAILS_WITH(api("soundcheck/settings-continue"), "Geen instellingenoverzicht actief");
  ASSERT_OK(api("soundcheck/check/start", json{{"confirm", true}}));
  leave("preparing");
  json overview = status();
  EXPECT_EQ(overview["phase"], "settings");
  EXPECT_EQ(overview["message"],
            "Instellingen verschillen van de basis. Zet de trim van meetkanalen 17–32 handmatig terug op de "
            "basiswaarde. Een gainverschil mag blijven staan voor de vergelijking. Controleer de bron; 48V wordt "
            "alleen gemeld.");
  EXPECT_TRUE(overview["reference_snapshot"].is_object());

  ASSERT_OK(api("soundcheck/settings-continue"));
  EXPECT_FAILS_WITH(api("soundcheck/settings-continue"), "Instellingen worden al gelezen");
  const auto rev = c().soundcheck.rev;
  while (c().soundcheck.task) page_tick();
  json still = status();
  EXPECT_EQ(still["phase"], "settings");
  EXPECT_GT(still["rev"].get<std::uint64_t>(), rev);
  EXPECT_EQ(still["message"],
            "Trim van de meetkanalen verschilt nog van de basis. Herstel de trim handmatig op de podium-mixer en "
            "kies opnieuw Verder meten. 48V wordt alleen gemeld.");

  x32sim::set_trim_db(*sim, 17, 0.0);
  ASSERT_OK(api("soundcheck/settings-continue"));
  leave("settings");
  EXPECT_EQ(phase(), "silence");
  EXPECT_EQ(status()["message"],
            "Iedereen stil: we meten vijf seconden de ruisvloer. Zet je in-earontvanger zo nodig zelf zachter.");
}

TEST_F(GuidedRun, AnotherFirmwareMeasuresWithoutAdvice) {
  make_basis();
  x32sim::Identity updated;
  updated.model = "X32COMPACT";
  updated.name = "X32COMPACT-0A-1B-2C";
  updated.firmware = "4.08";
  sim->set_identity(updated);
  ASSERT_OK(api("soundcheck/check/start", json{{"confirm", true}}));
  through_silence();  // no settings overview for a basis of another firmware
  levels(-23.2, -80.0);
  measure_step();
  const char* uncertain = "Ander model of firmware dan de gekozen basis: alleen meten, geen gainadvies";
  json result = status();
  EXPECT_EQ(result["results"]["17"], (json{{"state", "uncertain"}, {"text", uncertain}}));
  EXPECT_EQ(result["message"],
            "Deze basis hoort bij X32 Compact (firmware 4.06), verbonden: X32 Compact (firmware 4.08). Alleen meten en "
            "tonen: geen gainadvies. Kies bewust een basis voor dit model of Nieuwe basis voor dit model.");
}

}  // namespace
}  // namespace korvala_core::testing
