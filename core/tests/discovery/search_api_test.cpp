// The "network/…" paths of the app API on loopback: test mode against the simulated mixer,
// the answers without a search, and the leading apps from an in-process mDNS backend.
#include <gtest/gtest.h>

#include <cstdlib>

#include "controller/api_fixture.hpp"
#include "discovery/fake_mdns.hpp"

#include <korvala_core/discovery/service.hpp>
#include <veltra_support/clock.hpp>
#include <x32sim/simulator.hpp>

namespace korvala_core::testing {
namespace {

using nlohmann::json;

// Sets the search's test-mode variables for one test.
class TestTarget {
 public:
  // Create this before the search starts or targets() is called. setenv copies the text, so the
  // pointer need not outlive the constructor.
  explicit TestTarget(const char* target) {
    ::setenv("KORVALA_HEADLESS", "1", 1);
    ::setenv("KORVALA_DISCOVERY_TEST_TARGET", target, 1);
  }
  // Runs on an early return from a failed ASSERT too, so the variables do not leak into the next
  // test.
  ~TestTarget() {
    ::unsetenv("KORVALA_HEADLESS");
    ::unsetenv("KORVALA_DISCOVERY_TEST_TARGET");
  }
};

class SearchApiTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // Replaces the factory before any test starts a search, so a start gets the in-process
    // backend. The log is shared, which lets a test push events before the start and inspect it
    // after the stop.
    c().discovery_mdns = fake_mdns(mdns);
    token = pair("Velko");
  }

  // Reads "network/status" until a scan has completed (at most 5 s).
  json completed_status() {
    // Uses the system clock, since the scan runs in real time on loopback.
    const auto clock = veltra_support::system_clock();
    const auto until = clock->steady_now() + std::chrono::seconds(5);
    json status;
    do {
      auto read = as(token, "network/status");
      EXPECT_OK(read);
      // Leaves with the last status that could be read instead of dereferencing a failed result.
      // EXPECT_OK has already marked the test as failed.
      if (!read.ok()) return status;
      status = *read;
      // A status without the key, such as that of a stopped search, counts as not completed.
      if (status.value("completed", false)) return status;
      clock->sleep_for(std::chrono::milliseconds(50));
    } while (clock->steady_now() < until);
    // Does not stop the test, so the caller's own checks still run on the last status and add
    // their detail.
    ADD_FAILURE() << "no scan completed: " << status.dump();
    return status;
  }

  std::shared_ptr<FakeMdnsLog> mdns = std::make_shared<FakeMdnsLog>();
  std::string token;
};

// Compares whole objects: without a search the answer has no "completed" or "error" key. Stopping
// what never started succeeds with that same answer, while a rescan is refused.
TEST_F(SearchApiTest, WithoutASearch) {
  const json stopped = json::parse(R"({"started": false, "mixers": [], "managers": []})");
  auto status = as(token, "network/status");
  ASSERT_OK(status);
  EXPECT_EQ(*status, stopped);
  auto stop = as(token, "network/stop");
  ASSERT_OK(stop);
  EXPECT_EQ(*stop, stopped);
  EXPECT_FAILS_WITH(as(token, "network/rescan"), "Start eerst automatisch zoeken");
}

TEST_F(SearchApiTest, TestModeFindsTheSimulatedMixer) {
  x32sim::Options options;
  // Must match the port in the target below, because test mode asks that one address.
  options.port = 19023;
  options.identity = {"X32", "4.06", "X32-Stage", "127.0.0.1"};
  auto sim = x32sim::Simulator::start(options);
  ASSERT_TRUE(sim.ok()) << sim.error().message;
  TestTarget target("127.0.0.1:19023");

  auto started = as(token, "network/start");
  ASSERT_OK(started);
  EXPECT_EQ((*started)["started"], true);
  // The start answers before the first scan is done, which is why the mixers are read through
  // completed_status.
  EXPECT_EQ((*started)["completed"], false);

  const json status = completed_status();
  EXPECT_EQ(status["error"], "");
  EXPECT_EQ(status["mixers"], json::parse(R"([{"host": "127.0.0.1", "port": 19023, "name": "X32-Stage",
      "model": "X32", "model_name": "X32", "label": "X32 · X32-Stage · 127.0.0.1 · firmware 4.06",
      "firmware": "4.06"}])"));

  // Confirms only that a scan was asked for. The answer carries no mixers; those come through the
  // status.
  auto rescan = as(token, "network/rescan");
  ASSERT_OK(rescan);
  EXPECT_EQ(*rescan, (json{{"requested", true}}));
  auto stopped = as(token, "network/stop");
  ASSERT_OK(stopped);
  EXPECT_EQ((*stopped)["started"], false);
  // Stopping the search also shuts down its mDNS backend, which would otherwise go on announcing
  // and browsing.
  EXPECT_TRUE(mdns->shut_down);
}

