// Reads of many mixer values at once: the queries leave at the client's pacing without waiting
// for each answer, answers are taken by their address, and only what did not answer is asked
// again; node lines of many sends likewise, taken by the node their line names. The client and
// the simulated mixer share a manual clock, so the pacing is checked on the client's own clock.
#include <korvala_core/osc/sends.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "osc/mix_fixture.hpp"

namespace korvala_core::osc {
namespace {

using namespace std::chrono_literals;

constexpr unsigned kBus = 3;

// Every send of channels 17 to 32 to bus 3, in the order a read of them asks.
std::vector<std::string> send_addresses() {
  std::vector<std::string> out;
  for (unsigned channel = 17; channel <= 32; ++channel) {
    for (const char* field : {"level", "pan", "on"}) out.push_back(send_address(channel_prefix(channel), kBus, field));
  }
  return out;
}

// The nodes of those sends ("/ch/17/mix/03"), in the same order.
std::vector<std::string> send_nodes() {
  std::vector<std::string> out;
  for (unsigned channel = 17; channel <= 32; ++channel) out.push_back(send_node(channel_prefix(channel), kBus));
  return out;
}

// Values of their own for every send of channels 17 to 32 to bus 3, so a value filed under the
// wrong send shows.
void set_distinct_sends(x32sim::Simulator& sim) {
  for (unsigned channel = 17; channel <= 32; ++channel) {
    const auto i = static_cast<float>(channel - 17);
    sim.set(send_address(channel_prefix(channel), kBus, "level"), {Arg::Float(0.25f + 0.03125f * i)});
    sim.set(send_address(channel_prefix(channel), kBus, "pan"), {Arg::Float(0.5f + (i - 8.0f) / 20.0f)});
    sim.set(send_address(channel_prefix(channel), kBus, "on"), {Arg::Int(channel % 3 == 0 ? 0 : 1)});
  }
}

class ReadTogether : public testing::MixTest {
 protected:
  void SetUp() override {
    MixTest::SetUp();
    set_distinct_sends(*sim);
    for (unsigned channel = 17; channel <= 32; ++channel) {
      auto send = x32->get_send(channel, kBus);
      ASSERT_OK(send);
      expected.push_back(*send);
    }
    sim->clear_log();
  }

  // The queries the simulator received, in order.
  std::vector<std::string> queries() const {
    std::vector<std::string> out;
    for (const auto& entry : sim->log()) {
      if (entry.args.empty()) out.push_back(entry.address);
    }
    return out;
  }

  // The simulator with only `faults` set and an empty log, the client's clock 10 ms on; the time
  // then.
  SteadyPoint faults_only(const std::function<void(x32sim::Faults&)>& faults) {
    sim->set_faults({});
    sim->update_faults(faults);
    sim->clear_log();
    clock->advance(10ms);
    return clock->steady_now();
  }

