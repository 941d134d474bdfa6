// The search on a network laid out inside a private namespace: a veth pair carrying
// 192.168.50.1/24 and the simulated mixer's 192.168.50.2/24, a second pair on a public range,
// and 203.0.113.7 on the loopback for a sender outside the private ranges.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <thread>

#include "discovery/fake_mdns.hpp"
#include "controller/namespace_fixture.hpp"

#include <korvala_core/discovery/service.hpp>
#include <korvala_core/osc/message.hpp>
#include <veltra_support/clock.hpp>

namespace korvala_core::testing {
namespace {

using nlohmann::json;
using osc::Endpoint;
using osc::Ipv4;
using osc::UdpSocket;

constexpr const char* kId = "0f8e2b1c-3d4a-4b5c-8d6e-7f8091a2b3c4";

class SearchNamespaceTest : public NamespaceTest {
 protected:
  std::string network_setup() const override {
    return "ip link set lo up && ip addr add 203.0.113.7/32 dev lo"
           " && ip link add v0 type veth peer name v1 && ip link set v1 up && ip link set v0 up"
           " && ip addr add 192.168.50.1/24 brd + dev v0 && ip addr add 192.168.50.2/24 brd + dev v0"
           " && ip link add p0 type veth peer name p1 && ip link set p1 up && ip link set p0 up"
           " && ip addr add 203.0.113.1/24 brd + dev p0";
  }

