// Web requests of band members through the Controller: the member kept to the own mix, a
// read-only session to reading, and every change bound to a fresh view of the live situation.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <korvala_core/controller.hpp>
#include <korvala_core/osc/x32.hpp>

#include "controller/live_fixture.hpp"

namespace korvala_core::testing {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

// The three texts tell the causes apart: too old or from the future, no longer matching the
// situation or the member, and not readable as a context at all.
constexpr const char* kExpired = "Mixweergave is verlopen; haal de actuele standen op";
constexpr const char* kChanged = "Mixer, nummer of verbinding is veranderd; haal de actuele standen op";
constexpr const char* kInvalid = "Mixcontext ongeldig";

// Starts each test with a connected simulated mixer, a saved data file and an empty message log,
// and sends requests as Velko with write access unless a test says otherwise.
class BrowserApi : public LiveTest {
 protected:
  void SetUp() override {
    LiveTest::SetUp();
    // Position 0.75 on an X32 fader is 0 dB, the level the undo test expects back. It is set
    // before connecting, so that the app finds it on the mixer.
    sim->set("/ch/17/mix/05/level", {osc::Arg::Float(0.75f)});
    sim->set("/ch/17/mix/06/level", {osc::Arg::Float(0.75f)});
    ASSERT_OK(connect("admin"));
    ASSERT_OK(c().save());
    // Cleared last, so that nothing sent while connecting counts as a write of the test.
    sim->clear_log();
  }

  veltra_support::Result<json> call(const std::string& path, const json& body,
                                    const std::optional<std::string>& context = std::nullopt,
                                    const std::string& member = "Velko", bool writable = true) {
    return c().browser_api(member, writable, path, body, context);
  }

  // A fresh context of `member` from the web view.
  std::string context_of(const std::string& member = "Velko") {
    // A failed view is reported without stopping the test, since gtest's ASSERT macros need a
    // function that returns void; the caller then gets an empty context.
    auto view = call("state", json::object(), std::nullopt, member);
    EXPECT_TRUE(view.ok()) << view.error();
    return view.ok() ? (*view)["browser_context"].get<std::string>() : std::string();
  }

  // Names the member explicitly: naming oneself is allowed, while the refusal table below shows
  // that naming Zeft is not.
  static json level(double db) { return json{{"channel", 17}, {"patch", {{"level_db", db}}}, {"member", "Velko"}}; }

