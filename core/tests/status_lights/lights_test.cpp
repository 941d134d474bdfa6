// The status lights through "status/lights": the USB recorder read from the simulated mixer and
// the internet light against a health server double over TLS on loopback.
#include <gtest/gtest.h>

#include <veltra_network/testing/companion_doubles.hpp>
#include <veltra_network/testing/online_doubles.hpp>
#include <veltra_network/updates.hpp>
#include <x32sim/usb_recorder.hpp>

#include "controller/live_fixture.hpp"

namespace korvala_core::testing {
namespace {

using nlohmann::json;

// Every test starts paired as Velko but not yet connected to the mixer, so a test chooses when
// connect runs and can look at the answer before it.
class LightsTest : public LiveTest {
 protected:
  void SetUp() override {
    LiveTest::SetUp();
    // No internet bridge file and a health origin nobody listens on: the check stays local.
    env.set("HOME", dir.path().string());
    veltra_network::updates::set_origin_for_tests({"https://127.0.0.1:1", ""});
    // Pairing takes no token and hands one out; lights() sends it with every later call. The
    // assertion comes before the dereference, because a failed result holds no value to read.
    auto paired = c().api("pair", json{{"pin", "Velko"}}, std::nullopt, std::nullopt);
    ASSERT_OK(paired);
    token = (*paired)["token"].get<std::string>();
  }
  // Goes through the api call instead of the Lights class, so the rules for the request body are
  // tested along with the answer. Without an argument it sends an empty object.
  veltra_support::Result<json> lights(json body = json::object()) {
    return c().api("status/lights", std::move(body), token, std::nullopt);
  }
  // Counts log entries for the address that carry no arguments, which is how a value is asked for
  // in this protocol; an entry with arguments sets a value and is left out. The comparison yields
  // a bool, so each entry adds 0 or 1.
  std::size_t queries(const std::string& address) const {
    std::size_t count = 0;
    for (const auto& entry : sim->log()) count += entry.address == address && entry.args.empty();
    return count;
  }

  // A member and not a local of SetUp, because the changed HOME has to last through the test body.
  veltra_network::testing::EnvGuard env;
  std::string token;
};

TEST_F(LightsTest, UsbRecorderIsReadAtMostOnceASecond) {
  // Without a mixer connection the call still succeeds. The three flags are false, and there is no
  // state or error key.
  auto none = lights();
  ASSERT_OK(none);
  EXPECT_EQ((*none)["usb"], json::parse(R"({"connected":false,"mounted":false,"recording":false})"));

  ASSERT_OK(connect("Velko"));
  x32sim::set_usb_recorder(*sim, 1, 4);
  auto first = lights();
  ASSERT_OK(first);
  EXPECT_EQ((*first)["usb"],
            json::parse(R"({"connected":true,"mounted":true,"state":4,"recording":true,"paused":false,"playing":false})"));
  // The clock has not moved since the first call, so this one is answered from the values already
  // read: each address still has one query in the log.
  ASSERT_OK(lights());
  EXPECT_EQ(queries("/-stat/usbmounted"), 1u);
  EXPECT_EQ(queries("/-stat/tape/state"), 1u);

  // With a stick mounted, state 3 is paused, 4 recording and 6 playing. Without one, state 4 is
  // still reported but recording is false. An unknown value in either place (state 7 or mounted 2)
  // drops the state, paused and playing keys, adds an error and reports connected as false,
  // although the mixer connection itself is still up.
  const struct {
    int mounted, state;
    const char* usb;
  } cases[] = {
      {1, 3, R"({"connected":true,"mounted":true,"state":3,"recording":false,"paused":true,"playing":false})"},
      {1, 6, R"({"connected":true,"mounted":true,"state":6,"recording":false,"paused":false,"playing":true})"},
      {0, 4, R"({"connected":true,"mounted":false,"state":4,"recording":false,"paused":false,"playing":false})"},
      {1, 7, R"({"connected":false,"mounted":false,"recording":false,"error":"USB-opnamestatus onbekend"})"},
      {2, 0, R"({"connected":false,"mounted":false,"recording":false,"error":"USB-stickstatus onbekend"})"},
  };
  for (const auto& test : cases) {
    // One full second is enough for a new read. Without this step the answer would still show the
    // values of the previous case.
    clock->advance(std::chrono::seconds(1));
    x32sim::set_usb_recorder(*sim, test.mounted, test.state);
    auto answer = lights();
    ASSERT_OK(answer);
    EXPECT_EQ((*answer)["usb"], json::parse(test.usb)) << test.mounted << " " << test.state;
  }

  // A float answer is as unknown as an out-of-range one.
  clock->advance(std::chrono::seconds(1));
  // The mounted value stays a valid integer, so the error can only come from the state. 4.0f would
  // pass for recording if the reader converted numbers instead of checking their type.
  sim->set("/-stat/usbmounted", {osc::Arg::Int(1)});
  sim->set("/-stat/tape/state", {osc::Arg::Float(4.0f)});
  auto floating = lights();
  ASSERT_OK(floating);
  EXPECT_EQ((*floating)["usb"]["error"], "USB-opnamestatus onbekend");
}

TEST_F(LightsTest, BodyRulesAndTheCachedAnswerDuringASoundcheck) {
  // The only accepted key is refresh, and its value must be a boolean: the number 1 and null are
  // refused just like the unknown key x. The calls below show that both false and true are
  // accepted.
  for (const json& body : {json{{"refresh", 1}}, json{{"x", true}}, json{{"refresh", nullptr}}}) {
    EXPECT_FAILS_WITH(lights(body), "Statuslampjes verwachten geen instellingen");
  }
  ASSERT_OK(lights(json{{"refresh", false}}));
  ASSERT_OK(connect("Velko"));
  x32sim::set_usb_recorder(*sim, 1, 4);
  // Leaves a recording answer behind, which the cached part below expects to get back.
  ASSERT_OK(lights(json{{"refresh", true}}));
  // Taken as a baseline, so the check below does not depend on how many reads connecting and
  // refreshing needed.
  const std::size_t before = queries("/-stat/usbmounted");

  // A soundcheck view is placed directly on the controller. Five seconds is well past the
  // one-second limit, so a normal call would query the mixer again; with the view present the last
  // answer comes back marked stale and the query count stays the same.
  c().soundcheck_view = soundcheck::View{json{{"fence", true}}, std::nullopt, clock->steady_now()};
  clock->advance(std::chrono::seconds(5));
  auto cached = lights();
  ASSERT_OK(cached);
  EXPECT_EQ((*cached)["usb"]["stale"], true);
  EXPECT_EQ((*cached)["usb"]["recording"], true);
  EXPECT_EQ(queries("/-stat/usbmounted"), before);
}

TEST(InternetLight, FirstAnswerChecksThenTheHealthAnswerMakesItOnline) {
  veltra_network::testing::EnvGuard env;
  veltra_testing::TempDir home;
  env.set("HOME", home.path().string());
  // The server's certificate comes from this CA, and its PEM goes along with the origin below so
  // that the client accepts the TLS connection.
  const auto ca = veltra_network::testing::TestCa::make();
  veltra_network::testing::FakeHttpsServer server(ca, [](const veltra_network::testing::SeenRequest& request) {
    veltra_network::testing::Reply reply;
    // A request for another path gets 404, so the light can only turn online through the health
    // path.
    reply.status = request.target == "/api/grupelo/v1/health" ? 200 : 404;
    reply.body = R"({"protocol":"veltra-cloud-1"})";
    return reply;
  });
  veltra_network::updates::set_origin_for_tests({server.origin(), ca.ca_pem});

  auto clock = veltra_support::system_clock();
  status_lights::Lights lights;
  // The first call does not wait for the check: it reports checking as true and known as false,
  // and shows offline until there is a result.
  const json first = lights.state(*clock, nullptr, false)["internet"];
  EXPECT_EQ(first, json::parse(R"({"online":false,"route":"offline","checking":true,"known":false,
                                   "mobile_tunnel_active":false,"mobile_route_recent":false})"));
  json later = first;
  // This test uses the system clock because the check is real network traffic. The limit of 20
  // seconds turns a check that never ends into a failed comparison below instead of a hanging
  // test.
  const auto deadline = clock->steady_now() + std::chrono::seconds(20);
  while (later["checking"] == true && clock->steady_now() < deadline) {
    clock->sleep_for(std::chrono::milliseconds(20));
    later = lights.internet(*clock);
  }
  EXPECT_EQ(later, json::parse(R"({"online":true,"route":"wifi","checking":false,"known":true,
                                   "mobile_tunnel_active":false,"mobile_route_recent":false})"));
  // However often the loop polled, there was one request, so asking for the state during a check
  // does not start another. The assertion also protects front() from an empty list.
  ASSERT_EQ(server.request_count(), 1u);
  const auto seen = server.requests().front();
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.target, "/api/grupelo/v1/health");
  EXPECT_EQ(seen.headers.at("cache-control"), "no-cache");

