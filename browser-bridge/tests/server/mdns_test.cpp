// The bridge's mDNS announcement, the reader of the band's announcements and the endpoint table,
// with responders on an in-process link (the fake is held to Avahi by the network library's
// namespace test; the real responder runs in mdns_namespace_test.cpp).
#include <gtest/gtest.h>

#include <functional>

#include "server/bridge_fixture.hpp"

#include <veltra_browser_bridge/server/endpoints.hpp>
#include <veltra_browser_bridge/server/mdns.hpp>
#include <veltra_network/testing/fake_mdns_network.hpp>

namespace bridge_test {
namespace {

namespace mdns = veltra_network::mdns;
using veltra_network::testing::FakeMdnsNetwork;

// Checks announcements in three layers: building and reading a single one, applying browse events
// to a bridge's endpoint table, and whole bridges that advertise on a shared fake link. The first
// two layers call the functions directly and need no waiting. In the third a browse thread fills
// the table, so those tests poll with a deadline. Failure cases set switches on the link, which
// stay set until they are cleared.
constexpr const char* kOther = "5d1c7e2a-9b3f-4c8d-a1e6-0f2b3c4d5e6f";
// 64 characters is the length the reader accepts; the tests below refuse 63 and 65.
const std::string kRoot(64, 'a');

// Builds an announcement the reader accepts, so a test can change one field and know what caused
// the outcome. The service goes into both the TXT record and the host name, because the reader
// wants them to agree. The address 0xC0A83205 is 192.168.50.5.
mdns::ResolvedService announcement_of(const std::string& id, const std::string& service = "mix") {
  return mdns::ResolvedService{"mix-" + id + "._veltra-web._tcp.local",
                               {{"id", id}, {"service", service}, {"root", kRoot}, {"namespace", "band-1"}},
                               {0xC0A83205u},
                               17772,
                               id + "." + service + ".veltra.local."};
}

// Adds bridges on the fixture's fake link plus helpers to poll their tables. Bridges made within
// one test share that link and so can hear each other.
struct MdnsFixture : BridgeFixture {
  // Shared state of a bridge whose responders join the fake link with `address`.
  std::shared_ptr<server::Inner> bridge(std::uint32_t address) {
    auto with_link = options();
    with_link.mdns = link->responder({address});
    return std::make_shared<server::Inner>(path, std::nullopt, handler, config_with_bundle(), with_link);
  }

  // Returns a copy, so the config lock is released on return and is not held while the test goes
  // on to advertise.
  identity::Identity bundled(const std::shared_ptr<server::Inner>& inner) {
    auto held = server::lock(inner->config);
    return (*held)->identity;
  }

  // Waits (at most 20 s) until `done` holds; the browse thread applies events on its own.
  static bool eventually(const std::function<bool()>& done) {
    const auto clock = veltra_support::system_clock();
    const auto until = clock->steady_now() + std::chrono::seconds(20);
    while (clock->steady_now() < until) {
      if (done()) return true;
      clock->sleep_for(std::chrono::milliseconds(20));
    }
    // One last look after the deadline, for a condition that became true during the final sleep.
    return done();
  }