  std::vector<std::string> mixer_writes() const {
    std::vector<std::string> out;
    for (const auto& line : writes()) {
      // True only when the line begins with "/ch/". Messages to other addresses are left out, so
      // the tests judge channel changes alone.
      if (line.rfind("/ch/", 0) == 0) out.push_back(line);
    }
    return out;
  }
};

TEST_F(BrowserApi, StateGivesTheMembersViewWithAFreshContext) {
  auto view = call("state", json::object());
  ASSERT_OK(view);
  EXPECT_EQ((*view)["device_owner"], "Velko");
  EXPECT_EQ((*view)["beheer_device"], false);
  EXPECT_EQ((*view)["temporary_view"], false);
  EXPECT_EQ((*view)["can_control"], true);
  EXPECT_EQ((*view)["bridge_readonly"], false);
  EXPECT_EQ((*view)["can_manage"], false);
  EXPECT_EQ((*view)["can_connect"], false);
  // These keys must be missing altogether, not merely false or null: a member's web view does not
  // reveal the band link or the lock.
  EXPECT_FALSE(view->contains("bridge_role"));
  EXPECT_FALSE(view->contains("peer"));
  EXPECT_FALSE(view->contains("band_lock"));
  const std::string context = (*view)["browser_context"];
  // A context is a time in milliseconds, a dot and a MAC. 43 base64url characters without padding
  // are what 32 bytes take: 256 bits at 6 per character, rounded up.
  EXPECT_TRUE(std::regex_match(context, std::regex("^[0-9]+\\.[A-Za-z0-9_-]{43}$"))) << context;

  // The same member without write access: reading still works, and just the two flags about
  // control turn around.
  auto readonly = call("state", json::object(), std::nullopt, "Velko", false);
  ASSERT_OK(readonly);
  EXPECT_EQ((*readonly)["can_control"], false);
  EXPECT_EQ((*readonly)["bridge_readonly"], true);
}

TEST_F(BrowserApi, SendOnAFreshViewWritesTheOwnMixAndAnswersResultAndState) {
  const std::string context = context_of();
  // Cleared after the context was fetched, so that the log holds only what the send itself causes.
  sim->clear_log();
  auto answer = call("mix/send", level(-10), context);
  ASSERT_OK(answer);
  ASSERT_TRUE(answer->contains("result"));
  ASSERT_TRUE(answer->contains("state"));
  EXPECT_EQ((*answer)["result"]["verified"], true);
  EXPECT_EQ((*answer)["state"]["device_owner"], "Velko");
  EXPECT_EQ(c().data.mixes.at("Velko").sends.at("17").level_db, -10.0);
  const auto lines = mixer_writes();
  // Without this the loop below would pass on an empty list, and front() would be undefined.
  ASSERT_FALSE(lines.empty());
  // Every channel write must go to mix 05, Velko's own; one line for another mix fails the test.
  for (const auto& line : lines) EXPECT_EQ(line.rfind("/ch/17/mix/05/", 0), 0u) << line;
  EXPECT_EQ(lines.front().rfind("/ch/17/mix/05/level ,f ", 0), 0u);

  // The member's own undo takes the change back once.
  auto undone = call("mix/undo", json::object(), context_of());
  ASSERT_OK(undone);
  EXPECT_EQ((*undone)["result"]["restored"], json::array({"Velko"}));
  // Back at the 0 dB that SetUp placed on the mixer.
  EXPECT_EQ(c().data.mixes.at("Velko").sends.at("17").level_db, 0.0);
  // The first undo used up the only entry, so a second one with an equally fresh context has
  // nothing left to restore.
  auto again = call("mix/undo", json::object(), context_of());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "Geen persoonlijke wijziging om terug te zetten");
}

// The limit is inclusive: a context of exactly 5,000 ms passes and one of 5,001 ms is refused, as
// is one whose time lies 1 ms after the app's clock.
TEST_F(BrowserApi, ContextLivesFiveSecondsAndNeverComesFromTheFuture) {
  struct Case {
    const char* name;
    long long shift_ms;  // how far the clock moves between the view and the change
    const char* error;   // none: the change passes
  };
  const Case cases[] = {
      {"exactly 5,000 ms old", 5000, nullptr},
      {"5,001 ms old", 5001, kExpired},
      {"1 ms ahead", -1, kExpired},
  };
  for (const auto& test : cases) {
    const std::string context = context_of();
    // The context is fetched first and the system clock moved afterwards, so the shift is exactly
    // its age. With -1 the clock runs back and the context lies in the future.
    clock->set_system(clock->system_now() + milliseconds(test.shift_ms));
    sim->clear_log();
    auto answer = call("mix/send", level(-12), context);
    if (test.error == nullptr) {
      EXPECT_TRUE(answer.ok()) << test.name << ": " << (answer.ok() ? std::string() : answer.error());
    } else {
      ASSERT_FALSE(answer.ok()) << test.name;
      EXPECT_EQ(answer.error(), test.error) << test.name;
      // The refusal has to come before any channel message, not after a write that is then
      // reported as failed.
      EXPECT_TRUE(mixer_writes().empty()) << test.name;
    }
  }
}

