// The link flip fault: the link answers its old value the given number of times, then the other.
#include <x32sim/link_flip.hpp>
#include <x32sim/simulator.hpp>

#include <gtest/gtest.h>

namespace x32sim {
namespace {

using korvala_core::osc::Arg;
using korvala_core::osc::Ipv4;
using korvala_core::osc::UdpSocket;

TEST(LinkFlip, TurnsOverAfterTheGivenAnswers) {
  auto started = Simulator::start();
  ASSERT_TRUE(started.ok());
  auto& sim = **started;
  sim.set("/config/chlink/29-30", {Arg::Int(1)});
  // The count runs over answers given, not over time: with 2, the first two queries still read 1
  // and the third and fourth read 0.
  flip_link_after(sim, "/config/chlink/29-30", 2);
  auto bound = UdpSocket::bind(Ipv4::loopback(), 0);
  ASSERT_TRUE(bound.ok());
  ASSERT_TRUE(bound->set_read_timeout(std::chrono::seconds(2)).ok());

  std::vector<int> answered;
  for (int query = 0; query < 4; ++query) {
    ASSERT_TRUE(bound->send_to(sim.endpoint(), korvala_core::osc::encode("/config/chlink/29-30", {})).ok());
    std::vector<std::uint8_t> buffer(1024);
    auto got = bound->receive(buffer);
    ASSERT_TRUE(got.ok() && *got);
    auto messages = korvala_core::osc::decode(std::span<const std::uint8_t>(buffer.data(), (*got)->size));
    ASSERT_TRUE(messages.ok() && messages->size() == 1);
    ASSERT_EQ((*messages)[0].args.size(), 1u);
    answered.push_back((*messages)[0].args[0].as_int());
  }
  EXPECT_EQ(answered, (std::vector<int>{1, 1, 0, 0}));

  ASSERT_TRUE(bound->send_to(sim.endpoint(), korvala_core::osc::encode("/config/chlink/29-30", {Arg::Int(1)})).ok());
  // The log holds queries as well as writes, so the four queries above and this write make five
  // entries. Without the wait, the read below could run ahead of the simulator's thread and still
  // see the flipped 0. The written 1 is kept after the flip.
  ASSERT_TRUE(sim.wait_for_log(5, std::chrono::seconds(2)));
  EXPECT_EQ(sim.get("/config/chlink/29-30"), (std::vector<Arg>{Arg::Int(1)}));
}

}  // namespace
}  // namespace x32sim
