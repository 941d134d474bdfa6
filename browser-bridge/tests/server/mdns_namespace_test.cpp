// Two bridges with the real Avahi responder on a link laid out inside a private network
// namespace: each announces itself and lists the other (and itself) among its endpoints.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "server/bridge_fixture.hpp"

#include <veltra_browser_bridge/server/endpoints.hpp>
#include <veltra_browser_bridge/server/mdns.hpp>
#include <veltra_support/testing/network_namespace.hpp>

namespace bridge_test {
namespace {

constexpr const char* kInner = "VELTRA_BRIDGE_MDNS_NAMESPACE";
// One veth pair; 192.168.50.1 is this machine's only address that mDNS runs on.
constexpr const char* kLink =
    "ip link set lo up && ip link add v0 type veth peer name v1 && ip link set v1 up && ip link set v0 up"
    " && ip addr add 192.168.50.1/24 brd + dev v0";

struct BridgeMdnsNamespaceTest : BridgeFixture {
  std::shared_ptr<server::Inner> bridge() {
    auto real = options();
    real.mdns = veltra_network::mdns::avahi_mdns_without_host_name;
    return std::make_shared<server::Inner>(path, std::nullopt, handler, config_with_bundle(), real);
  }
};

TEST_F(BridgeMdnsNamespaceTest, TwoBridgesAnnounceThemselvesAndListEachOther) {
  if (!veltra_testing::in_network_namespace(kInner)) {
    EXPECT_EQ(veltra_testing::rerun_in_laid_out_namespace(kInner, kLink), 0)
        << "the run inside the network namespace failed (output above)";
    return;
  }
  auto a = bridge();
  auto b = bridge();
  const auto id_a = (*server::lock(a->config))->identity;
  const auto id_b = (*server::lock(b->config))->identity;
  const std::string root = id_a.bundle->root_hash;
  auto announced_a = server::advertise(a, id_a, 17772);
  ASSERT_OK(announced_a);
  auto announced_b = server::advertise(b, id_b, 17773);
  ASSERT_OK(announced_b);

  std::vector<std::string> both{id_a.id, id_b.id};
  std::sort(both.begin(), both.end());
  const auto listed_ids = [&](server::Inner& inner) {
    std::vector<std::string> out;
    if (auto listed = server::endpoints(inner, root, "band-1", "mix"); listed.ok())
      for (const auto& endpoint : *listed) out.push_back(endpoint.id);
    return out;
  };
  const auto clock = veltra_support::system_clock();
  const auto until = clock->steady_now() + std::chrono::seconds(30);
  while (clock->steady_now() < until && (listed_ids(*a) != both || listed_ids(*b) != both))
    clock->sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(listed_ids(*a), both);
  ASSERT_EQ(listed_ids(*b), both);

  auto listed = server::endpoints(*a, root, "band-1", "mix");
  ASSERT_OK(listed);
  const auto of_b = std::find_if(listed->begin(), listed->end(), [&](const auto& e) { return e.id == id_b.id; });
  ASSERT_NE(of_b, listed->end());
  EXPECT_EQ(*of_b, (server::Endpoint{id_b.id, id_b.id + ".mix.veltra.local", 17773, "mix", root, "band-1",
                                     {0xC0A83201u}}));
  EXPECT_EQ(server::endpoint_json(*of_b).dump(),
            R"({"id":")" + id_b.id + R"(","host":")" + id_b.id + R"(.mix.veltra.local","port":17773,"service":"mix","root":")" +
                root + R"(","namespace":"band-1"})");

  // B stops announcing: A forgets it.
  announced_b->reset();
  const auto gone_until = clock->steady_now() + std::chrono::seconds(30);
  while (clock->steady_now() < gone_until && listed_ids(*a) != std::vector<std::string>{id_a.id})
    clock->sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(listed_ids(*a), std::vector<std::string>{id_a.id});
}

}  // namespace
}  // namespace bridge_test