  template <class Done>
  bool wait_until(Done done, std::chrono::seconds limit) {
    const auto clock = veltra_support::system_clock();
    const auto until = clock->steady_now() + limit;
    while (clock->steady_now() < until) {
      if (done()) return true;
      clock->sleep_for(std::chrono::milliseconds(50));
    }
    return done();
  }
};

TEST_F(SearchNamespaceTest, ProbesOnlyThePrivateNetworksAndListsPrivateSenders) {
  KORVALA_IN_NAMESPACE();
  EXPECT_EQ(discovery::targets(),
            (std::vector<Endpoint>{{Ipv4::loopback(), 10023}, {*Ipv4::parse("192.168.50.255"), 10023}}));

  // A stand-in on 127.0.0.1:10023 answers properly and has a public address answer too.
  auto local = std::move(*UdpSocket::bind(Ipv4::loopback(), 10023));
  auto outside = std::move(*UdpSocket::bind(*Ipv4::parse("203.0.113.7"), 10023));
  ASSERT_OK(local.set_read_timeout(std::chrono::seconds(3)));
  std::thread replier([&] {
    std::array<std::uint8_t, 2048> buffer{};
    auto got = local.receive(buffer);
    if (!got.ok() || !got->has_value()) return;
    const auto info = osc::encode("/info", {osc::Arg::Text("V2.07"), osc::Arg::Text("Zaal"), osc::Arg::Text("X32C"),
                                            osc::Arg::Text("4.06")});
    const Endpoint probe = (*got)->from.endpoint;
    (void)outside.send_to({*Ipv4::parse("203.0.113.7"), probe.port}, info);
    (void)local.send_to(probe, info);
  });

  controller->discovery_mdns = fake_mdns(std::make_shared<FakeMdnsLog>());
  ASSERT_OK(call("network/start"));
  json status;
  EXPECT_TRUE(wait_until(
      [&] {
        auto read = call("network/status");
        status = read.ok() ? *read : json();
        return status.value("completed", false);
      },
      std::chrono::seconds(5)));
  replier.join();
  std::vector<std::string> hosts;
  for (const auto& mixer : status["mixers"]) hosts.push_back(mixer["host"].get<std::string>() + ":" +
                                                             std::to_string(mixer["port"].get<int>()));
  EXPECT_EQ(hosts, (std::vector<std::string>{"127.0.0.1:10023", "192.168.50.2:10023"})) << status.dump();
  EXPECT_EQ(status["error"], "");
}

// Interfaces whose broadcast addresses were set by hand: a public one, one in the private block
// but outside the interface's network, and a private address whose /8 network reaches into public
// space. Only the broadcast address of a network that is the interface's own and private counts.
class SearchBroadcastNamespaceTest : public NamespaceTest {
 protected:
  std::string network_setup() const override {
    return "ip link set lo up && ip addr add 192.168.50.2/32 dev lo"
           " && ip link add q0 type veth peer name q1 && ip link set q1 up && ip link set q0 up"
           " && ip addr add 10.9.0.1/24 broadcast 8.8.8.8 dev q0"
           " && ip addr add 10.30.0.1/24 broadcast 10.20.0.255 dev q0"
           " && ip addr add 172.16.5.1/8 brd + dev q0"
           " && ip addr add 192.168.7.1/24 brd + dev q0";
  }
};

TEST_F(SearchBroadcastNamespaceTest, BroadcastAddressesOutsideTheOwnPrivateNetworkAreNoTargets) {
  KORVALA_IN_NAMESPACE();
  EXPECT_EQ(discovery::targets(),
            (std::vector<Endpoint>{{Ipv4::loopback(), 10023}, {*Ipv4::parse("192.168.7.255"), 10023}}));
}

// The real responder: what it registers and reports back matches what the fake stands in for,
// and a Service sees its own announcement as a leading app.
TEST_F(SearchNamespaceTest, RealResponderMatchesTheFake) {
  KORVALA_IN_NAMESPACE();
  ::setenv("KORVALA_HEADLESS", "1", 1);
  ::setenv("KORVALA_DISCOVERY_TEST_TARGET", "none", 1);

  auto mdns = veltra_network::mdns::avahi_mdns();
  ASSERT_OK(mdns);
  ASSERT_OK((*mdns)->browse(discovery::kServiceType));
  const veltra_network::mdns::ServiceRegistration service{discovery::kServiceType,
                                               std::string("VELTRA-") + kId,
                                               std::string("veltra-") + kId + ".local.",
                                               17765,
                                               {{"version", "1"}, {"id", kId}, {"name", "Korvala beheer · 0f8e2b1c"}}};
  auto registered = (*mdns)->register_service(service);
  ASSERT_TRUE(registered.ok());
  auto log = std::make_shared<FakeMdnsLog>();
  FakeMdns fake(log);
  auto faked = fake.register_service(service);
  ASSERT_TRUE(faked.ok());
  EXPECT_EQ(*registered, *faked);

  std::optional<veltra_network::mdns::ResolvedService> seen;
  EXPECT_TRUE(wait_until(
      [&] {
        for (auto& event : (*mdns)->take_events(128))
          if (auto* resolved = std::get_if<veltra_network::mdns::ResolvedService>(&event)) seen = *resolved;
        return seen.has_value();
      },
      std::chrono::seconds(15)));
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->full_name, *registered);
  EXPECT_EQ(seen->port, 17765);
  EXPECT_EQ(seen->host_name, std::string("veltra-") + kId + ".local.");
  EXPECT_EQ(seen->txt, (std::map<std::string, std::string>{
                           {"version", "1"}, {"id", kId}, {"name", "Korvala beheer · 0f8e2b1c"}}));
  EXPECT_FALSE(seen->addresses.empty());
  mdns->reset();

  auto search = discovery::Service::start();
  ASSERT_OK(search);
  ASSERT_OK(search->advertise(std::make_pair(std::string(kId), std::uint16_t{17765})));
  EXPECT_TRUE(wait_until(
      [&] {
        search->poll();
        return !search->managers().empty();
      },
      std::chrono::seconds(15)));
  const auto managers = search->managers();
  ASSERT_EQ(managers.size(), 1u);
  EXPECT_EQ(managers[0].id, kId);
  EXPECT_EQ(managers[0].port, 17765);
  EXPECT_EQ(managers[0].name, "Korvala beheer · 0f8e2b1c");
  ::unsetenv("KORVALA_HEADLESS");
  ::unsetenv("KORVALA_DISCOVERY_TEST_TARGET");
}

}  // namespace
}  // namespace korvala_core::testing