  // An error also comes back as an empty list; a test that must tell the two apart calls
  // server::endpoints itself.
  static std::vector<std::string> ids(server::Inner& inner, const std::string& root) {
    std::vector<std::string> out;
    auto listed = server::endpoints(inner, root, "band-1", "mix");
    if (listed.ok())
      for (const auto& endpoint : *listed) out.push_back(endpoint.id);
    return out;
  }
};

TEST_F(MdnsFixture, AnnouncementNamesTheBridgeAndCarriesItsBand) {
  const auto bridge = config_with_bundle().identity;
  auto service = server::announcement(bridge, 17772);
  ASSERT_OK(service);
  // Type and host name end in a dot, while the instance is a bare label without the type.
  EXPECT_EQ(service->type, "_veltra-web._tcp.local.");
  EXPECT_EQ(service->instance, "mix-" + bridge.id);
  EXPECT_EQ(service->host_name, bridge.id + ".mix.veltra.local.");
  EXPECT_EQ(service->port, 17772);
  using Txt = std::vector<std::pair<std::string, std::string>>;
  // The TXT entries are a vector of pairs, so this comparison fixes their order as well as their
  // values.
  EXPECT_EQ(service->txt, (Txt{{"id", bridge.id}, {"service", "mix"}, {"root", bridge.bundle->root_hash},
                               {"namespace", "band-1"}}));
  EXPECT_EQ(bridge.bundle->root_hash.size(), 64u);

  // Without the bundle there is no root hash to announce, so the call must fail instead of
  // announcing an empty root.
  auto bare = bridge;
  bare.bundle.reset();
  EXPECT_FAILS_WITH(server::announcement(bare, 17772), "Brugcertificaat ontbreekt");
}

TEST_F(MdnsFixture, ReaderKeepsOnlyValidAnnouncementsOfBridges) {
  const std::string id = kOther;
  // Each case breaks one rule. Where the service or id changes, the host name changes along with
  // it: for "mixer" it becomes id.mixer.veltra.local. and still matches. Otherwise the host check
  // could cause the refusal and the rule under test would go unproven.
  const struct {
    const char* what;
    std::function<void(mdns::ResolvedService&)> change;
  } refused[] = {
      {"a root of 63 characters", [](auto& s) { s.txt["root"] = std::string(63, 'a'); }},
      {"a root of 65 characters", [](auto& s) { s.txt["root"] = std::string(65, 'a'); }},
      {"no root", [](auto& s) { s.txt.erase("root"); }},
      {"port 1023", [](auto& s) { s.port = 1023; }},
      {"service MIX", [&](auto& s) { s.txt["service"] = "MIX"; s.host_name = id + ".MIX.veltra.local."; }},
      {"service mixer", [&](auto& s) { s.txt["service"] = "mixer"; s.host_name = id + ".mixer.veltra.local."; }},
      {"no service", [&](auto& s) { s.txt.erase("service"); s.host_name = id + "..veltra.local."; }},
      {"a host without the final dot", [&](auto& s) { s.host_name = id + ".mix.veltra.local"; }},
      {"a host of another bridge", [](auto& s) { s.host_name = std::string(kOther).replace(0, 1, "6") + ".mix.veltra.local."; }},
      {"a host of another service", [&](auto& s) { s.host_name = id + ".tavendro.veltra.local."; }},
      {"an id that is no UUID", [](auto& s) {
         // Id and host agree here as well, which leaves the form of the id as the reason for
         // refusal.
         s.txt["id"] = "mix-bridge-1";
         s.host_name = "mix-bridge-1.mix.veltra.local.";
       }},
      {"no id", [](auto& s) { s.txt.erase("id"); s.host_name = ".mix.veltra.local."; }},
  };
  for (const auto& [what, change] : refused) {
    SCOPED_TRACE(what);
    // A fresh announcement for each case, so changes do not pile up.
    auto service = announcement_of(id);
    change(service);
    EXPECT_EQ(server::read_announcement(service), std::nullopt);
  }

  // The unchanged announcement passes, which ties the refusals above to their changes. The
  // endpoint's host has lost the final dot that the announcement must have.
  auto valid = server::read_announcement(announcement_of(id));
  ASSERT_TRUE(valid.has_value());
  EXPECT_EQ(*valid, (server::Endpoint{id, id + ".mix.veltra.local", 17772, "mix", kRoot, "band-1", {0xC0A83205u}}));

  // Another service is accepted too, and a missing namespace reads as an empty string. Port 1024
  // is the lowest accepted, next to the refused 1023 above.
  auto tavendro = announcement_of(id, "tavendro");
  tavendro.txt.erase("namespace");
  tavendro.port = 1024;
  auto library = server::read_announcement(tavendro);
  ASSERT_TRUE(library.has_value());
  EXPECT_EQ(library->service, "tavendro");
  EXPECT_EQ(library->namespace_, "");
  EXPECT_EQ(library->port, 1024);
}

TEST_F(MdnsFixture, ReaderKeepsAtMostEightLanAddresses) {
  auto outside = announcement_of(kOther);
  outside.addresses = {0x08080808u, 0xCB007107u, 0xAC200001u, 0xC0A90001u};  // public, 172.32/12's edge, 192.169
  auto empty = server::read_announcement(outside);
  // Having no usable address does not invalidate an announcement; the endpoint is kept with an
  // empty list.
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->addresses.empty());

