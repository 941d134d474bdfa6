// Two bridges with the real Avahi responder on a link laid out inside a private network
// namespace: each announces itself and lists the other (and itself) among its endpoints, and a
// revocation on one reaches the other's sessions.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "server/bridge_fixture.hpp"

#include <veltra_browser_bridge/testing/test_browser.hpp>

#include <veltra_browser_bridge/server/endpoints.hpp>
#include <veltra_browser_bridge/server/mdns.hpp>
#include <veltra_browser_bridge/server/online.hpp>
#include <veltra_support/testing/network_namespace.hpp>

namespace bridge_test {
namespace {

using veltra_browser_bridge::testing::Browser;

// Runs each test twice over: the outer run starts the same test again inside a network namespace
// and checks its exit code, and the inner run does the work. The first test builds bare bridge
// states with their announcements and polls both endpoint tables until they agree. The second
// starts whole services from saved configs, pairs a browser with one, uses the grant on the other
// and then revokes it. Endpoint tables fill in the background, so listings are polled against a
// deadline before anything is built on them.
constexpr const char* kInner = "VELTRA_BRIDGE_MDNS_NAMESPACE";
// One veth pair; 192.168.50.1 is this machine's only address that mDNS runs on.
constexpr const char* kLink =
    "ip link set lo up && ip link add v0 type veth peer name v1 && ip link set v1 up && ip link set v0 up"
    " && ip addr add 192.168.50.1/24 brd + dev v0";

struct BridgeMdnsNamespaceTest : BridgeFixture {
  // Takes the fixture's options and swaps the responder alone, so the remaining settings stay
  // equal to those of the in-process tests.
  server::ServiceOptions real_options() const {
    auto real = options();
    real.mdns = veltra_network::mdns::avahi_mdns_without_host_name;
    return real;
  }
  // Each call takes a fresh config_with_bundle(), and the tests count on two calls giving
  // different bridge ids under one root. Both states are given the same path.
  std::shared_ptr<server::Inner> bridge() {
    return std::make_shared<server::Inner>(path, std::nullopt, handler, config_with_bundle(), real_options());
  }

  // A failed lookup gives an empty list, so a polling caller sees a mismatch and tries again. The
  // ids keep the order endpoints() returns, which the tests compare with a sorted vector.
  std::vector<std::string> listed_ids(server::Inner& inner, const std::string& root) const {
    std::vector<std::string> out;
    if (auto listed = server::endpoints(inner, root, "band-1", "mix"); listed.ok())
      for (const auto& endpoint : *listed) out.push_back(endpoint.id);
    return out;
  }

  // A whole bridge service in a folder of its own, its online server on a free port of the
  // namespace, announced as a bridge on its own port would announce itself.
  struct Running {
    // Members are destroyed in reverse order, so `announced` goes before the service it announces.
    std::optional<server::Service> service;
    std::unique_ptr<veltra_network::mdns::Mdns> announced;
    std::string id;
    std::string host;
    std::uint16_t port = 0;
  };
  // Fills a Running passed by reference because the ASSERT macros return without a value and need
  // a void function.
  void run(Running& bridge, const std::string& folder_name) {
    online_server = true;
    const auto own_path = folder.path() / folder_name / "browser-bridge.json";
    const server::Config config = config_with_bundle();
    // Service::create receives a path and no config, so the file must exist first. The same config
    // supplies the id, host and announcement below, which keeps them in step with the running
    // service.
    ASSERT_OK(server::save(own_path, config));
    // Port 0 lets the system pick a free port, so two services can run side by side in one
    // namespace.
    auto created = server::Service::create("mix", own_path, handler, server::BindAddress{"0.0.0.0", 0}, real_options());
    ASSERT_OK(created);
    bridge.service.emplace(std::move(*created));
    const auto inner = bridge.service->inner();
    opened.push_back(inner);
    // The port stays 0 until the online server has one; announcing earlier would publish port 0.
    ASSERT_TRUE(veltra_testing::eventually([&] { return inner->online_port.load() != 0; }));
    bridge.id = config.identity.id;
    bridge.host = identity::host_name(bridge.id, "mix");
    bridge.port = static_cast<std::uint16_t>(inner->online_port.load());
    auto announced = server::advertise(inner, config.identity, bridge.port);
    ASSERT_OK(announced);
    bridge.announced = std::move(*announced);
  }
  veltra_browser_bridge::testing::WebTarget target(const Running& bridge) const {
    return {bridge.port, pki.root_pem(), bridge.host, std::string(server::web_origin())};
  }
};

TEST_F(BridgeMdnsNamespaceTest, TwoBridgesAnnounceThemselvesAndListEachOther) {
  // Outside the namespace the test reruns itself there, expects exit code 0 and stops; the lines
  // below belong to the inner run.
  if (!veltra_testing::in_network_namespace(kInner)) {
    EXPECT_EQ(veltra_testing::rerun_in_laid_out_namespace(kInner, kLink), 0)
        << "the run inside the network namespace failed (output above)";
    return;
  }
  auto a = bridge();
  auto b = bridge();
  const auto id_a = (*server::lock(a->config))->identity;
  const auto id_b = (*server::lock(b->config))->identity;
  // A's root serves for both listings, so B shows up only when its certificate comes from the same
  // root.
  const std::string root = id_a.bundle->root_hash;
  auto announced_a = server::advertise(a, id_a, 17772);
  ASSERT_OK(announced_a);
  auto announced_b = server::advertise(b, id_b, 17773);
  ASSERT_OK(announced_b);

  std::vector<std::string> both{id_a.id, id_b.id};
  std::sort(both.begin(), both.end());
  // Binds the root and hides the member of the same name; `this->` is needed because the plain
  // name would mean the lambda itself.
  const auto listed_ids = [&](server::Inner& inner) { return this->listed_ids(inner, root); };
  const auto clock = veltra_support::system_clock();
  const auto until = clock->steady_now() + std::chrono::seconds(30);
  // Stops as soon as both tables are complete or after 30 seconds. The loop itself judges nothing:
  // the two assertions after it decide.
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
  // Compares the dumped text, so key order counts too. The address list is part of the Endpoint
  // but not of its JSON.
  EXPECT_EQ(server::endpoint_json(*of_b).dump(),
            R"({"id":")" + id_b.id + R"(","host":")" + id_b.id + R"(.mix.veltra.local","port":17773,"service":"mix","root":")" +
                root + R"(","namespace":"band-1"})");