TEST_F(SearchApiTest, TestModeWithAnAddressOffThisMachineSendsNothing) {
  TestTarget target("192.168.1.20:10023");
  // An address that is not on this machine leaves no targets. The scan still completes, without
  // mixers and without an error, so having nothing to ask is not treated as a failure.
  EXPECT_TRUE(discovery::targets().empty());
  ASSERT_OK(as(token, "network/start"));
  const json status = completed_status();
  EXPECT_EQ(status["mixers"], json::array());
  EXPECT_EQ(status["error"], "");
}

TEST_F(SearchApiTest, WithoutMdnsTheSearchStillFindsMixers) {
  x32sim::Options options;
  options.identity = {"X32", "4.06", "X32-Stage", "127.0.0.1"};
  auto sim = x32sim::Simulator::start(options);
  ASSERT_TRUE(sim.ok()) << sim.error().message;
  // The port is read back from the running simulator, so this test does not depend on a fixed
  // number.
  const std::string target = "127.0.0.1:" + std::to_string((*sim)->port());
  TestTarget test_target(target.c_str());

  // The two places where mDNS can fail: the factory yields no backend, or the backend exists but
  // cannot browse. The second sets fail_browse only when it is called, so the first round does not
  // touch the log.
  const struct {
    veltra_network::mdns::MdnsFactory factory;
    const char* error;
  } broken[] = {
      {[]() -> veltra_support::Result<std::unique_ptr<veltra_network::mdns::Mdns>> { return veltra_support::fail("no responder"); },
       "Automatisch zoeken kon niet starten"},
      {[this] {
         mdns->fail_browse = true;
         return fake_mdns(mdns)();
       },
       "Apps zoeken kon niet starten"},
  };
  for (const auto& [factory, error] : broken) {
    SCOPED_TRACE(error);
    // The factory is used at the start, so it has to be replaced before that call and while no
    // search is running.
    c().discovery_mdns = factory;
    auto started = as(token, "network/start");
    ASSERT_OK(started);
    EXPECT_EQ((*started)["started"], true);
    EXPECT_EQ((*started)["error"], error);
    const json status = completed_status();
    EXPECT_EQ(status["mixers"].size(), 1u);
    EXPECT_EQ(status["managers"], json::array());
    // The scan goes on beside the failure and keeps saying why no leading app can appear.
    EXPECT_EQ(status["error"], error);
    // The id is valid, so the refusal is due to mDNS. In the second round the fake would have
    // accepted the registration, which shows that a backend that failed to browse is not used for
    // announcing either.
    EXPECT_FAILS_WITH(c().discovery->advertise(std::make_pair(std::string("0f8e2b1c-3d4a-4b5c-8d6e-7f8091a2b3c4"),
                                                              std::uint16_t{17765})),
                      "Beheer vindbaar maken mislukt");
    // Ends this round's search, so that the next round starts a new one with its own factory.
    ASSERT_OK(as(token, "network/stop"));
  }
}

TEST_F(SearchApiTest, StatusListsValidLeadingApps) {
  TestTarget target("192.168.1.20:10023");
  const std::string id = "0f8e2b1c-3d4a-4b5c-8d6e-7f8091a2b3c4";
  mdns->push(veltra_network::mdns::ResolvedService{"VELTRA-" + id + "._veltra-mix._tcp.local",
                                        {{"version", "1"}, {"id", id}, {"name", " Beheer "}},
                                        {0xC0A83201u, 0x0A000001u, 0xC0A83201u},
                                        17765});
  auto started = as(token, "network/start");
  ASSERT_OK(started);
  // The first answer already lists the app, so the start reads waiting events itself. The repeated
  // address appears once, the hosts are in ascending order, and the spaces around the name are
  // kept.
  EXPECT_EQ((*started)["managers"], json::parse(R"([{"id": ")" + id +
                                                R"(", "name": " Beheer ", "hosts": ["10.0.0.1", "192.168.50.1"],
      "port": 17765}])"));
}

}  // namespace
}  // namespace korvala_core::testing