  auto many = announcement_of(kOther);
  many.addresses = {0x08080808u};
  for (std::uint32_t i = 1; i <= 12; ++i) many.addresses.push_back(0xC0A83200u + i);
  auto eight = server::read_announcement(many);
  ASSERT_TRUE(eight.has_value());
  EXPECT_EQ(eight->addresses, (std::vector<std::uint32_t>{0xC0A83201u, 0xC0A83202u, 0xC0A83203u, 0xC0A83204u,
                                                          0xC0A83205u, 0xC0A83206u, 0xC0A83207u, 0xC0A83208u}));

  auto ranges = announcement_of(kOther);
  ranges.addresses = {0x0A000001u, 0xAC100001u, 0xAC1FFFFFu, 0xC0A80001u, 0xA9FE0001u, 0x7F000001u, 0x0B000001u};
  auto lan = server::read_announcement(ranges);
  ASSERT_TRUE(lan.has_value());
  EXPECT_EQ(lan->addresses, (std::vector<std::uint32_t>{0x0A000001u, 0xAC100001u, 0xAC1FFFFFu, 0xC0A80001u,
                                                        0xA9FE0001u, 0x7F000001u}));
}

TEST_F(MdnsFixture, BrowseEventsKeepTheTableWithinSixtyFourBridges) {
  auto inner = bridge(0xC0A83201u);
  server::apply_browse_event(*inner, announcement_of(kOther));
  auto moved = announcement_of(kOther);
  moved.port = 17800;
  // Same id, new port: the entry is replaced, so the list stays at one and shows 17800.
  server::apply_browse_event(*inner, moved);
  auto listed = server::endpoints(*inner, kRoot, "band-1", "mix");
  ASSERT_OK(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].port, 17800);

  // 63 more bridges fill the table; a 65th is ignored while a known one is still updated.
  std::vector<std::string> known{kOther};
  for (int i = 0; i < 63; ++i) {
    char id[40];
    // The prefix has 24 characters and the number 12, so 36 plus the terminator fit in the 40
    // bytes.
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
    known.push_back(id);
    server::apply_browse_event(*inner, announcement_of(id));
  }
  server::apply_browse_event(*inner, announcement_of("ffffffff-0000-4000-8000-000000000000"));
  // known[0] is kOther, so known[5] is the bridge made with i = 4. Its update has to get through
  // although the table is full.
  const std::string updated = known[5];
  auto late = announcement_of(updated);
  late.port = 18000;
  server::apply_browse_event(*inner, late);
  listed = server::endpoints(*inner, kRoot, "band-1", "mix");
  ASSERT_OK(listed);
  ASSERT_EQ(listed->size(), 64u);
  // Endpoints come back ordered by id, while `known` is in order of insertion.
  std::sort(known.begin(), known.end());
  std::vector<std::string> got;
  for (const auto& endpoint : *listed) got.push_back(endpoint.id);
  EXPECT_EQ(got, known);
  EXPECT_EQ(std::find_if(listed->begin(), listed->end(), [&](const auto& e) { return e.id == updated; })->port, 18000);

