// A band member's web requests through the app's bridge Handler to the real Controller, live on
// the simulated mixer in the test's own network namespace, with one manual clock for the
// Controller and the mixer: the member's view, a send on the own mix, the age of a view, and the
// refusals of rights, the soundcheck fence and a busy Controller, none of which writes, and the
// assistant's member tool cards.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <regex>
#include <string>
#include <vector>

#include "live_mix.hpp"
#include <korvala_core/soundcheck/view.hpp>

namespace {

using namespace std::chrono_literals;
using korvala_app_tests::web_claims;
using korvala_app_tests::channel_17_send;
using nlohmann::json;
namespace bridge = korvala_app_lib::browser_bridge;

constexpr const char* kMarker = "KORVALA_APP_TEST_IN_NAMESPACE";
// A view that is refused for its age and one refused for its situation answer different texts, so
// the cases below also prove which check stopped the change.
constexpr const char* kExpired = "Mixweergave is verlopen; haal de actuele standen op";
constexpr const char* kChanged = "Mixer, nummer of verbinding is veranderd; haal de actuele standen op";

// Each test first checks that it runs in the namespace and then calls go_live. From there the
// requests go through `mixer`, while with_core changes the same Controller behind its back and
// `sim` shows what reached the mixer.
class LiveMixerHandler : public korvala_app_tests::LiveMixApp {
 protected:
  // Null until go_live has succeeded, so call and context_of may not be used before it.
  std::shared_ptr<bridge::Mixer> mixer;

  // The mixer in the namespace, this device bound to Velko and live on it, and the Handler.
  void go_live() {
    ASSERT_NO_FATAL_FAILURE(connect_velko());
    mixer = std::make_shared<bridge::Mixer>(data, built.handle);
    // Drops the traffic of connecting, so that writes() starts with what the test itself causes.
    sim->clear_log();
  }

