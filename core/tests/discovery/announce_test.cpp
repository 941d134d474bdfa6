// Leading apps over mDNS with the in-process backend: which announcements are listed, and how
// this app's own announcement follows what the band tick wants.
#include <gtest/gtest.h>

#include <cstdlib>

#include "discovery/fake_mdns.hpp"

#include <korvala_core/discovery/service.hpp>
#include <veltra_support/testing/matchers.hpp>

namespace korvala_core::discovery {
namespace {

using testing::FakeMdnsLog;
using veltra_network::mdns::RegisterFailure;
using veltra_network::mdns::RemovedService;
using veltra_network::mdns::ResolvedService;

// The first eight characters, 0f8e2b1c, come back in the expected announcement name, and the whole
// id is part of the service, instance and host names checked below. A change here must be carried
// through to those texts.
constexpr const char* kId = "0f8e2b1c-3d4a-4b5c-8d6e-7f8091a2b3c4";
// Written without the final dot, the form in which the fake backend returns a registered name. It
// serves both as the name of pushed events and as the name expected in the log's unregistered
// list.
constexpr const char* kFullName = "VELTRA-0f8e2b1c-3d4a-4b5c-8d6e-7f8091a2b3c4._veltra-mix._tcp.local";

// An announcement that passes every check. Tests spoil a copy of it in a single field, so a
// refusal can be put down to that field alone. The address 0xC0A83201 is 192.168.50.1.
ResolvedService valid_announcement() {
  return ResolvedService{kFullName, {{"version", "1"}, {"id", kId}, {"name", "Korvala beheer · 0f8e2b1c"}},
                         {0xC0A83201u}, 17765};
}

class AnnounceTest : public ::testing::Test {
 protected:
  // Both variables are set before Service::start, so they already hold when the service begins to
  // work.
  void SetUp() override {
    // No scan target at all, so the scan thread sends nothing while these tests run.
    ::setenv("KORVALA_HEADLESS", "1", 1);
    ::setenv("KORVALA_DISCOVERY_TEST_TARGET", "none", 1);
    auto started = Service::start(testing::fake_mdns(log));
    ASSERT_OK(started);
    // ASSERT_OK leaves SetUp when the start failed, so the result is dereferenced here only when
    // it holds a service.
    service.emplace(std::move(*started));
  }
  // The service goes first, so its destructor still runs with the test variables set. They are
  // then cleared for whatever test follows in the same process.
  void TearDown() override {
    service.reset();
    ::unsetenv("KORVALA_HEADLESS");
    ::unsetenv("KORVALA_DISCOVERY_TEST_TARGET");
  }

