// The meter workers against a bare UDP socket standing in for the mixer (exact packets, exact
// filters) and against the simulated mixer's stream.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include <korvala_core/osc/message.hpp>
#include <korvala_core/soundcheck_meter/meter_worker.hpp>
#include <veltra_support/testing/matchers.hpp>
#include <x32sim/meters.hpp>
#include <x32sim/simulator.hpp>

namespace {

using korvala_core::osc::Arg;
using korvala_core::osc::Bytes;
using korvala_core::osc::Endpoint;
using korvala_core::osc::Ipv4;
using korvala_core::osc::UdpSocket;
using korvala_core::soundcheck_meter::FullMeterWorker;
using korvala_core::soundcheck_meter::MeterWorker;

std::array<float, 70> silence() { return {}; }

// A meter packet exactly as the mixer sends it, with room to break it.
Bytes packet(const std::array<float, 70>& values, std::uint32_t blob_length = 284, std::uint32_t count = 70) {
  Bytes out = korvala_core::osc::encode("/meters/0", {Arg::Blob(Bytes(284, 0))});
  out.resize(16);
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(blob_length >> shift));
  const auto little = [&](std::uint32_t word) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(word >> shift));
  };
  little(count);
  for (const float v : values) little(std::bit_cast<std::uint32_t>(v));
  return out;
}