  // B stops announcing: A forgets it.
  announced_b->reset();
  const auto gone_until = clock->steady_now() + std::chrono::seconds(30);
  // Waits for exactly A's own id: an empty list, as a failed lookup would give, does not pass.
  while (clock->steady_now() < gone_until && listed_ids(*a) != std::vector<std::string>{id_a.id})
    clock->sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(listed_ids(*a), std::vector<std::string>{id_a.id});
}

TEST_F(BridgeMdnsNamespaceTest, ARevokeOnOneBridgeEndsTheSessionOfThatGrantOnTheOther) {
  if (!veltra_testing::in_network_namespace(kInner)) {
    EXPECT_EQ(veltra_testing::rerun_in_laid_out_namespace(kInner, kLink), 0)
        << "the run inside the network namespace failed (output above)";
    return;
  }
  Running a, b;
  run(a, "a");
  run(b, "b");
  const std::string root = (*server::lock(a.service->inner()->config))->identity.bundle->root_hash;
  std::vector<std::string> both{a.id, b.id};
  std::sort(both.begin(), both.end());
  // B's list is the one to wait for, since B has to find A before it can fetch A's revocations.
  ASSERT_TRUE(veltra_testing::eventually([&] { return listed_ids(*b.service->inner(), root) == both; }));

  // The browser pairs with A, then reaches B with A's grant.
  auto answer = a.service->api("bridge/pair", {{"member", "Velko"}});
  ASSERT_OK(answer);
  Browser on_a;
  on_a.connect(target(a));
  on_a.introduce(on_a.pair_frame(pairing_token(*answer)));
  ASSERT_EQ(on_a.ready["type"], "ready") << on_a.ready.dump();
  Browser on_b;
  // The second browser takes over id and key, so B meets the same browser that A gave the grant
  // to. B itself never handled a pairing.
  on_b.id = on_a.id;
  on_b.key = on_a.key;
  on_b.connect(target(b));
  on_b.introduce(Browser::auth_frame(*on_a.grant));
  ASSERT_EQ(on_b.ready["type"], "ready") << on_b.ready.dump();
  EXPECT_EQ(on_b.ready["bridge"], b.id);
  EXPECT_EQ(on_b.ready["member"], "Velko");

  // Revoked on A: A's session ends at its next tick, and B's once B's revocation worker has
  // fetched A's record from A's "/v1/revocations".
  const std::string grant = grants::read_claims(on_a.grant->payload)->id;
  ASSERT_OK(a.service->api("bridge/revoke", {{"id", grant}}));
  EXPECT_EQ(on_a.end_text(), "Webkoppeling is gestopt of ingetrokken");
  EXPECT_EQ(on_b.end_text(), "Webkoppeling is gestopt of ingetrokken");
  const auto stored = (*server::lock(b.service->inner()->config))->revoked;
  // One entry: fetching A's record must not store it twice.
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0], (*server::lock(a.service->inner()->config))->revoked.at(0));
  // Reads back the file in B's own folder, which shows that the fetched revocation was saved and
  // not just held in memory.
  EXPECT_EQ(server::read_config(veltra_testing::read_file(folder.path() / "b" / "browser-bridge.json"))->revoked, stored);

  // The grant no longer opens a session on B.
  Browser again;
  // Same id, key and grant as the session that B accepted earlier, so the revocation is what has
  // changed.
  again.id = on_a.id;
  again.key = on_a.key;
  again.connect(target(b));
  again.introduce(Browser::auth_frame(*on_a.grant));
  EXPECT_EQ(again.ready.value("error", ""), "Webkoppeling is gestopt of ingetrokken") << again.ready.dump();
}

}  // namespace
}  // namespace bridge_test
