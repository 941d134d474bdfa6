/*
 * Reads channel and bus labels from a simulated mixer that answers with the values set on it and
 * logs each query, so both the labels and the traffic can be checked. read and read_with run on
 * the caller's thread; Refresh does the reading on a worker, whose outcome is collected with poll.
 * The later tests cover how that worker ends: by finishing, by stop, by a failed read or by
 * dropping its handle.
 */
#include <korvala_core/presentation/labels_read.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>
#include <vector>

#include "osc/sim_fixture.hpp"

namespace korvala_core::presentation {
namespace {

using osc::Arg;
using osc::testing::SimTest;

class LabelRead : public SimTest {
 protected:
  osc::X32 mixer() { return client(); }
};

// Channels 17 to 32 and buses 1 to 6 and 9 to 12 make 26 strips, each asked for its name and then
// its colour: 26 x 2 = 52 queries.
TEST_F(LabelRead, ReadsSixteenChannelsAndTenBusesIn52Queries) {
  sim->set("/ch/17/config/name", {Arg::Text("Kick")});
  sim->set("/ch/17/config/color", {Arg::Int(15)});
  sim->set("/bus/01/config/name", {Arg::Text("Tolvane")});
  // A colour may arrive as a float as long as it is whole: 7.0 is stored as 7.
  sim->set("/bus/01/config/color", {Arg::Float(7.0f)});
  sim->set("/bus/12/config/name", {Arg::Text("Zeft in-ear \xC3\xA9")});
  osc::X32 x32 = mixer();
  auto labels = read(x32);
  ASSERT_OK(labels);
  ASSERT_EQ(labels->channels.size(), 16u);
  ASSERT_EQ(labels->buses.size(), 10u);
  EXPECT_EQ(labels->channels.begin()->first, 17);
  EXPECT_EQ(labels->channels.rbegin()->first, 32);
  EXPECT_EQ(labels->channels.at(17), (Label{"Kick", 15}));
  EXPECT_EQ(labels->channels.at(18), (Label{"", 0}));
  EXPECT_EQ(labels->buses.at(1), (Label{"Tolvane", 7}));
  EXPECT_EQ(labels->buses.at(12).name, "Zeft in-ear \xC3\xA9");
  EXPECT_EQ(labels->buses.count(7), 0u);
  EXPECT_EQ(labels->buses.count(8), 0u);

  const auto log = sim->log();
  ASSERT_EQ(log.size(), 52u);
  EXPECT_EQ(log[0].address, "/ch/17/config/name");
  EXPECT_EQ(log[1].address, "/ch/17/config/color");
  // The 16 channels take entries 0 to 31, so the buses start at 32. Buses 1 to 6 fill 32 to 43,
  // and because 7 and 8 are skipped, entry 44 is already bus 9.
  EXPECT_EQ(log[32].address, "/bus/01/config/name");
  EXPECT_EQ(log[44].address, "/bus/09/config/name");
  EXPECT_EQ(log[51].address, "/bus/12/config/color");
  EXPECT_OK(Labels::validate(*labels));
}

TEST_F(LabelRead, NamesAreCheckedForLengthAndControlCharacters) {
  struct Case {
    std::string name;
    bool accepted;
  };
  // The limit is 48 characters, not bytes, so a two-byte letter as the 48th still passes. The C1
  // case is valid UTF-8 whose bytes both lie above 0x7F, so a check for bytes below 0x20 alone
  // would let it through.
  const std::vector<Case> cases{
      {std::string(48, 'a'), true},
      {std::string(47, 'a') + "\xC3\xA9", true},  // 48 characters, 49 bytes
      {std::string(49, 'a'), false},
      {"Kick\tIn", false},
      {"Kick\xC2\x85", false},  // C1 control
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim->set("/ch/17/config/name", {Arg::Text(c.name)});
    osc::X32 x32 = mixer();
    auto labels = read(x32);
    if (c.accepted) {
      ASSERT_OK(labels);
      EXPECT_EQ(labels->channels.at(17).name, c.name);
    } else {
      EXPECT_FAILS_WITH(labels, "X32-naam ongeldig: /ch/17/config/name");
    }
  }
  // A reply of the wrong type gets the same error as a bad text, rather than being turned into the
  // name "3".
  sim->set("/ch/17/config/name", {Arg::Int(3)});
  osc::X32 x32 = mixer();
  EXPECT_FAILS_WITH(read(x32), "X32-naam ongeldig: /ch/17/config/name");
}

TEST_F(LabelRead, ColoursMustBeWholeNumbersFromZeroToFifteen) {
  struct Case {
    std::vector<Arg> answer;
    std::string error;  // empty: accepted as 15
  };
  // Two errors are told apart. A value that is not a finite number gives the general numeric
  // message without an address; a number that is fractional or out of range, or a reply without a
  // value, gives the message naming the address. 15.5 is refused, not rounded.
  const std::vector<Case> cases{
      {{Arg::Int(15)}, ""},
      {{Arg::Float(15.0f)}, ""},
      {{Arg::Float(15.5f)}, "X32-kleur ongeldig: /ch/20/config/color"},
      {{Arg::Int(16)}, "X32-kleur ongeldig: /ch/20/config/color"},
      {{Arg::Int(-1)}, "X32-kleur ongeldig: /ch/20/config/color"},
      {{Arg::Float(std::numeric_limits<float>::infinity())}, "Ongeldige numerieke OSC-waarde"},
      {{Arg::Text("15")}, "Ongeldige numerieke OSC-waarde"},
      {{}, "X32-kleur ongeldig: /ch/20/config/color"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    sim->set("/ch/20/config/color", cases[i].answer);
    osc::X32 x32 = mixer();
    auto labels = read(x32);
    if (cases[i].error.empty()) {
      ASSERT_OK(labels);
      EXPECT_EQ(labels->channels.at(20).color, 15);
    } else {
      EXPECT_FAILS_WITH(labels, cases[i].error);
      EXPECT_FALSE(labels.error().uncertain);
    }
  }
  // The last case left channel 20 without a colour. The read ends at its first error, so channel
  // 20 must be valid again before bus 9 is reached.
  sim->set("/ch/20/config/color", {Arg::Int(1)});
  sim->set("/bus/09/config/color", {Arg::Int(1), Arg::Int(2)});
  osc::X32 x32 = mixer();
  EXPECT_FAILS_WITH(read(x32), "X32-kleur ongeldig: /bus/09/config/color");
}

TEST_F(LabelRead, StopFlagAndDeadlineEndTheRead) {
  osc::X32 x32 = mixer();
  // The flag is set before the read starts and the deadline is still 2 s away, so only the flag
  // can end it, and it does so before anything is sent.
  std::atomic<bool> stop{true};
  EXPECT_FAILS_WITH(read_with(stop, x32, x32.clock().steady_now() + std::chrono::seconds(2)),
                    "Labelverversing gestopt");
  EXPECT_TRUE(sim->log().empty());

  stop = false;
  // With the deadline already past, the error names the first query although that query never
  // left.
  EXPECT_FAILS_WITH(read_with(stop, x32, x32.clock().steady_now() - std::chrono::milliseconds(1)),
                    "Geen teruglezing van /ch/17/config/name");
  EXPECT_TRUE(sim->log().empty());

  // The same client completes a full read after the two that ended early: 16 channels + 10 buses =
  // 26.
  auto labels = read_with(stop, x32, x32.clock().steady_now() + std::chrono::seconds(2));
  ASSERT_OK(labels);
  EXPECT_EQ(labels->channels.size() + labels->buses.size(), 26u);
}

TEST_F(LabelRead, RefreshDeliversOnceAndAStoppedOneNothing) {
  sim->set("/bus/05/config/name", {Arg::Text("Velko")});
  auto refresh = Refresh::start(osc::Ipv4::loopback(), sim->port());
  EXPECT_EQ(refresh.port(), sim->port());
  // Waiting for the worker to end first makes the poll below certain to find the result instead of
  // kRunning.
  refresh.wait();
  auto taken = refresh.poll();
  ASSERT_EQ(taken.state, Refresh::State::kLabels);
  EXPECT_EQ(taken.labels.buses.at(5).name, "Velko");
  // The first poll hands the labels over; after that the refresh only reports that it has ended.
  EXPECT_EQ(refresh.poll().state, Refresh::State::kEnded);

  auto stopped = Refresh::start(osc::Ipv4::loopback(), sim->port());
  // The stop may land at any point of the worker's read. It must show as kEnded, not as kFailed
  // with the stop message that read_with returns.
  stopped.stop();
  stopped.wait();
  EXPECT_EQ(stopped.poll().state, Refresh::State::kEnded);
}

// Works on Linux only, through /proc. The descriptor opened for the listing itself is counted in
// each call, so it cancels out when two counts are compared.
std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// A refresh dropped while its worker waits for a silent mixer: the worker has ended (its socket
// is closed) once the handle is gone, so no worker runs on while the process ends.
TEST_F(LabelRead, DroppingARefreshEndsItsWorker) {
  sim->update_faults([](x32sim::Faults& faults) { faults.silent = true; });
  // Counted while the simulator is already running and before the refresh starts, so the worker's
  // socket is what could make the second count higher.
  const std::size_t before = open_descriptors();
  {
    auto refresh = Refresh::start(osc::Ipv4::loopback(), sim->port());
    ASSERT_TRUE(sim->wait_for_log(1, std::chrono::seconds(2)));  // the worker asked its first query
    EXPECT_EQ(refresh.poll().state, Refresh::State::kRunning);
  }
  EXPECT_EQ(open_descriptors(), before);
}

// A mixer that keeps sending other messages holds a receive window open until the clock reaches
// its end, and this clock never moves by itself: only the stop flag can end the worker, so a
// refresh that is dropped (under the Controller lock) does not wait for the window to pass.
TEST(LabelRefresh, AStopIsSeenInsideTheReceiveWindow) {
  using namespace std::chrono_literals;
  auto fake = osc::UdpSocket::bind(osc::Ipv4::loopback(), 0);
  ASSERT_OK(fake);
  // Bounds the wait for the worker's first query, so a worker that never asks cannot hang the
  // test.
  ASSERT_OK(fake->set_read_timeout(10s));
  auto refresh = Refresh::start(osc::Ipv4::loopback(), fake->local_port(),
                                std::make_shared<veltra_support::ManualClock>());
  std::vector<std::uint8_t> buffer(osc::X32::kBufferBytes);
  auto asked = fake->receive(buffer);
  ASSERT_OK(asked);
  ASSERT_TRUE(asked->has_value());
  // The worker's address is known only from the query it sends, and the chatter below needs it to
  // reach that socket.
  const osc::Endpoint worker = (*asked)->from.endpoint;

  std::atomic<bool> done{false};
  std::thread chatter([&] {
    const osc::Bytes other = osc::encode("/ch/18/config/name", {Arg::Text("Bas")});  // not what was asked
    while (!done) {
      (void)fake->send_to(worker, other);
      // Paced by the system clock, because the manual clock given to the worker stands still.
      veltra_support::system_clock()->sleep_for(2ms);
    }
  });
  refresh.stop();
  refresh.wait();
  // Set only after wait returns, so messages keep arriving for as long as the worker runs. The
  // join must follow before done and fake, both captured by reference, go out of scope.
  done = true;
  chatter.join();
  EXPECT_EQ(refresh.poll().state, Refresh::State::kEnded);
}

TEST_F(LabelRead, RefreshReportsTheErrorText) {
  // Channel 31 is the 15th channel, so its colour is the 30th query: the read fails after 29 good
  // answers, and poll gives the error text instead of partial labels.
  sim->set("/ch/31/config/color", {Arg::Int(99)});
  auto refresh = Refresh::start(osc::Ipv4::loopback(), sim->port());
  refresh.wait();
  auto taken = refresh.poll();
  ASSERT_EQ(taken.state, Refresh::State::kFailed);
  EXPECT_EQ(taken.error, "X32-kleur ongeldig: /ch/31/config/color");
}

}  // namespace
}  // namespace korvala_core::presentation