// Waits (real time, through the clock seam) until `done` holds; false after a generous limit.
template <class F>
bool eventually(F done) {
  auto clock = veltra_support::system_clock();
  const auto give_up = clock->steady_now() + std::chrono::seconds(30);
  while (!done()) {
    if (clock->steady_now() >= give_up) return false;
    clock->sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A bare socket as the mixer: it learns the worker's port from the subscription.
class FakeMixer {
 public:
  FakeMixer() : socket_(UdpSocket::bind(Ipv4::loopback(), 0).value()) {}
  Endpoint endpoint() const { return {Ipv4::loopback(), socket_.local_port()}; }
  // The next datagram, which must be the subscription; remembers where it came from.
  void expect_subscription() {
    std::optional<korvala_core::osc::Received> got;
    ASSERT_TRUE(eventually([&] {
      auto waiting = socket_.receive_waiting(buffer_);
      if (waiting.ok() && waiting->has_value()) got = **waiting;
      return got.has_value();
    }));
    worker_ = got->from.endpoint;
    EXPECT_EQ(Bytes(buffer_.begin(), buffer_.begin() + static_cast<long>(got->size)),
              korvala_core::osc::encode("/meters", {Arg::Text("/meters/0")}));
  }
  bool subscription_waiting() {
    const auto got = socket_.receive_waiting(buffer_);
    return got.ok() && got->has_value();
  }
  void send(const Bytes& datagram) { ASSERT_OK(socket_.send_to(worker_, datagram)); }
  Endpoint worker() const { return worker_; }

 private:
  UdpSocket socket_;
  Endpoint worker_;
  std::array<std::uint8_t, 2048> buffer_{};
};

TEST(MeterWorker, TakesOnlyExactMeterPacketsFromTheMixersPort) {
  FakeMixer mixer;
  auto worker = MeterWorker::start(mixer.endpoint());
  ASSERT_OK(worker);
  mixer.expect_subscription();

  auto first = silence();
  first[0] = 0.25f;
  first[16] = 1.0f;
  first[17] = 0.5f;
  first[18] = 8.0f;
  first[19] = 1e-7f;
  first[20] = -0.0f;
  mixer.send(packet(first));

  struct Bad {
    const char* name;
    Bytes datagram;
  };
  auto with = [](std::size_t index, float value) {
    auto values = silence();
    values[index] = value;
    return values;
  };
  Bytes longer = packet(silence());
  longer.push_back(0);
  Bytes shorter = packet(silence());
  shorter.pop_back();
  Bytes other_address = packet(silence());
  other_address[8] = '1';
  const std::vector<Bad> bad = {
      {"303 bytes", shorter},
      {"305 bytes", longer},
      {"blob length 283", packet(silence(), 283)},
      {"blob length 285", packet(silence(), 285)},
      {"count 69", packet(silence(), 284, 69)},
      {"count 71", packet(silence(), 284, 71)},
      {"another bank", other_address},
      {"NaN among the unused values", packet(with(45, std::numeric_limits<float>::quiet_NaN()))},
      {"infinity", packet(with(16, std::numeric_limits<float>::infinity()))},
      {"-1.0", packet(with(3, -1.0f))},
      {"8.5", packet(with(69, 8.5f))},
  };
  for (const Bad& b : bad) mixer.send(b.datagram);
  // The right address from another port.
  auto stranger = UdpSocket::bind(Ipv4::loopback(), 0);
  ASSERT_OK(stranger);
  ASSERT_OK(stranger->send_to(mixer.worker(), packet(silence())));
  auto last = silence();
  last[31] = 1.0f;
  mixer.send(packet(last));

  ASSERT_TRUE(eventually([&] { return worker->accepted() >= 2; }));
  EXPECT_EQ(worker->accepted(), 2u);
  const auto a = worker->try_take();
  const auto b = worker->try_take();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(worker->try_take());
  EXPECT_EQ(a->levels_db[0], 0.0);  // value 16 is input channel 17
  EXPECT_NEAR(a->levels_db[1], -6.0206, 1e-4);
  EXPECT_NEAR(a->levels_db[2], 18.0618, 1e-4);
  EXPECT_EQ(a->levels_db[3], -120.0);  // -140 dB is held at the floor
  EXPECT_EQ(a->levels_db[4], -120.0);
  EXPECT_EQ(a->levels_db[15], -120.0);
  EXPECT_EQ(b->levels_db[15], 0.0);
  EXPECT_LE(a->elapsed_ms, b->elapsed_ms);
  EXPECT_LE(a->received_at, b->received_at);
}

TEST(MeterWorker, AFullChannelKeepsTheFirstThousandFrames) {
  FakeMixer mixer;
  auto worker = MeterWorker::start(mixer.endpoint());
  ASSERT_OK(worker);
  mixer.expect_subscription();
  constexpr std::uint64_t kSent = 1100;
  for (std::uint64_t i = 1; i <= kSent; ++i) {
    auto values = silence();
    values[16] = static_cast<float>(i) / 2048.0f;
    mixer.send(packet(values));
    // In bursts the socket's own buffer can hold, so only the channel can drop frames.
    if (i % 50 == 0) {
      ASSERT_TRUE(eventually([&] { return worker->accepted() == i; }));
    }
  }
  for (std::uint64_t i = 1; i <= 1000; ++i) {
    const auto frame = worker->try_take();
    ASSERT_TRUE(frame) << i;
    ASSERT_EQ(frame->levels_db[0], korvala_core::soundcheck_meter::level_db(static_cast<float>(i) / 2048.0f)) << i;
  }
  EXPECT_FALSE(worker->try_take());
  EXPECT_EQ(worker->accepted(), kSent);
}

// On a manual clock the subscription is renewed 2,900 ms after the last one, never sooner, and
// a frame's time counts from the worker's start.
TEST(MeterWorker, RenewsEveryTwoPointNineSeconds) {
  auto clock = std::make_shared<veltra_support::ManualClock>();
  FakeMixer mixer;
  auto worker = MeterWorker::start(mixer.endpoint(), clock);
  ASSERT_OK(worker);
  mixer.expect_subscription();
  for (std::uint64_t round = 1; round <= 2; ++round) {
    clock->advance(std::chrono::milliseconds(2899));
    mixer.send(packet(silence()));
    ASSERT_TRUE(eventually([&] { return worker->accepted() == 2 * round - 1; }));
    EXPECT_EQ(worker->try_take()->elapsed_ms, 2900 * (round - 1) + 2899);
    // The frame was taken after the renewal check of its pass, so a renewal would be here already.
    EXPECT_FALSE(mixer.subscription_waiting());
    clock->advance(std::chrono::milliseconds(1));
    mixer.expect_subscription();
    mixer.send(packet(silence()));
    ASSERT_TRUE(eventually([&] { return worker->accepted() == 2 * round; }));
    EXPECT_EQ(worker->try_take()->elapsed_ms, 2900 * round);
  }
}

TEST(MeterWorker, DroppingStopsTheThreadAndClosesTheSocket) {
  FakeMixer mixer;
  std::uint16_t port = 0;
  {
    auto worker = MeterWorker::start(mixer.endpoint());
    ASSERT_OK(worker);
    mixer.expect_subscription();
    port = worker->local_port();
    mixer.send(packet(silence()));
    ASSERT_TRUE(eventually([&] { return worker->accepted() == 1; }));
  }
  // The port is free again: the socket went with the handle.
  EXPECT_OK(UdpSocket::bind(Ipv4{0}, port));
  // A subscription that cannot be sent ends the thread at once; dropping it then returns.
  auto dead = MeterWorker::start(Endpoint{Ipv4::loopback(), 0});
  ASSERT_OK(dead);
  EXPECT_FALSE(dead->try_take());
}

TEST(FullMeterWorker, CarriesInputsOneToThirtyTwoAndTheAuxInputs) {
  FakeMixer mixer;
  auto worker = FullMeterWorker::start(mixer.endpoint());
  ASSERT_OK(worker);
  mixer.expect_subscription();
  auto values = silence();
  values[0] = 1.0f;
  values[16] = 0.5f;
  values[39] = 1.0f;
  values[40] = 1.0f;
  mixer.send(packet(values));
  ASSERT_TRUE(eventually([&] { return worker->accepted() == 1; }));
  const auto frame = worker->try_take();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->levels_db[0], 0.0);
  EXPECT_NEAR(frame->levels_db[16], -6.0206, 1e-4);
  EXPECT_EQ(frame->levels_db[1], -120.0);
  EXPECT_EQ(frame->levels_db[39], 0.0);  // aux input 8
}

// The simulated mixer's stream as the worker sees it: levels as set, faulty packets dropped.
TEST(MeterWorker, FollowsTheSimulatedStream) {
  auto sim = x32sim::Simulator::start();
  ASSERT_OK(sim);
  x32sim::set_meter_value(**sim, 16, 1.0f);
  auto worker = MeterWorker::start((*sim)->endpoint());
  ASSERT_OK(worker);
  ASSERT_TRUE(eventually([&] { return worker->accepted() >= 3; }));
  const auto frame = worker->try_take();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->levels_db[0], 0.0);
  EXPECT_EQ(frame->levels_db[1], -120.0);

  // A worker subscribed while the stream is faulty takes nothing of it.
  for (const auto faults : {x32sim::MeterFaults{.short_packets = true}, x32sim::MeterFaults{.nan_value = true}}) {
    x32sim::set_meter_faults(**sim, faults);
    auto faulty = MeterWorker::start((*sim)->endpoint());
    ASSERT_OK(faulty);
    const auto sent = x32sim::meter_frames_sent(**sim);
    ASSERT_TRUE(eventually([&] { return x32sim::meter_frames_sent(**sim) >= sent + 20; }));
    EXPECT_EQ(faulty->accepted(), 0u);
  }
}

}  // namespace