// Each case makes its own context and spoils either the text or the situation. A malformed text
// gives kInvalid, a well-formed one that no longer fits gives kChanged, and one without a dot is
// treated as no context at all.
TEST_F(BrowserApi, AChangedSituationOrAForeignContextIsRefusedWithoutAWrite) {
  struct Case {
    const char* name;
    std::function<std::string()> prepare;  // answers the context to send
    const char* error;
  };
  const Case cases[] = {
      {"Zeft's context", [this] { return context_of("Zeft"); }, kChanged},
      {"song change",
       [this] {
         // The context is read before the song changes; the other way round it would describe the
         // new song and be accepted.
         auto context = context_of();
         c().data.song = "Een ander nummer";
         return context;
       },
       kChanged},
      {"duck stored",
       [this] {
         // Even an empty duck counts as a changed situation. The loop removes it again after the
         // case.
         auto context = context_of();
         c().data.duck = Duck{};
         return context;
       },
       kChanged},
      {"no dot", [] { return std::string("12345"); }, "Lees eerst de actuele mix terug"},
      {"x.y", [] { return std::string("x.y"); }, kInvalid},
      {"minus sign", [this] { return "-" + context_of(); }, kInvalid},
      {"MAC not base64url",
       [this] {
         // Keeps the time and the dot but puts in a MAC with "+" and "/", which belong to plain
         // base64 and not to base64url.
         auto context = context_of();
         return context.substr(0, context.find('.') + 1) + "a+b/";
       },
       kInvalid},
      {"MAC too short",
       [this] {
         // Leaves 40 of the 43 characters, all still from the right alphabet. The answer is
         // kChanged, so a wrong length is found by the comparison and not by the format check.
         auto context = context_of();
         return context.substr(0, context.size() - 3);
       },
       kChanged},
      {"time altered",
       [this] {
         // The time becomes 1 ms older under the old MAC. That is far from the five-second limit,
         // so the refusal shows that the MAC covers the time.
         auto context = context_of();
         const auto dot = context.find('.');
         const auto millis = std::stoull(context.substr(0, dot));
         return std::to_string(millis - 1) + context.substr(dot);
       },
       kChanged},
      // Last: the cases above need the mixer.
      {"mixer dropped",
       [this] {
         auto context = context_of();
         c().disconnect_mixer();
         return context;
       },
       kChanged},
  };
  for (const auto& test : cases) {
    // prepare() runs before the log is cleared, so messages it causes, such as those of a
    // disconnect, are not taken for writes of the refused send.
    const std::string context = test.prepare();
    sim->clear_log();
    auto answer = call("mix/send", level(-20), context);
    ASSERT_FALSE(answer.ok()) << test.name;
    EXPECT_EQ(answer.error(), test.error) << test.name;
    EXPECT_TRUE(mixer_writes().empty()) << test.name;
    // No other step in this test uses -20, so finding it in the stored mix would mean that the
    // refused send had been kept.
    EXPECT_NE(c().data.mixes.at("Velko").sends.at("17").level_db, -20.0) << test.name;
    // Undoes the duck case for the cases that follow. The changed song may stay, because later
    // contexts are read after that change.
    c().data.duck.reset();
  }
}

