// Reads of many mixer values at once: the queries leave at the client's pacing without waiting
// for each answer, answers are taken by their address, and only what did not answer is asked
// again. The client and the simulated mixer share a manual clock, so the pacing is checked on
// the client's own clock.
#include <korvala_core/osc/sends.hpp>

#include <atomic>
#include <chrono>
#include <functional>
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
    sim->set_faults({});
    sim->update_faults(row.faults);
    sim->clear_log();
    clock->advance(10ms);
    const auto started = clock->steady_now();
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