  // A removal takes every endpoint whose id occurs in the name, whatever its service.
  server::apply_browse_event(*inner, announcement_of(kOther, "tavendro"));
  server::apply_browse_event(*inner, mdns::RemovedService{std::string("mix-") + kOther + "._veltra-web._tcp.local"});
  {
    // Looks in the table itself, because a listing for "mix" would not show a "tavendro" entry
    // left behind. The braces release the lock before the next event needs the table.
    auto held = server::lock(inner->endpoints);
    ASSERT_OK(held);
    EXPECT_EQ((*held)->size(), 63u);
    EXPECT_FALSE((*held)->contains(kOther));
  }
  // A name that contains no known id removes nothing, so the count stays at 63.
  server::apply_browse_event(*inner, mdns::RemovedService{"anything-else._veltra-web._tcp.local"});
  EXPECT_EQ(ids(*inner, kRoot).size(), 63u);
}

TEST_F(MdnsFixture, EndpointsListOneBandAndKindAndSayWhenTheTableIsLost) {
  auto inner = bridge(0xC0A83201u);
  const std::string other_root(64, 'b');
  auto foreign = announcement_of("00000000-0000-4000-8000-000000000001");
  foreign.txt["root"] = other_root;
  auto elsewhere = announcement_of("00000000-0000-4000-8000-000000000002");
  elsewhere.txt["namespace"] = "band-2";
  // The bridge with the lowest id is applied last, so the expected order below comes from sorting
  // and not from arrival. The "band-2" bridge turns up in none of the listings, since they all ask
  // for "band-1".
  for (const auto& service : {announcement_of(kOther), announcement_of("00000000-0000-4000-8000-000000000003", "tavendro"),
                              foreign, elsewhere, announcement_of("00000000-0000-4000-8000-000000000000")})
    server::apply_browse_event(*inner, service);
  EXPECT_EQ(ids(*inner, kRoot), (std::vector<std::string>{"00000000-0000-4000-8000-000000000000", kOther}));
  EXPECT_EQ(ids(*inner, other_root), (std::vector<std::string>{"00000000-0000-4000-8000-000000000001"}));
  auto library = server::endpoints(*inner, kRoot, "band-1", "tavendro");
  ASSERT_OK(library);
  ASSERT_EQ(library->size(), 1u);

  // Once the table's lock is poisoned, a lookup reports an error the user can act on instead of an
  // empty list that would look like a band without bridges.
  inner->endpoints.poison();
  EXPECT_FAILS_WITH(server::endpoints(*inner, kRoot, "band-1", "mix"), "Herstart de lokale brug");
  server::apply_browse_event(*inner, announcement_of(kOther));  // skipped, not thrown
}

TEST_F(MdnsFixture, TwoBridgesOnOneLinkListEachOtherAndForgetOneThatLeaves) {
  auto a = bridge(0xC0A83201u);
  auto b = bridge(0xC0A83202u);
  const auto id_a = bundled(a);
  const auto id_b = bundled(b);
  // Both tables are queried with one root, so the test makes sense only if the two bridges share
  // it.
  ASSERT_EQ(id_a.bundle->root_hash, id_b.bundle->root_hash);
  const std::string root = id_a.bundle->root_hash;
  auto announced_a = server::advertise(a, id_a, 17772);
  ASSERT_OK(announced_a);
  auto announced_b = server::advertise(b, id_b, 17773);
  ASSERT_OK(announced_b);

  auto both = std::vector<std::string>{id_a.id, id_b.id};
  std::sort(both.begin(), both.end());
  // Both tables must be complete in the same check, because each is filled by its own browse
  // thread.
  EXPECT_TRUE(eventually([&] { return ids(*a, root) == both && ids(*b, root) == both; }));
  auto listed = server::endpoints(*a, root, "band-1", "mix");
  ASSERT_OK(listed);
  const auto of_b = std::find_if(listed->begin(), listed->end(), [&](const auto& e) { return e.id == id_b.id; });
  ASSERT_NE(of_b, listed->end());
  EXPECT_EQ(*of_b, (server::Endpoint{id_b.id, id_b.id + ".mix.veltra.local", 17773, "mix", root, "band-1",
                                     {0xC0A83202u}}));

  // B's online server stops: its responder goes, and A forgets it.
  announced_b->reset();
  EXPECT_TRUE(eventually([&] { return ids(*a, root) == std::vector<std::string>{id_a.id}; }));
  // A's responder is the one left running.
  EXPECT_EQ(link->running(), 1u);
}