  // Fixture controls make no check at all.
  status_lights::Lights fixture;
  // With true as the last argument the answers are shorter: the route and tunnel keys are missing,
  // and cached() also leaves out checking.
  EXPECT_EQ(fixture.state(*clock, nullptr, true)["internet"], json::parse(R"({"online":false,"checking":false,"known":false})"));
  EXPECT_EQ(fixture.cached(*clock, true)["internet"], json::parse(R"({"online":false,"known":false})"));
}

TEST(InternetLight, AnswersThatDoNotCountAsOnline) {
  veltra_network::testing::EnvGuard env;
  veltra_testing::TempDir home;
  env.set("HOME", home.path().string());
  const auto ca = veltra_network::testing::TestCa::make();
  // The oversized body is valid JSON with the right protocol, 34 + 4100 + 2 = 4136 bytes long, so
  // only its size can disqualify it. The redirect also carries the right protocol, so there the
  // status decides.
  const struct {
    const char* name;
    int status;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
  } cases[] = {
      {"other protocol", 200, R"({"protocol":"veltra-cloud-2"})", {}},
      {"no content", 204, "", {}},
      {"too large", 200, R"({"protocol":"veltra-cloud-1","x":")" + std::string(4'100, 'a') + "\"}", {}},
      {"redirect", 302, R"({"protocol":"veltra-cloud-1"})", {{"Location", "https://127.0.0.1:1/"}}},
  };
  for (const auto& test : cases) {
    veltra_network::testing::FakeHttpsServer server(ca, [&](const veltra_network::testing::SeenRequest&) {
      veltra_network::testing::Reply reply;
      reply.status = test.status;
      reply.body = test.body;
      reply.headers = test.headers;
      return reply;
    });
    // Each case has its own server and therefore its own origin, which must be set again before
    // the check.
    veltra_network::updates::set_origin_for_tests({server.origin(), ca.ca_pem});
    EXPECT_FALSE(status_lights::direct_internet()) << test.name;
    // One request proves that the false came from the answer and not from a failed connection, and
    // that the check was not repeated.
    EXPECT_EQ(server.request_count(), 1u) << test.name;
  }
}

}  // namespace
}  // namespace korvala_core::testing