// Walks through the refusals for a wrong member, missing write access, closed paths, unknown
// fields and a missing song title. Each must give its own text and leave both the mixer and the
// stored mixes alone.
TEST_F(BrowserApi, RefusalsKeepTheMemberToTheOwnMixAndTheRightPaths) {
  struct Case {
    const char* name;
    std::string member;
    bool writable;
    std::string path;
    json body;
    // True for the cases that must get past the context check to reach the refusal under test;
    // without a context they could stop at that check instead.
    bool with_context;
    const char* error;
  };
  const Case cases[] = {
      {"unknown member", "Niemand", true, "state", json::object(), false, "Koppel eerst je persoonlijke mix"},
      {"body not an object", "Velko", true, "state", json::array(), false, "Koppel eerst je persoonlijke mix"},
      {"another member's view", "Velko", true, "state", {{"member", "Zeft"}}, false,
       "Deze webkoppeling bedient alleen je eigen mix"},
      {"another member's send", "Velko", true, "mix/send",
       {{"channel", 17}, {"patch", {{"level_db", -10}}}, {"member", "Zeft"}}, true,
       "Deze webkoppeling bedient alleen je eigen mix"},
      {"member not a text", "Velko", true, "mix/master", {{"target_member", 3}, {"db", -5}}, true,
       "Deze webkoppeling bedient alleen je eigen mix"},
      {"read-only send", "Velko", false, "mix/send", {{"channel", 17}, {"patch", {{"level_db", -10}}}}, true,
       "Deze brug kan de mix alleen uitlezen"},
      {"recorder control", "Velko", true, "recorder/control", json::object(), false,
       "Quenmar bedienen is alleen voor Beheer in Korvala-native"},
      {"desktop-only path", "Velko", true, "live/disconnect", json::object(), false,
       "Deze functie is niet beschikbaar via de webbrug"},
      {"unknown key", "Velko", true, "iem/status", {{"x", 1}}, false, "Onbekend veld in webopdracht"},
      {"unknown send key", "Velko", true, "mix/send", {{"channel", 17}, {"patch", json::object()}, {"bus", 5}}, true,
       "Onbekend veld in webopdracht"},
      {"change without context", "Velko", true, "mix/master", {{"db", -5}}, false,
       "Lees eerst de actuele mix terug"},
      {"unknown start-mix path", "Velko", true, "startmix/save", json::object(), false,
       "Deze webkoppeling bedient alleen je eigen startmix"},
      {"read-only start mix", "Velko", false, "startmix/load", json::object(), true,
       "Deze webkoppeling kan alleen uitlezen"},
      {"profile without song", "Velko", true, "profile/save", {{"slot", "A"}}, true,
       "De nummertitel is veranderd; lees eerst opnieuw"},
      {"profile of another song", "Velko", false, "profile/compare", {{"slot", "A"}, {"song", "Niet dit nummer"}},
       true, "De nummertitel is veranderd; lees eerst opnieuw"},
      {"undo without own entry", "Velko", true, "mix/undo", json::object(), true,
       "Geen persoonlijke wijziging om terug te zetten"},
  };
  for (const auto& test : cases) {
    // The context comes from a session with write access even for the read-only cases, so their
    // refusal stems from the `writable` flag of the call itself.
    const std::optional<std::string> context =
        test.with_context ? std::optional<std::string>(context_of(test.member)) : std::nullopt;
    sim->clear_log();
    // The stored mixes are compared as well as the mixer log, since a refused call could change
    // the data without sending anything.
    const auto mixes_before = c().data.mixes;
    auto answer = call(test.path, test.body, context, test.member, test.writable);
    ASSERT_FALSE(answer.ok()) << test.name;
    EXPECT_EQ(answer.error(), test.error) << test.name;
    EXPECT_TRUE(mixer_writes().empty()) << test.name;
    EXPECT_TRUE(c().data.mixes == mixes_before) << test.name;
  }
}

TEST_F(BrowserApi, ReadOnlySessionsStillReadAndCompare) {
  auto view = call("state", json::object(), std::nullopt, "Velko", false);
  ASSERT_OK(view);
  // The title must be the current one: the table above shows that a missing or different song is
  // refused before the profile is looked at.
  const json compare{{"slot", "A"}, {"song", c().data.song}};
  auto compared = call("profile/compare", compare, (*view)["browser_context"].get<std::string>(), "Velko", false);
  // The read-only session reaches the comparison itself: its own answer on an unsaved slot.
  ASSERT_FALSE(compared.ok());
  EXPECT_EQ(compared.error(), "Dit profiel is nog niet opgeslagen");
  EXPECT_TRUE(mixer_writes().empty());
}

// The web path must add nothing of its own: no result and state wrapper as with a send, and no
// other error text.
TEST_F(BrowserApi, InspectReadAnswersTheReadToolAsItIs) {
  const json body{{"section", "own_mix"}, {"channel", 17}};
  auto direct = c().ruvo_read("Velko", false, body);
  auto web = call("inspect/read", body);
  // Whether the tool succeeds on this fixture does not matter; both routes must agree, and then
  // the value or the error is compared.
  ASSERT_EQ(web.ok(), direct.ok());
  if (web.ok()) {
    EXPECT_EQ(*web, *direct);
  } else {
    EXPECT_EQ(web.error(), direct.error());
  }
}

TEST_F(BrowserApi, APausedAppAnswersNothingElse) {
  c().suspend(true);
  // The state path is the mildest request, needing neither a context nor write access, so its
  // refusal shows that the pause is checked for reads too.
  auto answer = call("state", json::object());
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "App gepauzeerd; open de native app opnieuw");
}

}  // namespace
}  // namespace korvala_core::testing
