// The desktop's member tools of the assistant through `ruvo_tool` with the target "korvala":
// the app with its tools handler, the simulated mixer in the test's own network namespace,
// and one manual clock for the Controller, the mixer and the activity tracker.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "fakes.hpp"
#include "namespace_mixer.hpp"
#include <korvala_app_lib/commands.hpp>
#include <korvala_app_lib/ruvo_link.hpp>
#include <korvala_app_lib/runtime.hpp>
#include <veltra_support/testing/matchers.hpp>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace activity = veltra_browser_bridge::activity;

// Each test hands this to in_mixer_namespace first and returns at once when the answer is false,
// so nothing below that check runs outside the namespace.
constexpr const char* kMarker = "KORVALA_APP_TEST_IN_NAMESPACE";

// Linear map from decibels to the 0 to 1 fader value, valid only on this stretch: -20 dB gives 30
// / 80 = 0.375, -14 gives 0.45 and -22 gives 0.35. The last two are the values the tests expect in
// the mixer's log.
float fader_position(double db) { return static_cast<float>((db + 50.0) / 80.0); }  // -30 to -10 dB

// Fixture that a test builds on its stack. The constructor only sets the environment; start() must
// have returned true before any other method is used, because the simulator, the tracker, the
// context and the token are filled there.
class RuvoToolApp {
 public:
  RuvoToolApp() {
    env_.set("HOME", temp_.path().string());
    env_.set("KORVALA_NATIVE_DATA", temp_.path().string());
  }

  // The mixer, the core and the tools handler, Velko paired as the fixed user and connected.
  bool start() {
    // The mixer comes first because live/connect below needs it to answer. It shares the manual
    // clock, so advancing that clock moves mixer and app together.
    auto sim = korvala_app_tests::start_namespace_mixer(clock);
    if (!sim.ok()) return failed(sim.error().message);
    sim_ = std::move(sim).value();
    // Both sides start at -20 dB, which is the old level the card in the first test must show.
    for (const char* bus : {"05", "06"}) {  // Velko's linked monitor pair
      sim_->set(std::string("/ch/17/mix/") + bus + "/level", {korvala_core::osc::Arg::Float(fader_position(-20.0))});
    }
    auto built = korvala_app_lib::build_core(temp_.path().string(), clock);
    if (!built.ok()) return failed(built.error());
    // Has to exist before context_ is built: link(), called inside that initializer, passes
    // tracker_ on.
    tracker_ = activity::Activity::create(korvala_app_lib::sleep_wake_callback(nullptr, built->link), clock);
    context_ = korvala_app_lib::CallContext{{built->handle, built->link, nullptr, tracker_,
                                             std::make_shared<veltra_network::companion::Launcher>(), temp_.path(),
                                             nullptr, link(built->link)},
                                            nullptr,
                                            nullptr};
    // Called directly and not through api(), since api() sends token_ and the token only arrives
    // in this answer.
    auto paired = korvala_app_tests::call(context_, "app_api", R"({"path":"pair","body":{"pin":"Velko"}})");
    if (!paired.ok()) return failed(paired.error());
    token_ = (*paired)["token"].get<std::string>();
    auto connected = api("live/connect", {{"confirm", true}, {"host", korvala_app_tests::kMixerHost}});
    if (!connected.ok()) return failed(connected.error());
    // Drops what connecting sent, so parameter_writes() starts from an empty log in each test.
    sim_->clear_log();
    return true;
  }

  // The assistant link on the test's clock (its soundcheck worker on the real one).
  std::shared_ptr<korvala_app_lib::ruvo_link::Runtime> link(std::shared_ptr<korvala_app_lib::CoreLink> core) {
    // A failure is recorded but doesn't stop the test, as ASSERT can't be used in a function that
    // returns a value; the caller then gets a null link.
    auto created = korvala_app_lib::ruvo_link::create(temp_.path(), std::move(core), tracker_, {.clock = clock});
    EXPECT_TRUE(created.ok());
    return created.ok() ? *created : nullptr;
  }

  korvala_app_lib::Answer api(const std::string& path, const json& body) {
    return korvala_app_tests::call(context_, "app_api", json{{"path", path}, {"body", body}, {"token", token_}}.dump());
  }
  korvala_app_lib::Answer ruvo_tool(const json& body, const std::string& target = "korvala") {
    return korvala_app_tests::call(context_, "ruvo_tool",
                                   json{{"token", token_}, {"target", target}, {"body", body}}.dump());
  }
  // Another run of the app's tools handler (its own instance text) on the same Controller.
  void new_instance() {
    // The clock moves first so that the second link isn't created at the same manual instant as
    // the first. Core, tracker and token stay, which leaves the link as the only thing that
    // differs.
    clock->advance(1ms);
    context_.objects.ruvo_link = link(context_.objects.core);
  }

