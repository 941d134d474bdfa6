// The Controller's share of the mixer's query rate with the phones of several members at once:
// the web members' state reads show each mix from its own pair's subscription, the FX sends and
// masters come at a slower cadence, one scene check a second serves everybody, a send reads only
// what the client does not hold yet, and against a mixer that pushes nothing the direct reads
// stay within half the query rate. One manual clock for the Controller and the simulated mixer;
// every count comes from the simulator's message log.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <optional>
#include <map>
#include <string>
#include <vector>

#include <korvala_core/controller.hpp>
#include <korvala_core/osc/sends.hpp>
#include <korvala_core/osc/x32.hpp>
#include <korvala_core/presentation/labels_read.hpp>

#include <x32sim/scenario.hpp>

#include "controller/live_fixture.hpp"

namespace korvala_core::testing {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Each member's pair (left bus) in the built-in configuration.
const std::map<std::string, std::string> kBuses{
    {"Tolvane", "01"}, {"Dirvo-Kast", "03"}, {"Velko", "05"}, {"Vrosk", "09"}, {"Zeft", "11"}};

class MixerBudget : public LiveTest {
 protected:
  void SetUp() override {
    LiveTest::SetUp();
    // Channel 20 of every pair at a level of its own, so a value shown on another's pair shows.
    float position = 0.25f;
    for (const auto& [member, bus] : kBuses) {
      sim->set("/ch/20/mix/" + bus + "/level", {osc::Arg::Float(position)});
      levels[member] = *osc::level_to_db(position);
      position += 0.0625f;
    }
    ASSERT_OK(connect("admin"));
    ASSERT_OK(c().save());
    clock->advance(seconds(1));
    sim->clear_log();
  }

  json web(const std::string& member, const std::string& path, const json& body = json::object(),
           const std::optional<std::string>& context = std::nullopt) {
    auto answer = c().browser_api(member, true, path, body, context);
    EXPECT_TRUE(answer.ok()) << member << " " << path << ": " << (answer.ok() ? "" : answer.error());
    return answer.ok() ? *answer : json();
  }

  // One state read of every session, session i being a phone of member i mod 5 in roster order;
  // each answer's channel 20 must be the level of that member's own pair.
  void round(int sessions) {
    for (int i = 0; i < sessions; ++i) {
      const std::string member(kRoster[static_cast<std::size_t>(i) % kRoster.size()]);
      const json view = web(member, "state");
      EXPECT_EQ(view["mix"]["sends"]["20"]["level_db"], levels[member]) << member;
    }
  }

  // The mixer pushes every live subscription; the client files them with what it receives next.
  void push() { sim->push_subscriptions(); }

  // Rounds about once a second, pushing before each when `pushes`. A round comes 1.1 s after
  // the one before, so that the Controller's one-second guards fall due in every round.
  void rounds_each_second(int sessions, int count, bool pushes) {
    for (int i = 0; i < count; ++i) {
      advance_to(start + kRoundSpacing * (++second));
      if (pushes) push();
      round(sessions);
    }
  }
  static constexpr milliseconds kRoundSpacing{1100};

  // What the Controller's own client sent (the background label read has a client of its own).
  std::vector<x32sim::LogEntry> own_log() {
    std::vector<x32sim::LogEntry> out;
    if (!c().x32) return out;
    const std::uint16_t port = c().x32->local_port();
    for (auto& entry : sim->log()) {
      if (entry.from.port == port) out.push_back(std::move(entry));
    }
    return out;
  }

  std::size_t queries_where(const std::function<bool(const std::string&)>& which) {
    std::size_t count = 0;
    for (const auto& entry : own_log()) count += entry.args.empty() && which(entry.address) ? 1 : 0;
    return count;
  }
  std::size_t queries() { return queries_where([](const std::string&) { return true; }); }
  std::size_t channel_send_queries() {
    return queries_where([](const std::string& a) { return a.starts_with("/ch/"); });
  }

  // The background label read paces its own client on the shared manual clock, so while it runs
  // it moves the time under the rounds by however far it got. Here it runs to its end at once;
  // the next is due 30 s later, and the rounds count again from now.
  void labels_read_now() {
    advance_to(clock->steady_now() + seconds(30));
    round(1);
    if (c().label_refresh) c().label_refresh->wait();
    round(1);
    ASSERT_FALSE(c().label_refresh);
    start = clock->steady_now();
    second = 0;
  }