  // The session's member and its right to write come from the claims, not from the body. The
  // defaults stand for Velko with a writable session and no context.
  veltra_support::Result<json> call(const std::string& path, const json& body,
                                    const std::optional<std::string>& context = std::nullopt, bool writable = true,
                                    const std::string& member = "Velko") {
    return mixer->call(web_claims("mix", member, writable), path, body, context);
  }
  // Reads a fresh view and answers its context. A refused view records a failure and gives an
  // empty text, so the caller still runs on to its own checks.
  std::string context_of(const std::string& member = "Velko") {
    auto view = call("state", json::object(), std::nullopt, true, member);
    EXPECT_TRUE(view.ok()) << view.error();
    return view.ok() ? (*view)["browser_context"].get<std::string>() : std::string();
  }
};

TEST_F(LiveMixerHandler, AMembersSendWritesOnlyTheOwnBusSendAndIsReadBack) {
  // Outside the namespace the body ends here and the test counts as passed without having checked
  // anything.
  if (!korvala_app_tests::in_mixer_namespace(kMarker)) return;
  ASSERT_NO_FATAL_FAILURE(go_live());
  auto view = call("state", json::object());
  ASSERT_OK(view);
  EXPECT_EQ((*view)["device_owner"], "Velko");
  const std::string context = (*view)["browser_context"];
  // Digits, a dot and 43 URL-safe characters; the next test sends "x.y", which lacks this form and
  // is refused as invalid.
  EXPECT_TRUE(std::regex_match(context, std::regex("^[0-9]+\\.[A-Za-z0-9_-]{43}$"))) << context;

  sim->clear_log();
  auto answer = call("mix/send", channel_17_send(-10), context);
  ASSERT_OK(answer);
  ASSERT_TRUE(answer->contains("result"));
  ASSERT_TRUE(answer->contains("state"));
  EXPECT_EQ((*answer)["result"]["verified"], true);
  EXPECT_EQ((*answer)["state"]["device_owner"], "Velko");
  EXPECT_EQ(velko_level_db(), -10.0);
  const auto sent = writes();
  ASSERT_FALSE(sent.empty());
  // The level has to be the first write. Others may follow it, but the loop below accepts them
  // only under channel 17's send to bus 05, so no other channel or bus is touched.
  EXPECT_EQ(sent.front(), "/ch/17/mix/05/level");
  for (const auto& address : sent) EXPECT_TRUE(address.starts_with("/ch/17/mix/05/")) << address;
  // The write was asked back from the mixer after it was sent.
  EXPECT_TRUE(korvala_app_tests::read_back_after_write(*sim, "/ch/17/mix/05/level"));
}

TEST_F(LiveMixerHandler, AViewCarriesItsChangeForFiveSecondsAndOnlyForItsSituation) {
  if (!korvala_app_tests::in_mixer_namespace(kMarker)) return;
  ASSERT_NO_FATAL_FAILURE(go_live());
  struct Case {
    const char* name;
    // Runs just before its own send and not while the table is built, so each context is taken in
    // the state the earlier cases left behind.
    std::function<std::string()> prepare;  // answers the context to send
    const char* error;                     // none: the change passes
  };
  // Takes a view and then moves the shared system clock: 5000 ms is still accepted, 5001 is too
  // old, and -1 puts the view in the future. The clock is not set back, which does no harm because
  // the next case takes a new view. `ms` is captured by value, as the inner lambda outlives this
  // call.
  const auto aged = [this](long long ms) {
    return [this, ms] {
      auto context = context_of();
      clock->set_system(clock->system_now() + std::chrono::milliseconds(ms));
      return context;
    };
  };
  const Case cases[] = {
      {"exactly 5,000 ms old", aged(5000), nullptr},
      {"5,001 ms old", aged(5001), kExpired},
      {"1 ms ahead", aged(-1), kExpired},
      {"Zeft's context", [this] { return context_of("Zeft"); }, kChanged},
      {"a song change",
       [this] {
         // The context must be taken before the song changes; one taken afterwards would belong to
         // the new song and pass.
         auto context = context_of();
         with_core([](korvala_core::Controller& c) { c.data.song = "Een ander nummer"; });
         return context;
       },
       kChanged},
      {"x.y", [] { return std::string("x.y"); }, "Mixcontext ongeldig"},
      // Last: the mixer is gone afterwards.
      {"a mixer drop",
       [this] {
         auto context = context_of();
         with_core([](korvala_core::Controller& c) { c.disconnect_mixer(); });
         return context;
       },
       kChanged},
  };
  // Every case asks for another level, so a write that slipped through would show. The first case
  // sends -29 and passes; the second sends -28, is refused, and the level must stay where the
  // first left it.
  double level = -30;
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    const std::string context = test.prepare();
    // Cleared for each case, or the write of the accepted first case would be counted against the
    // refused ones.
    sim->clear_log();
    level += 1;
    const double before = velko_level_db();
    auto answer = call("mix/send", channel_17_send(level), context);
    if (test.error == nullptr) {
      EXPECT_OK(answer);
      EXPECT_NEAR(velko_level_db(), level, 0.2);  // the mixer's nearest send step
    } else {
      EXPECT_FAILS_WITH(answer, test.error);
      EXPECT_EQ(writes(), std::vector<std::string>{});
      EXPECT_EQ(velko_level_db(), before);
    }
  }
}

