// The mDNS event channel, and the Avahi responder on a link laid out inside a private network
// namespace held against the in-process fake: the same calls give the same events.
#include <gtest/gtest.h>

#include <algorithm>

#include <veltra_network/mdns.hpp>
#include <veltra_network/testing/fake_mdns_network.hpp>
#include <veltra_support/clock.hpp>
#include <veltra_support/testing/matchers.hpp>
#include <veltra_support/testing/network_namespace.hpp>

namespace veltra_network::mdns {
namespace {

using veltra_network::testing::FakeMdnsNetwork;

TEST(MdnsEventChannel, HandsEventsOverInOrderAndEndsWhenClosed) {
  EventChannel channel;
  // An open channel without events reports a timeout, which callers must be able to tell from a
  // closed one.
  EXPECT_EQ(channel.next(std::chrono::milliseconds(0)).error(), WaitEnd::kTimedOut);
  channel.push(RemovedService{"a"});
  channel.push(ResolvedService{"b", {}, {}, 1024, "b.local."});
  channel.push(RemovedService{"c"});
  auto first = channel.next(std::chrono::milliseconds(0));
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(std::get<RemovedService>(*first).full_name, "a");
  auto rest = channel.take(1);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(std::get<ResolvedService>(rest[0]).host_name, "b.local.");
  channel.close();
  // The event "c" was still queued, yet the channel reports closed: closing discards what has not
  // been collected. It also ends the wait at once instead of after 30 seconds.
  EXPECT_EQ(channel.next(std::chrono::seconds(30)).error(), WaitEnd::kClosed);
  // A push after closing is dropped without an error.
  channel.push(RemovedService{"d"});
  EXPECT_TRUE(channel.take(10).empty());

  EventChannel full;
  // The channel holds 4096 events and then refuses new ones instead of pushing out old ones: of
  // 4100, numbers 0 to 4095 stay and the last four are lost.
  for (int i = 0; i < 4100; ++i) full.push(RemovedService{std::to_string(i)});
  const auto held = full.take(5000);
  ASSERT_EQ(held.size(), 4096u);
  EXPECT_EQ(std::get<RemovedService>(held.back()).full_name, "4095");
}

// Tells the two runs of the namespace test apart: the outer one starts the inner one under this
// name.
constexpr const char* kInner = "VELTRA_MDNS_NAMESPACE";
// One veth pair; 192.168.50.1 is this machine's only address that mDNS runs on.
constexpr const char* kLink =
    "ip link set lo up && ip link add v0 type veth peer name v1 && ip link set v1 up && ip link set v0 up"
    " && ip addr add 192.168.50.1/24 brd + dev v0";
constexpr const char* kId = "3f2a1b4c-5d6e-4f70-8192-a3b4c5d6e7f8";

// The real responder and the fake register this same service, so their events can be compared
// field by field. The host name has several labels before .local, which is the case under test.
ServiceRegistration bridge_service() {
  return ServiceRegistration{"_veltra-web._tcp.local.",
                             std::string("mix-") + kId,
                             std::string(kId) + ".mix.veltra.local.",
                             17772,
                             {{"id", kId}, {"service", "mix"}, {"root", std::string(64, 'c')}, {"namespace", "band-1"}}};
}

// Waits up to 30 s for the next event that is not a repeat of `seen` (a responder may report a
// service again when another interface or record arrives).
std::optional<MdnsEvent> next_change(EventChannel& events, const std::optional<MdnsEvent>& seen) {
  const auto clock = veltra_support::system_clock();
  const auto until = clock->steady_now() + std::chrono::seconds(30);
  while (clock->steady_now() < until) {
    // Waits in steps of half a second, so the deadline is checked again between them; a timeout
    // only starts the next step, while a closed channel ends the search at once.
    auto event = events.next(std::chrono::milliseconds(500));
    if (!event.ok()) {
      if (event.error() == WaitEnd::kClosed) return std::nullopt;
      continue;
    }
    // A repeat has the same kind of event and the same full name. After a ResolvedService, another
    // one for that name is skipped, but a RemovedService for it is a change and is returned.
    if (seen && seen->index() == event->index() &&
        std::visit([](const auto& a) { return a.full_name; }, *seen) ==
            std::visit([](const auto& a) { return a.full_name; }, *event))
      continue;
    return *event;
  }
  return std::nullopt;
}

// What one announcer and one listener on a link see: the listener's events, announcement then
// withdrawal, and whether the announcer's channel ends after its shutdown.
struct Heard {
  std::string registered;
  // Stays empty when no event came in time or when the first one was of another kind; the same
  // holds for removed and the second event.
  std::optional<ResolvedService> resolved;
  std::optional<RemovedService> removed;
  bool closed = false;
};

// Takes factories, so the same steps run against the real responder and the fake. A failed step
// returns what was heard so far, and the caller's checks on the empty fields then fail.
Heard announce_and_withdraw(const MdnsFactory& make_announcer, const MdnsFactory& make_listener) {
  Heard heard;
  auto announcer = make_announcer();
  auto listener = make_listener();
  EXPECT_OK(announcer);
  EXPECT_OK(listener);
  if (!announcer.ok() || !listener.ok()) return heard;
  // Browsing starts before the service is registered, so the listener is already waiting when the
  // announcement goes out.
  EXPECT_OK((*listener)->browse("_veltra-web._tcp.local."));
  auto registered = (*announcer)->register_service(bridge_service());
  EXPECT_TRUE(registered.ok());
  if (!registered.ok()) return heard;
  heard.registered = *registered;
  auto events = (*listener)->events();
  auto first = next_change(*events, std::nullopt);
  if (first) {
    if (auto* resolved = std::get_if<ResolvedService>(&*first)) {
      heard.resolved = *resolved;
      // The order in which addresses arrive is not fixed, and the later comparison of vectors
      // depends on order.
      std::sort(heard.resolved->addresses.begin(), heard.resolved->addresses.end());
    }
  }
  (*announcer)->shutdown();
  // Passing the first event skips a repeated announcement, so that it is not taken for the
  // withdrawal.
  auto second = next_change(*events, first);
  if (second)
    if (auto* removed = std::get_if<RemovedService>(&*second)) heard.removed = *removed;
  // This is the announcer's own channel, not the listener's: its shutdown must close it, and a
  // mere timeout does not count.
  auto after = (*announcer)->events()->next(std::chrono::seconds(5));
  heard.closed = !after.ok() && after.error() == WaitEnd::kClosed;
  return heard;
}

TEST(MdnsNamespace, HostOfSeveralLabelsResolvesAsTheFakeSays) {
  // The outer run only starts this test again inside a namespace with the link laid out, checks
  // its exit status and returns. The steps below run in the inner process alone.
  if (!veltra_testing::in_network_namespace(kInner)) {
    EXPECT_EQ(veltra_testing::rerun_in_laid_out_namespace(kInner, kLink), 0)
        << "the run inside the network namespace failed (output above)";
    return;
  }
  const Heard real = announce_and_withdraw(avahi_mdns_without_host_name, avahi_mdns_without_host_name);
  auto link = FakeMdnsNetwork::make();
  const Heard fake = announce_and_withdraw(link->responder({0xC0A83201u}), link->responder({0xC0A83202u}));

  // The registered name has no dot at its end although the service type was given with one; the
  // host name checked below keeps its dot.
  EXPECT_EQ(real.registered, std::string("mix-") + kId + "._veltra-web._tcp.local");
  EXPECT_EQ(fake.registered, real.registered);
  ASSERT_TRUE(real.resolved.has_value());
  ASSERT_TRUE(fake.resolved.has_value());
  EXPECT_EQ(real.resolved->full_name, real.registered);
  EXPECT_EQ(real.resolved->host_name, std::string(kId) + ".mix.veltra.local.");
  EXPECT_EQ(real.resolved->port, 17772);
  EXPECT_EQ(real.resolved->txt, (std::map<std::string, std::string>{
                                    {"id", kId}, {"service", "mix"}, {"root", std::string(64, 'c')}, {"namespace", "band-1"}}));
  EXPECT_EQ(real.resolved->addresses, std::vector<std::uint32_t>{0xC0A83201u});
  // The real result has been checked against fixed values by now, so comparing the fake with it
  // ties the fake to those values too.
  EXPECT_EQ(fake.resolved->full_name, real.resolved->full_name);
  EXPECT_EQ(fake.resolved->host_name, real.resolved->host_name);
  EXPECT_EQ(fake.resolved->port, real.resolved->port);
  EXPECT_EQ(fake.resolved->txt, real.resolved->txt);
  EXPECT_EQ(fake.resolved->addresses, std::vector<std::uint32_t>{0xC0A83201u});
  ASSERT_TRUE(real.removed.has_value());
  ASSERT_TRUE(fake.removed.has_value());
  EXPECT_EQ(real.removed->full_name, real.registered);
  EXPECT_EQ(fake.removed->full_name, real.registered);
  EXPECT_TRUE(real.closed);
  EXPECT_TRUE(fake.closed);
}

}  // namespace
}  // namespace veltra_network::mdns