  // Moves the shared clock on to `when`, unless the mixer traffic already took it past that.
  void advance_to(veltra_support::Clock::SteadyPoint when) {
    const auto now = clock->steady_now();
    if (when > now) clock->advance(when - now);
  }

  std::map<std::string, double> levels;
  veltra_support::Clock::SteadyPoint start{};
  int second = 0;
};

TEST_F(MixerBudget, FiveMembersMixesComeFromFiveSubscriptionsOnceThePushesArrive) {
  start = clock->steady_now();
  rounds_each_second(5, 1, true);
  EXPECT_EQ(channel_send_queries(), 5u * 48u);  // no pushes yet: every pair read once directly
  ASSERT_EQ(c().x32->subscriptions().size(), 5u);

  for (int i = 0; i < 4; ++i) {
    sim->clear_log();
    rounds_each_second(5, 1, true);
    EXPECT_EQ(channel_send_queries(), 0u) << i;
    for (const auto& entry : own_log()) EXPECT_NE(entry.address, "/unsubscribe");
  }

  // Moved at the console: Velko's channel 20 to 0 dB. The next round shows it on Velko's phone
  // only, still without a direct read.
  sim->set("/ch/20/mix/05/level", {osc::Arg::Float(0.75f)});
  levels["Velko"] = 0.0;
  sim->clear_log();
  rounds_each_second(5, 1, true);
  EXPECT_EQ(channel_send_queries(), 0u);
  EXPECT_EQ(c().x32->subscriptions().size(), 5u);
}

// Steady upkeep after the first round: one scene check a second for all members together, the
// shown mixes from their pushes, each member's FX sends and master every 3 s and the FX return
// names every 5 s; the same for 16 phones of the five members as for five.
TEST_F(MixerBudget, OneStateRoundCostsTheSceneCheckAndEveryThreeSecondsTheFxAndMasters) {
  for (const int sessions : {16, 5, 1}) {
    labels_read_now();
    rounds_each_second(sessions, 4, true);
    sim->clear_log();
    const auto from = clock->steady_now();
    std::vector<std::size_t> per_round;
    for (int i = 0; i < 12; ++i) {
      const std::size_t before = queries();
      rounds_each_second(sessions, 1, true);
      per_round.push_back(queries() - before);
    }
    const double elapsed = std::chrono::duration<double>(clock->steady_now() - from).count();
    const double per_second = static_cast<double>(queries()) / elapsed;
    RecordProperty("queries_per_second_" + std::to_string(sessions), std::to_string(per_second));
    std::cout << "state upkeep of " << sessions << " sessions: " << per_second << " queries/s, per round";
    for (const auto count : per_round) std::cout << " " << count;
    std::cout << "\n";
    // In 12 rounds (13.2 s): the scene check in each; each member's six FX sends (18 queries) and
    // master pair (2) in every third round; the shown mixes from their pushes.
    const std::size_t members = std::min<std::size_t>(static_cast<std::size_t>(sessions), 5);
    EXPECT_EQ(channel_send_queries(), 0u) << sessions;
    EXPECT_EQ(queries_where([](const std::string& a) { return a == "/status"; }), 12u) << sessions;
    EXPECT_EQ(queries_where([](const std::string& a) {
                return (a.starts_with("/fxrtn/") || a.starts_with("/auxin/")) && a.find("/mix/") != std::string::npos;
              }),
              4 * members * 18)
        << sessions;
    EXPECT_EQ(queries_where([](const std::string& a) { return a.ends_with("/mix/fader"); }), 4 * members * 2)
        << sessions;
    EXPECT_LT(per_second, 50.0) << sessions;
  }
}

// A phone's send: the editability check's routing read, then exactly the checked write (the bus
// link, the live send, the three writes, the read-back of both buses); the mix, the scene check
// and the FX panel come from what the client read in the last second.
TEST_F(MixerBudget, ASendReadsOnlyWhatTheClientDoesNotHold) {
  start = clock->steady_now();
  rounds_each_second(1, 1, true);  // Tolvane, pair 1-2
  clock->advance(kRoundSpacing);
  push();
  const json view = web("Tolvane", "state");
  const std::string context = view["browser_context"];
  sim->clear_log();
  const json body{{"channel", 17}, {"patch", {{"level_db", -10}}}, {"member", "Tolvane"}};
  const json answer = web("Tolvane", "mix/send", body, context);
  EXPECT_EQ(answer["result"]["mix"]["sends"]["17"]["level_db"], -10.0);
  EXPECT_EQ(answer["state"]["mix"]["sends"]["17"]["level_db"], -10.0);
  EXPECT_EQ(writes(), (std::vector<std::string>{
                          "/node ,s config/routing/IN",
                          "/ch/17/mix/01/level ,f 0.5",
                          "/ch/17/mix/01/pan ,f 0.5",
                          "/ch/17/mix/01/on ,i 1",
                      }));
  std::vector<std::string> sequence;
  for (const auto& entry : own_log()) sequence.push_back(entry.address + (entry.args.empty() ? "?" : ""));
  EXPECT_EQ(sequence, (std::vector<std::string>{
                          "/node", "/config/routing/routswitch?",
                          "/config/buslink/1-2?", "/ch/17/mix/01/level?", "/ch/17/mix/01/pan?", "/ch/17/mix/01/on?",
                          "/ch/17/mix/01/level", "/ch/17/mix/01/pan", "/ch/17/mix/01/on",
                          "/ch/17/mix/01/level?", "/ch/17/mix/01/pan?", "/ch/17/mix/01/on?",
                          "/ch/17/mix/02/level?", "/ch/17/mix/02/on?",
                      }));

  // A second later the scene check is due again, and the send runs it before writing.
  clock->advance(kRoundSpacing);
  sim->clear_log();
  const json step{{"channel", 17}, {"patch", {{"delta_db", -2}}}, {"member", "Tolvane"}};
  const json stepped = web("Tolvane", "mix/send", step, answer["state"]["browser_context"].get<std::string>());
  EXPECT_NEAR(stepped["result"]["mix"]["sends"]["17"]["level_db"].get<double>(), -12.0, 0.01);
  EXPECT_EQ(queries_where([](const std::string& a) { return a == "/status"; }), 1u);
  EXPECT_EQ(channel_send_queries(), 8u);
}

// A phone's master step: the editability check's routing read, then exactly the checked master
// write (the bus link, both masters, the write, both masters read back); the mix and the scene
// check come from what the client read in the last second, without and with the pushes.
TEST_F(MixerBudget, AMasterStepReadsOnlyWhatTheClientDoesNotHold) {
  start = clock->steady_now();
  for (const bool pushes : {true, false}) {
    SCOPED_TRACE(pushes ? "pushes" : "no pushes");
    if (!pushes) {
      ASSERT_TRUE(x32sim::apply_scenario_line(*sim, "fault no-push on").ok());
    }
    rounds_each_second(1, 1, pushes);  // Tolvane, pair 1-2
    clock->advance(kRoundSpacing);
    if (pushes) push();
    const json view = web("Tolvane", "state");
    const std::string context = view["browser_context"];
    const double master_db = view["mix"]["master_db"];
    sim->clear_log();
    const json answer = web("Tolvane", "mix/master", {{"delta_db", -2}}, context);
    EXPECT_NEAR(answer["result"]["mix"]["master_db"].get<double>(), master_db - 2.0, 0.05);
    std::vector<std::string> sequence;
    for (const auto& entry : own_log()) sequence.push_back(entry.address + (entry.args.empty() ? "?" : ""));
    EXPECT_EQ(sequence, (std::vector<std::string>{
                            "/node", "/config/routing/routswitch?",
                            "/config/buslink/1-2?", "/bus/01/mix/fader?", "/bus/02/mix/fader?",
                            "/bus/01/mix/fader",
                            "/bus/01/mix/fader?", "/bus/02/mix/fader?",
                        }));
    second += 2;
  }
}

// A mixer that takes the subscriptions and pushes nothing: the five shown mixes are read from the
// mixer, spread so that those reads take at most half of the client's 250 queries a second, and
// no view is more than 3 s behind a change made at the console. Once read, a mix is brought up
// to date from its sends' node lines, so a send is read value by value only once it moved.
TEST_F(MixerBudget, AgainstAMixerThatPushesNothingDirectReadsTakeAtMostHalfTheRate) {
  ASSERT_TRUE(x32sim::apply_scenario_line(*sim, "fault no-push on").ok());
  start = clock->steady_now();
  rounds_each_second(5, 2, false);
  sim->clear_log();

  const std::vector<std::string> members{"Velko", "Zeft", "Tolvane", "Vrosk", "Dirvo-Kast"};
  veltra_support::Clock::SteadyPoint changed_at{};
  std::string changed;
  double before = 0.0;
  std::vector<std::string> moved;  // the send queries each console change calls for
  for (int i = 0; i < 40; ++i) {
    if (i % 4 == 0) {
      // A change at the console on one member's pair; from 3 s after it every view shows it.
      changed = members[static_cast<std::size_t>(i / 4) % members.size()];
      for (const char* field : {"level", "pan", "on"}) moved.push_back("/ch/20/mix/" + kBuses.at(changed) + "/" + field);
      const float position = 0.5f + 0.0625f * static_cast<float>(i % 3);
      sim->set("/ch/20/mix/" + kBuses.at(changed) + "/level", {osc::Arg::Float(position)});
      changed_at = clock->steady_now();
      before = levels[changed];
      levels[changed] = *osc::level_to_db(position);
    }
    advance_to(start + kRoundSpacing * (++second));
    const bool due = clock->steady_now() - changed_at >= seconds(3);
    for (std::size_t s = 0; s < 5; ++s) {
      const std::string member(kRoster[s]);
      const double shown = web(member, "state")["mix"]["sends"]["20"]["level_db"];
      if (member == changed && !due) {
        EXPECT_TRUE(shown == before || shown == levels[member]) << member << " round " << i << ": " << shown;
      } else {
        EXPECT_EQ(shown, levels[member]) << member << " round " << i;
      }
    }
  }

  // Over the run at most 125 queries a second of direct reads of the shown mixes (sends, their
  // node lines and masters), and in no stretch more than that rate plus two seconds' worth.
  std::vector<veltra_support::Clock::SteadyPoint> reads;
  std::vector<std::string> send_queries;
  std::size_t node_requests = 0;
  for (const auto& entry : own_log()) {
    const bool node = entry.address == "/node" && entry.args.size() == 1 && entry.args[0].text().starts_with("ch/");
    if (node) ++node_requests;
    if (entry.args.empty() && entry.address.starts_with("/ch/")) send_queries.push_back(entry.address);
    if (node || (entry.args.empty() && (entry.address.starts_with("/ch/") || entry.address.ends_with("/mix/fader")))) {
      reads.push_back(entry.at);
    }
  }
  EXPECT_EQ(send_queries, moved);
  EXPECT_GT(node_requests, 0u);
  EXPECT_EQ(node_requests % 16, 0u);
  ASSERT_FALSE(reads.empty());
  double worst = 0.0;
  for (std::size_t a = 0; a < reads.size(); ++a) {
    for (std::size_t b = a; b < reads.size(); ++b) {
      const double span = std::chrono::duration<double>(reads[b] - reads[a]).count();
      worst = std::max(worst, static_cast<double>(b - a + 1) - 125.0 * span);
    }
  }
  const double span = std::chrono::duration<double>(reads.back() - reads.front()).count();
  std::cout << "direct reads without pushes: " << static_cast<double>(reads.size()) / span
            << " queries/s, at most " << worst << " above 125 a second in any stretch\n";
  EXPECT_LE(static_cast<double>(reads.size()) / span, 125.0);
  EXPECT_LE(worst, 250.0);
}

// A mixer that keeps fewer subscriptions than there are shown mixes (three pairs here): the pairs
// left without pushes are read directly within the budget and subscribe again in turn, so the
// subscriptions rotate over all five pairs and every view stays right.
TEST_F(MixerBudget, AMixerThatKeepsFewerSubscriptionsHasThemRotate) {
  ASSERT_TRUE(x32sim::apply_scenario_line(*sim, "fault max-subscriptions 9").ok());
  start = clock->steady_now();
  rounds_each_second(5, 2, true);
  sim->clear_log();
  rounds_each_second(5, 30, true);
  std::map<std::string, int> subscribed;
  for (const auto& entry : own_log()) {
    if (entry.address == "/formatsubscribe" && entry.args.size() == 5) ++subscribed[entry.args[1].text()];
  }
  for (const auto& [member, bus] : kBuses) {
    EXPECT_GE(subscribed["/ch/**/mix/" + bus + "/level"], 1) << member;
  }
  const auto log = own_log();
  const double span = std::chrono::duration<double>(log.back().at - log.front().at).count();
  EXPECT_LE(static_cast<double>(channel_send_queries()) / span, 125.0);
}

}  // namespace
}  // namespace korvala_core::testing