  std::vector<Send> expected;  // the sends as reading them one by one found them
};

TEST_F(ReadTogether, GivesTheOneByOneValuesWhateverArrivesAroundTheAnswers) {
  struct Case {
    const char* name;
    std::function<void(x32sim::Faults&)> faults;
  };
  const std::vector<Case> cases{
      {"nothing else", [](x32sim::Faults&) {}},
      // A stray answer at the same address from the mixer's second port before each real one.
      {"another sender first", [](x32sim::Faults& f) { f.other_port = x32sim::OtherPort::kBefore; }},
      // The previous answer, at the previous address, comes again before each answer.
      {"previous answer first", [](x32sim::Faults& f) { f.stale_answer_first = true; }},
      {"garbage first", [](x32sim::Faults& f) { f.garbage_before_answer = {Bytes{'/', 'c', 'h'}}; }},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    sim->set_faults({});
    sim->update_faults(row.faults);
    sim->clear_log();
    auto read = x32->read_channel_sends(kBus);
    ASSERT_OK(read);
    EXPECT_EQ(std::vector<Send>(read->sends.begin(), read->sends.end()), expected);
    EXPECT_EQ(queries(), send_addresses());
  }
}

// Only the addresses still unanswered are asked again, each attempt at the pacing; the failure
// names the first address, in the order asked, that never answered.
TEST_F(ReadTogether, AsksAgainOnlyForWhatDidNotAnswer) {
  struct Case {
    const char* name;
    std::function<void(x32sim::Faults&)> faults;
    std::vector<std::string> asked_again;  // after the 48 first queries
    std::string failure;                   // empty: the read succeeds
  };
  const auto silent = [](std::vector<std::string> addresses) {
    return [addresses](x32sim::Faults& f) { f.silent_addresses.insert(addresses.begin(), addresses.end()); };
  };
  std::vector<std::string> every_address_twice = send_addresses();
  for (const auto& address : send_addresses()) every_address_twice.push_back(address);
  const std::vector<Case> cases{
      {"first answer lost", [](x32sim::Faults& f) { f.drop_answers = 1; }, {"/ch/17/mix/03/level"}, ""},
      {"one address silent", silent({"/ch/20/mix/03/pan"}), {"/ch/20/mix/03/pan", "/ch/20/mix/03/pan"},
       "Geen teruglezing van /ch/20/mix/03/pan"},
      {"two addresses silent", silent({"/ch/25/mix/03/on", "/ch/19/mix/03/level"}),
       {"/ch/19/mix/03/level", "/ch/25/mix/03/on", "/ch/19/mix/03/level", "/ch/25/mix/03/on"},
       "Geen teruglezing van /ch/19/mix/03/level"},
      // Answers from another port only: none counts, so every address is asked three times.
      {"answers from another sender only", [](x32sim::Faults& f) { f.other_port = x32sim::OtherPort::kOnly; },
       every_address_twice, "Geen teruglezing van /ch/17/mix/03/level"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const auto started = faults_only(row.faults);
    auto read = x32->read_channel_sends(kBus);
    if (row.failure.empty()) {
      ASSERT_OK(read);
      EXPECT_EQ(std::vector<Send>(read->sends.begin(), read->sends.end()), expected);
    } else {
      EXPECT_FAILS_WITH(read, row.failure);
    }
    std::vector<std::string> asked = send_addresses();
    asked.insert(asked.end(), row.asked_again.begin(), row.asked_again.end());
    EXPECT_EQ(queries(), asked);
    // Every query after the first waited its 4 ms on the client's clock, and nothing more: the
    // windows of the attempts pass in silence on a clock that does not move by itself.
    EXPECT_EQ(clock->steady_now(), started + 4ms * (asked.size() - 1));
    EXPECT_EQ(x32->next_send(), started + 4ms * asked.size());
  }
}

TEST_F(ReadTogether, AnAnswerCountsOnlyAtItsOwnAddressAndAnAddressGivenTwiceIsAskedOnce) {
  sim->set("/bus/03/mix/fader", {Arg::Float(0.5f)});
  sim->set("/bus/04/mix/fader", {Arg::Float(0.25f)});
  sim->update_faults([](x32sim::Faults& f) { f.silent_addresses = {"/bus/05/mix/fader"}; });
  const std::vector<std::string> asked{"/bus/03/mix/fader", "/bus/05/mix/fader", "/bus/04/mix/fader",
                                       "/bus/03/mix/fader"};
  auto answers = x32->query_each(asked);
  ASSERT_OK(answers);
  ASSERT_EQ(answers->size(), 4u);
  EXPECT_EQ((*answers)[0], (std::vector<Arg>{Arg::Float(0.5f)}));
  EXPECT_FALSE((*answers)[1].has_value());
  EXPECT_EQ((*answers)[2], (std::vector<Arg>{Arg::Float(0.25f)}));
  EXPECT_EQ((*answers)[3], (std::vector<Arg>{Arg::Float(0.5f)}));
  EXPECT_EQ(queries(), (std::vector<std::string>{"/bus/03/mix/fader", "/bus/05/mix/fader", "/bus/04/mix/fader",
                                                 "/bus/05/mix/fader", "/bus/05/mix/fader"}));
}

// The next query after a read waits for the pacing too, and the master of a plain read is asked
// together with its partner.
TEST_F(ReadTogether, AWholeMixReadKeepsThePacingIntoTheNextQuery) {
  sim->set("/bus/03/mix/fader", {Arg::Float(0.5f)});
  sim->set("/bus/04/mix/fader", {Arg::Float(0.5f)});
  clock->advance(10ms);
  const auto started = clock->steady_now();
  Mix mix = testing::mix_on(kBus);
  auto read = x32->read_mix(mix);
  ASSERT_OK(read);
  EXPECT_EQ(read->master_db, -10.0);
  for (unsigned channel = 17; channel <= 32; ++channel) {
    EXPECT_EQ(read->sends.at(std::to_string(channel)), expected[channel - 17]) << channel;
  }
  ASSERT_OK(x32->scalar("/bus/05/mix/fader"));
  EXPECT_EQ(clock->steady_now(), started + 4ms * 50);
  std::vector<std::string> asked = send_addresses();
  asked.insert(asked.end(), {"/bus/03/mix/fader", "/bus/04/mix/fader", "/bus/05/mix/fader"});
  EXPECT_EQ(queries(), asked);
}

// The node lines of many sends leave at the pacing in one read and each answer counts for the
// node its line names, whatever else arrives; a line that does not come is none and is not asked
// for again.
TEST_F(ReadTogether, NodeLinesComeInOneReadEachForTheNodeItNames) {
  std::vector<std::string> lines;
  for (const auto& node : send_nodes()) {
    auto line = x32->read_scene_node(node);
    ASSERT_OK(line);
    lines.push_back(*line);
  }
  struct Case {
    const char* name;
    std::function<void(x32sim::Faults&)> faults;
    std::vector<std::size_t> missing;  // the sends whose line does not come
  };
  const std::vector<std::size_t> every{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  const std::vector<Case> cases{
      {"nothing else", [](x32sim::Faults&) {}, {}},
      {"another sender first", [](x32sim::Faults& f) { f.other_port = x32sim::OtherPort::kBefore; }, {}},
      {"previous answer first", [](x32sim::Faults& f) { f.stale_answer_first = true; }, {}},
      {"garbage first", [](x32sim::Faults& f) { f.garbage_before_answer = {Bytes{'/', 'c', 'h'}}; }, {}},
      {"lines without their slash", [](x32sim::Faults& f) { f.node_text_without_slash = true; }, {}},
      {"answers at node", [](x32sim::Faults& f) { f.node_address_without_slash = true; }, {}},
      {"first answer lost", [](x32sim::Faults& f) { f.drop_answers = 1; }, {0}},
      {"one node silent", [](x32sim::Faults& f) { f.scene.silent_nodes = {"/ch/20/mix/03"}; }, {3}},
      {"answers from another sender only", [](x32sim::Faults& f) { f.other_port = x32sim::OtherPort::kOnly; }, every},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const auto started = faults_only(row.faults);
    auto read = x32->read_node_lines(send_nodes());
    ASSERT_OK(read);
    ASSERT_EQ(read->size(), 16u);
    for (std::size_t i = 0; i < 16; ++i) {
      const bool missing = std::find(row.missing.begin(), row.missing.end(), i) != row.missing.end();
      EXPECT_EQ((*read)[i], missing ? std::nullopt : std::optional<std::string>(lines[i])) << i;
    }
    std::vector<std::string> bare;
    for (const auto& node : send_nodes()) bare.push_back(node.substr(1));
    EXPECT_EQ(testing::sim_node_requests(*sim), bare);
    EXPECT_TRUE(queries().empty());
    EXPECT_EQ(clock->steady_now(), started + 4ms * 15);
    EXPECT_EQ(x32->next_send(), started + 4ms * 16);
  }
  sim->set_faults({});
  sim->clear_log();
  EXPECT_FAILS_WITH(x32->read_node_lines(std::vector<std::string>{"/ch/17/mix/03", "ch/18/mix/03"}),
                    "Scènenode ongeldig");
  EXPECT_TRUE(sim->log().empty());
}

// Every place of a send on the mixer's grids, each level position of 160 and each pan position of
// 100, reads from the send's node line as the place its own three values give it: the line's
// tenth of a dB tells every level position apart.
TEST_F(ReadTogether, ASendsNodeLineShowsItsPlaceOnTheGrids) {
  const std::string node = send_node(channel_prefix(17), kBus);
  for (int step = 0; step <= 160; ++step) {
    SCOPED_TRACE(step);
    sim->set(send_address(channel_prefix(17), kBus, "level"), {Arg::Float(static_cast<float>(step / 160.0))});
    sim->set(send_address(channel_prefix(17), kBus, "pan"), {Arg::Float(static_cast<float>((step % 101) / 100.0))});
    sim->set(send_address(channel_prefix(17), kBus, "on"), {Arg::Int(step % 2)});
    auto send = x32->get_send(17, kBus);
    ASSERT_OK(send);
    EXPECT_EQ(send_grid(*send), (SendGrid{step, step % 101, step % 2 == 1}));
    auto line = x32->read_scene_node(node);
    ASSERT_OK(line);
    EXPECT_EQ(send_line_grid(*line), send_grid(*send)) << *line;
  }
}

TEST(SendLine, ReadsOnLevelAndPanAndNothingElse) {
  struct Case {
    const char* line;
    std::optional<SendGrid> grid;
  };
  const std::vector<Case> cases{
      {"/ch/17/mix/05 ON -10.0 +0 POST 0", SendGrid{80, 50, true}},
      {"/ch/17/mix/05 OFF -oo -100 POST 0", SendGrid{0, 0, false}},
      {"/ch/17/mix/05\tON   +10.0 +100", SendGrid{160, 100, true}},
      {"/ch/17/mix/05 ON -9.7 +4 PRE 1", SendGrid{81, 52, true}},
      {"/ch/17/mix/05 ON -87.0 -2", SendGrid{1, 49, true}},
      {"/ch/17/mix/05 ON -10.0", std::nullopt},
      {"/ch/17/mix/05 on -10.0 +0", std::nullopt},
      {"/ch/17/mix/05 ON loud +0", std::nullopt},
      {"/ch/17/mix/05 ON -10,0 +0", std::nullopt},
      {"/ch/17/mix/05 ON -10.0 +101", std::nullopt},
      {"/ch/17/mix/05 ON -10.0 nan", std::nullopt},
      {"/ch/17/mix/05 ON -oo inf", std::nullopt},
  };
  for (const auto& row : cases) {
    EXPECT_EQ(send_line_grid(row.line), row.grid) << row.line;
  }
}

// A clock that another thread keeps moving on (a worker pausing on the same clock) closes every
// window at once; the answers that are still coming in are taken all the same.
TEST_F(ReadTogether, AnswersStillComingWhenAnotherThreadMovesTheClockCount) {
  std::atomic<bool> running{true};
  std::thread mover([&] {
    while (running.load()) clock->advance(1s);
  });
  auto read = x32->read_channel_sends(kBus);
  running = false;
  mover.join();
  ASSERT_OK(read);
  EXPECT_EQ(std::vector<Send>(read->sends.begin(), read->sends.end()), expected);
}

}  // namespace
}  // namespace korvala_core::osc