  // The parameter writes the mixer received, as "address ,tags values".
  std::vector<std::string> parameter_writes() const {
    std::vector<std::string> out;
    for (const auto& entry : sim_->log()) {
      // A message without arguments asks the mixer for a value, so only messages that carry one
      // count as writes, and only those below /ch/.
      if (entry.args.empty() || !entry.address.starts_with("/ch/")) continue;
      std::string line = entry.address + " ,";
      // Two passes, because all type tags come before the first value, as in "/ch/17/mix/05/level
      // ,f 0.45".
      for (const auto& arg : entry.args) line += arg.tag();
      for (const auto& arg : entry.args) line += " " + arg.text();
      out.push_back(line);
    }
    return out;
  }

  // Puts the app to sleep as six idle hours do.
  void fall_asleep() {
    clock->advance(activity::kIdleLimit);
    // In a helper ASSERT leaves only the helper; the test itself goes on after a failure here.
    ASSERT_TRUE(tracker_->expire());
  }
  korvala_app_lib::ruvo_link::ToolsHandler handler() const {
    return korvala_app_lib::ruvo_link::tools_handler(context_.objects.core, tracker_);
  }

  std::shared_ptr<veltra_support::ManualClock> clock = std::make_shared<veltra_support::ManualClock>();

 private:
  // Returns false so that start() can report and stop in one statement; the test's ASSERT_TRUE
  // then ends it.
  bool failed(const std::string& text) {
    ADD_FAILURE() << text;
    return false;
  }

  // Declared first of the private members and so destroyed last: the folder outlives the
  // simulator, the tracker and the context that use it.
  veltra_testing::TempDir temp_;
  korvala_app_tests::Env env_;
  std::unique_ptr<x32sim::Simulator> sim_;
  std::shared_ptr<activity::Activity> tracker_;
  korvala_app_lib::CallContext context_;
  std::string token_;
};

json prepare(int channel, const char* kind, double value) {
  return {{"op", "prepare"},
          {"tool", "propose_my_mix_change"},
          {"input", {{"channel", channel}, {"kind", kind}, {"value", value}, {"reason", "iets harder"}}}};
}
// Only the ticket goes back, not the channel or the value.
json execute(const json& card) { return {{"op", "execute"}, {"ticket", card["ticket"]}}; }

TEST(RuvoTool, AMemberCardRunsOnceThroughTheToolsHandler) {
  if (!korvala_app_tests::in_mixer_namespace(kMarker)) return;
  RuvoToolApp app;
  ASSERT_TRUE(app.start());

  auto read = app.api("inspect/read", {{"section", "channel"}, {"channel", 5}});
  ASSERT_OK(read);
  EXPECT_EQ((*read)["nodes"].size(), 28u);
  EXPECT_EQ((*read)["source"], "live_x32");
  EXPECT_EQ((*read)["format"].get<std::string>().size(), 494u);

  auto card = app.ruvo_tool(prepare(17, "send_level", -14));
  ASSERT_OK(card);
  EXPECT_EQ((*card)["title"], "Persoonlijke mix wijzigen");
  EXPECT_EQ((*card)["lines"][1], "Kanaal 17 niveau: -20.0 \u2192 -14.0");
  EXPECT_EQ((*card)["warnings"],
            json({"Alleen na UITVOEREN. Voorstel vervalt na 45 seconden; geen automatische herhaling.",
                  "Het geluid in je in-ears wordt harder."}));
  EXPECT_EQ((*card)["expires_in_seconds"], 45);
  // Preparing a card must not touch the mixer; the write may come only with execute.
  EXPECT_EQ(app.parameter_writes(), std::vector<std::string>{});

  auto done = app.ruvo_tool(execute(*card));
  ASSERT_OK(done);
  EXPECT_EQ((*done)["content"], "Uitgevoerd voor Velko; alleen de persoonlijke in-earmix. Niets herhaald.");
  // (-14 + 50) / 80 = 0.45. One write to bus 05 is expected although the pair has two buses.
  EXPECT_EQ(app.parameter_writes(), std::vector<std::string>{"/ch/17/mix/05/level ,f 0.45"});
  // The ticket is spent by the first execute; the count after it shows that the refused repeat
  // sent nothing.
  EXPECT_FAILS_WITH(app.ruvo_tool(execute(*card)), "Voorstel verlopen of al gebruikt; vraag een nieuw voorstel");
  EXPECT_EQ(app.parameter_writes().size(), 1u);
}