TEST_F(MdnsFixture, AFailedAdvertisementLeavesNothingRunning) {
  auto inner = bridge(0xC0A83201u);
  const auto bridge_identity = bundled(inner);
  auto bare = bridge_identity;
  bare.bundle.reset();
  struct Case {
    const char* text;
    std::function<void()> arrange;
    identity::Identity who;
  } cases[] = {
      {"Automatisch vinden niet beschikbaar", [&] { link->fail_start = true; }, bridge_identity},
      {"Brugcertificaat ontbreekt", [] {}, bare},
      {"Brugnaam niet beschikbaar", [&] { link->register_failure = mdns::RegisterFailure::kRejected; }, bridge_identity},
      {"Brugnaam kon niet worden gedeeld", [&] { link->register_failure = mdns::RegisterFailure::kFailed; },
       bridge_identity},
      {"Brugzoeker kan niet starten", [&] { link->fail_browse = true; }, bridge_identity},
  };
  // A listener on the same link hears whether anything was announced.
  auto listener = std::move(*link->responder({0xC0A83209u})());
  for (auto& [text, arrange, who] : cases) {
    SCOPED_TRACE(text);
    // The switches live on the shared link, so what the previous case set must be cleared first.
    link->fail_start = false;
    link->fail_browse = false;
    link->register_failure.reset();
    // Browsing starts before arrange(), while fail_browse is off and before the attempt can
    // announce anything the listener should hear.
    ASSERT_OK(listener->browse(server::kWebServiceType));
    arrange();
    EXPECT_FAILS_WITH(server::advertise(inner, who, 17772), text);
    // The one still running is the listener's; the failed attempt must have stopped its own.
    EXPECT_EQ(link->running(), 1u);
  }
  link->fail_browse = false;
  // Every announcement that was made was withdrawn again.
  std::size_t resolved = 0, removed = 0;
  // Anything that is not a ResolvedService counts as removed. An announcement left standing would
  // make the first count the larger.
  for (const auto& event : listener->take_events(100))
    (std::holds_alternative<mdns::ResolvedService>(event) ? resolved : removed) += 1;
  EXPECT_EQ(resolved, removed);
}

TEST_F(MdnsFixture, BrowseThreadLetsGoWhenTheResponderOrTheServiceEnds) {
  // The thread holds the event channel while it runs; it lets go within a wait of a second.
  auto inner = bridge(0xC0A83201u);
  auto announced = server::advertise(inner, bundled(inner), 17772);
  ASSERT_OK(announced);
  // A weak pointer, so the test does not add to the use count it measures.
  std::weak_ptr<mdns::EventChannel> channel = (*announced)->events();
  // At least two owners: the responder and the browse thread.
  EXPECT_GE(channel.use_count(), 2);
  (*announced)->shutdown();
  // The responder object still exists after shutdown and keeps its share, so a count of 1 means
  // that the thread has let go.
  EXPECT_TRUE(eventually([&] { return channel.use_count() == 1; }));

  auto closing = bridge(0xC0A83201u);
  auto second = server::advertise(closing, bundled(closing), 17772);
  ASSERT_OK(second);
  std::weak_ptr<mdns::EventChannel> kept = (*second)->events();
  // This time the responder keeps running and the flag on the shared state alone has to end the
  // thread.
  closing->closing = true;
  EXPECT_TRUE(eventually([&] { return kept.use_count() == 1; }));
}

}  // namespace
}  // namespace bridge_test