TEST_F(LiveMixerHandler, RightsTheFenceAndABusyControllerRefuseWithoutAWrite) {
  if (!korvala_app_tests::in_mixer_namespace(kMarker)) return;
  ASSERT_NO_FATAL_FAILURE(go_live());
  // A read-only session reads and compares the slot the member saved, and changes nothing.
  std::string song;
  with_core([&](korvala_core::Controller& c) { song = c.data.song; });
  // Saved with a writable session, since the read-only one needs an existing slot for its
  // comparison. The song name comes from the Controller so that both requests name the current
  // song.
  ASSERT_OK(call("profile/save", {{"slot", "A"}, {"song", song}}, context_of()));
  auto view = call("state", json::object(), std::nullopt, false);
  ASSERT_OK(view);
  const std::string read_context = (*view)["browser_context"];
  sim->clear_log();
  // The comparison below passes with this same context, so the send is refused for the missing
  // right and not for its view.
  EXPECT_FAILS_WITH(call("mix/send", channel_17_send(-12), read_context, false), "Deze brug kan de mix alleen uitlezen");
  EXPECT_OK(call("profile/compare", {{"slot", "A"}, {"song", song}}, read_context, false));
  EXPECT_EQ(writes(), std::vector<std::string>{});

  struct Case {
    const char* name;
    std::function<veltra_support::Result<json>()> run;
    const char* error;
  };
  const Case cases[] = {
      {"another member's view", [this] { return call("state", {{"member", "Zeft"}}); },
       "Deze webkoppeling bedient alleen je eigen mix"},
      {"another member's send", [this] { return call("mix/send", channel_17_send(-12, "Zeft"), context_of()); },
       "Deze webkoppeling bedient alleen je eigen mix"},
      {"the leading device's soundcheck fence",
       [this] {
         const auto context = context_of();
         with_core([](korvala_core::Controller& c) {
           // Set after the context was taken and stamped with the Controller's own steady clock,
           // so the view counts as new when the send arrives.
           c.soundcheck_view = korvala_core::soundcheck::View{json{{"fence", true}}, std::nullopt, c.clock->steady_now()};
         });
         auto answer = call("mix/send", channel_17_send(-12), context);
         // Lifted again before the answer is returned; otherwise the next case could meet the
         // fence instead of the busy Controller it is about.
         with_core([](korvala_core::Controller& c) { c.soundcheck_view.reset(); });
         return answer;
       },
       "Soundcheck bezig: bediening tijdelijk vergrendeld"},
      {"the Controller held by another thread",
       [this] {
         // The view needs the Controller too, so it is read before the lock is taken.
         const auto context = context_of();
         auto held = built.handle->lock();
         EXPECT_TRUE(held.has_value());
         // The send runs on another thread while this one keeps `held`. Waiting in get() keeps the
         // lock, and the locals captured by reference, alive until the answer is there.
         return std::async(std::launch::async, [&] { return call("mix/send", channel_17_send(-12), context); }).get();
       },
       "Korvala tijdelijk bezet"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    const double before = velko_level_db();
    sim->clear_log();
    EXPECT_FAILS_WITH(test.run(), test.error);
    EXPECT_EQ(writes(), std::vector<std::string>{});
    EXPECT_EQ(velko_level_db(), before);
  }
}

// The assistant's member tools for a web member: a card for the own mix that runs once after
// execute, and none for a read-only session.
TEST_F(LiveMixerHandler, AssistantToolCardsChangeOnlyTheMembersOwnMixAfterExecute) {
  if (!korvala_app_tests::in_mixer_namespace(kMarker)) return;
  ASSERT_NO_FATAL_FAILURE(go_live());
  // Gives the card a known starting level: its line below must read from -20.0 to -14.0.
  ASSERT_OK(call("mix/send", channel_17_send(-20), context_of()));
  const json prepare = {{"op", "prepare"},
                        {"tool", "propose_my_mix_change"},
                        {"input", {{"channel", 17}, {"kind", "send_level"}, {"value", -14}, {"reason", "iets harder"}}}};
  sim->clear_log();
  EXPECT_FAILS_WITH(call("assistant/tool", prepare, std::nullopt, false), "Deze webkoppeling kan alleen uitlezen");

  auto card = call("assistant/tool", prepare);
  ASSERT_OK(card);
  EXPECT_EQ((*card)["title"], "Persoonlijke mix wijzigen");
  EXPECT_EQ((*card)["lines"][1], "Kanaal 17 niveau: -20.0 \u2192 -14.0");
  EXPECT_EQ((*card)["lines"][2], "Je vaste gebruiker en fysieke IEM-uitgang veranderen niet.");
  EXPECT_EQ((*card)["warnings"][0], "Alleen na UITVOEREN. Voorstel vervalt na 45 seconden; geen automatische herhaling.");
  EXPECT_EQ((*card)["expires_in_seconds"], 45);
  EXPECT_EQ(writes(), std::vector<std::string>{});

  // Execute names only the ticket; the channel and the value are those of the card prepared
  // before.
  const json execute = {{"op", "execute"}, {"ticket", (*card)["ticket"]}};
  // The refusal must not use up the ticket, because the writable session executes the same one
  // next.
  EXPECT_FAILS_WITH(call("assistant/tool", execute, std::nullopt, false), "Deze webkoppeling kan alleen uitlezen");
  auto done = call("assistant/tool", execute);
  ASSERT_OK(done);
  EXPECT_EQ((*done)["content"], "Uitgevoerd voor Velko; alleen de persoonlijke in-earmix. Niets herhaald.");
  EXPECT_EQ(writes(), std::vector<std::string>{"/ch/17/mix/05/level"});
  EXPECT_NEAR(velko_level_db(), -14.0, 0.2);
  EXPECT_FAILS_WITH(call("assistant/tool", execute), "Voorstel verlopen of al gebruikt; vraag een nieuw voorstel");
  // The log was last cleared before the card was prepared, so this one write covers the
  // preparation, both executions and the repeated one.
  EXPECT_EQ(writes().size(), 1u);
}

}  // namespace