TEST(RuvoTool, ACardHoldsFor44WholeSecondsAndOnlyForItsOwnRun) {
  if (!korvala_app_tests::in_mixer_namespace(kMarker)) return;
  RuvoToolApp app;
  ASSERT_TRUE(app.start());

  auto late = app.ruvo_tool(prepare(17, "send_level", -22));
  ASSERT_OK(late);
  // Exactly 45 seconds is already too late, while 44.9 seconds further down still passes.
  app.clock->advance(45s);
  EXPECT_FAILS_WITH(app.ruvo_tool(execute(*late)), "Gebruiker of verbinding gewijzigd; niets uitgevoerd");

  // A fresh card, on which only the 1 ms of new_instance() passes, so age can't be the reason for
  // this refusal.
  auto other_run = app.ruvo_tool(prepare(17, "send_level", -22));
  ASSERT_OK(other_run);
  app.new_instance();
  EXPECT_FAILS_WITH(app.ruvo_tool(execute(*other_run)), "Gebruiker of verbinding gewijzigd; niets uitgevoerd");
  EXPECT_EQ(app.parameter_writes(), std::vector<std::string>{});

  auto in_time = app.ruvo_tool(prepare(17, "send_level", -22));
  ASSERT_OK(in_time);
  app.clock->advance(44900ms);
  ASSERT_OK(app.ruvo_tool(execute(*in_time)));
  // (-22 + 50) / 80 = 0.35. The log was still empty after both refusals, so this single write
  // belongs to the last card.
  EXPECT_EQ(app.parameter_writes(), std::vector<std::string>{"/ch/17/mix/05/level ,f 0.35"});
}

TEST(RuvoTool, TheRequestIsCheckedBeforeTheTargetIsChosen) {
  if (!korvala_app_tests::in_mixer_namespace(kMarker)) return;
  RuvoToolApp app;
  ASSERT_TRUE(app.start());
  const json read_my_mix{{"op", "read"}, {"tool", "read_my_mix"}, {"input", json::object()}};
  // Two things are wrong here, the absent "input" and the unknown target. The message about the
  // function proves the body is checked first; the next line has a sound body and gets the message
  // about the app.
  EXPECT_FAILS_WITH(app.ruvo_tool({{"op", "read"}, {"tool", "read_my_mix"}}, "elders"), "Ongeldige Ruvo-functie");
  EXPECT_FAILS_WITH(app.ruvo_tool(read_my_mix, "elders"), "Onbekende app");
  auto mine = app.ruvo_tool(read_my_mix);
  ASSERT_OK(mine);
  EXPECT_EQ((*mine)["member"], "Velko");
  EXPECT_EQ((*mine)["nodes"].size(), 64u);
  // Well formed and sent to the right target, but the tool isn't one of Korvala's, which gives a
  // third message.
  EXPECT_FAILS_WITH(app.ruvo_tool({{"op", "read"}, {"tool", "read_agenda"}, {"input", json::object()}}),
                    "Deze Ruvo-functie hoort niet bij Korvala");
}

TEST(RuvoTool, NothingRunsWhileTheAppSleeps) {
  if (!korvala_app_tests::in_mixer_namespace(kMarker)) return;
  RuvoToolApp app;
  ASSERT_TRUE(app.start());
  auto card = app.ruvo_tool(prepare(17, "send_level", -22));
  ASSERT_OK(card);
  app.fall_asleep();
  // The idle hours also outlast the card's 45 seconds, yet the answer speaks of the pause: sleep
  // is tested before the ticket.
  EXPECT_FAILS_WITH(app.ruvo_tool(execute(*card)), "App gepauzeerd; open Korvala opnieuw");
  // A request of the tools link that reaches the handler during the fall-asleep.
  EXPECT_FAILS_WITH(app.handler()("korvala-soundcheck:native", execute(*card)), activity::kExpiredText);
  // Covers both routes above, the app call and the handler called directly.
  EXPECT_EQ(app.parameter_writes(), std::vector<std::string>{});
}

}  // namespace