  // Shared with the backend that the factory builds: a test pushes events and reads registrations
  // through this pointer while the service works on the same log.
  std::shared_ptr<FakeMdnsLog> log = std::make_shared<FakeMdnsLog>();
  std::optional<Service> service;
};

// Each round lists a valid announcement and then sends a spoiled one under the same full name. An
// empty list afterwards shows two things at once: the bad one was refused, and it took the earlier
// good one with it.
TEST_F(AnnounceTest, InvalidAnnouncementsAreNotListedAndWithdrawAValidOne) {
  struct Case {
    const char* what;
    std::function<void(ResolvedService&)> spoil;
  };
  // Every entry breaks one rule and leaves the rest valid. The blank name is three spaces, so a
  // name that is present but holds no visible text is refused like an absent one, and \x7f is the
  // DEL control character.
  const std::vector<Case> cases = {
      {"version 2", [](ResolvedService& s) { s.txt["version"] = "2"; }},
      {"no version", [](ResolvedService& s) { s.txt.erase("version"); }},
      {"port 80", [](ResolvedService& s) { s.port = 80; }},
      {"a blank name", [](ResolvedService& s) { s.txt["name"] = "   "; }},
      {"no name", [](ResolvedService& s) { s.txt.erase("name"); }},
      {"an 81-character name", [](ResolvedService& s) { s.txt["name"] = std::string(81, 'b'); }},
      {"a control character", [](ResolvedService& s) { s.txt["name"] = "Beheer\x7f"; }},
      {"an id that is no UUID", [](ResolvedService& s) { s.txt["id"] = "beheer-1"; }},
      {"no address", [](ResolvedService& s) { s.addresses.clear(); }},
  };
  for (const auto& c : cases) {
    log->push(valid_announcement());
    service->poll();
    // Without this check the empty list at the end of the round would prove nothing, because the
    // valid announcement might not have been listed at all.
    ASSERT_EQ(service->managers().size(), 1u) << c.what;
    auto spoiled = valid_announcement();
    c.spoil(spoiled);
    log->push(spoiled);
    service->poll();
    EXPECT_TRUE(service->managers().empty()) << c.what;
  }
  log->push(valid_announcement());
  // Both events are handled in one poll and in the order pushed: the removal finds the entry just
  // added, so the list ends empty.
  log->push(RemovedService{kFullName});
  service->poll();
  EXPECT_TRUE(service->managers().empty());
}

// All 40 announcements carry the same id and differ in full name, VELTRA-100 to VELTRA-139. That
// 32 are listed shows that entries are kept apart by full name and not by id.
TEST_F(AnnounceTest, KeepsAtMostThirtyTwoLeadingAppsAndTakes128EventsAPoll) {
  for (int i = 0; i < 40; ++i) {
    auto announcement = valid_announcement();
    announcement.full_name = "VELTRA-" + std::to_string(100 + i) + "._veltra-mix._tcp.local";
    log->push(announcement);
  }
  service->poll();
  EXPECT_EQ(service->managers().size(), 32u);
  // The first poll emptied the channel, since 40 is below the limit of 128. These 200 removals
  // name a service that is not listed, so they do nothing but use up the second poll's allowance.
  for (int i = 0; i < 200; ++i) log->push(RemovedService{"gone"});
  service->poll();
  // Asks for far more than can be waiting, so the size is the true remainder: 200 - 128 = 72.
  EXPECT_EQ(log->pending->take(1000).size(), 72u);
}

TEST_F(AnnounceTest, AdvertiseRegistersOnceAndFollowsChanges) {
  ASSERT_OK(service->advertise(std::make_pair(std::string(kId), std::uint16_t{17765})));
  // The same id and port again must not reach the backend. The tick can thus repeat its wish
  // freely, and the count of one below covers both calls.
  ASSERT_OK(service->advertise(std::make_pair(std::string(kId), std::uint16_t{17765})));
  ASSERT_EQ(log->registered.size(), 1u);
  // A reference into the log's vector, which the next registration may reallocate. It is read only
  // up to the call with port 17766.
  const auto& registered = log->registered[0];
  EXPECT_EQ(registered.type, "_veltra-mix._tcp.local.");
  EXPECT_EQ(registered.instance, std::string("VELTRA-") + kId);
  EXPECT_EQ(registered.host_name, std::string("veltra-") + kId + ".local.");
  EXPECT_EQ(registered.port, 17765);
  EXPECT_EQ(registered.txt, (std::vector<std::pair<std::string, std::string>>{
                                {"version", "1"}, {"id", kId}, {"name", "Korvala beheer · 0f8e2b1c"}}));

  // A new port replaces the announcement: the old one is withdrawn under the name that
  // register_service returned, and a second registration follows.
  ASSERT_OK(service->advertise(std::make_pair(std::string(kId), std::uint16_t{17766})));
  EXPECT_EQ(log->unregistered, std::vector<std::string>{kFullName});
  EXPECT_EQ(log->registered.size(), 2u);
  ASSERT_OK(service->advertise(std::nullopt));
  EXPECT_EQ(log->unregistered.size(), 2u);
  // With nothing announced any more, a second request for none is a success that withdraws
  // nothing, so the count stays at two.
  ASSERT_OK(service->advertise(std::nullopt));
  EXPECT_EQ(log->unregistered.size(), 2u);
}

TEST_F(AnnounceTest, AdvertiseFailures) {
  // No failure is set in the log yet, so this refusal comes from the service's own check of the id
  // and not from the backend.
  EXPECT_FAILS_WITH(service->advertise(std::make_pair(std::string("beheer"), std::uint16_t{17765})),
                    "Beheeridentiteit ongeldig");
  // The two kinds of backend failure give different texts: a rejected registration is called
  // invalid, a failed one says that making the app discoverable did not work.
  log->register_failure = RegisterFailure::kRejected;
  EXPECT_FAILS_WITH(service->advertise(std::make_pair(std::string(kId), std::uint16_t{17765})),
                    "Beheeradvertentie ongeldig");
  log->register_failure = RegisterFailure::kFailed;
  EXPECT_FAILS_WITH(service->advertise(std::make_pair(std::string(kId), std::uint16_t{17765})),
                    "Beheer vindbaar maken mislukt");
  // No announcement stayed behind, so the next call tries again.
  log->register_failure.reset();
  ASSERT_OK(service->advertise(std::make_pair(std::string(kId), std::uint16_t{17765})));
  // The fake reports a set failure before it records anything, so only the last attempt is in the
  // log. The empty unregistered list shows that the service did not withdraw names it had never
  // obtained.
  EXPECT_EQ(log->registered.size(), 1u);
  EXPECT_TRUE(log->unregistered.empty());
}

}  // namespace
}  // namespace korvala_core::discovery
