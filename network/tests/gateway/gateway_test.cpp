/*
 * Runs the gateway's client configuration and the HTTPS client against servers and proxies on
 * loopback. The Gateway tests put an endpoint file under a temporary HOME, then check the proxy
 * that the configure functions set on a builder and the JSON that transport_status returns. The
 * file has to be written before a configure call, because that call reads it and probes the port
 * it names. The HttpsClient tests need no file and mostly send through fetch with a builder that
 * trusts a CA made for the test. Servers and proxies record what reaches them, so a test can check
 * both ends of a request.
 */
#include <gtest/gtest.h>

#include <veltra_network/gateway.hpp>
#include <veltra_network/testing/online_doubles.hpp>
#include <veltra_support/base64.hpp>
#include <veltra_support/clock.hpp>
#include <veltra_support/testing/matchers.hpp>

#include "companion_test_support.hpp"

namespace veltra_network::gateway {
namespace {

using nlohmann::json;
using testing::EnvGuard;
using testing::FakeHttpsServer;
using testing::FakeProxy;
using testing::Reply;
using testing::TestCa;

// 64 hexadecimal digits, the only length and alphabet the endpoint file accepts; the invalid cases
// below drop, add or replace one character of it.
const std::string kPassword = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A home folder of the test's own, so that the lookup through HOME finds only what the test wrote.
// Keep it alive for as long as the endpoint is read.
struct Home {
  EnvGuard env;
  veltra_testing::TempDir dir;
  // Members are built before this body runs, so the folder already exists when HOME is pointed at
  // it.
  Home() { env.set("HOME", dir.path().string()); }
  // Takes raw text rather than a port and password, so that malformed files can be written too.
  // Loops call it again for each case, and the new text takes the place of the last.
  void gateway(const std::string& text) const { testing::write_gateway_file(dir.path(), text); }
};

// One GET through a client built from `builder`; the status of the answer, 0 for none.
long fetch(const https::ClientBuilder& builder, const std::string& url, std::string* body = nullptr) {
  auto client = builder.build();
  // -1 keeps a builder that yields no client apart from a request that got no answer.
  if (!client) return -1;
  long status = 0;
  https::Receiver receiver;
  receiver.on_head = [&](const https::Head& head) {
    status = head.status;
    return https::Flow::kContinue;
  };
  receiver.on_data = [&](std::string_view bytes) {
    if (body != nullptr) body->append(bytes);
    return https::Flow::kContinue;
  };
  const auto outcome = client->get(url, {{"Accept", "application/json"}}, receiver);
  // The head can arrive and the transfer still fail, so a stored status counts only once the call
  // completed: a 200 cut off halfway through its body gives 0.
  return outcome == https::Outcome::kComplete ? status : 0;
}

// The starting point for the client tests. Those that need other bounds call timeout again on
// their copy, which replaces the five seconds set here.
https::ClientBuilder base(const TestCa& ca) {
  https::ClientBuilder builder;
  builder.https_only().timeout(std::chrono::milliseconds(5000)).trust_test_ca(ca.ca_pem);
  return builder;
}

// Follows one request along the whole route: configuring probes the proxy, the fetch opens a
// CONNECT tunnel, and the real request travels inside it over TLS. The proxy therefore sees only
// the tunnel's headers and the origin only the request's.
TEST(Gateway, DirectOnlyClientTunnelsThroughTheProxyWithCredentialsOnTheConnectOnly) {
  Home home;
  const TestCa ca = TestCa::make();
  FakeHttpsServer origin(ca, [](const testing::SeenRequest&) { return Reply{.body = R"({"ok":true})"}; });
  FakeProxy proxy;
  home.gateway(testing::gateway_json(proxy.port(), kPassword));

  const auto builder = configure_direct_only(base(ca));
  // Without a proxy the fetch would still reach the origin directly and give 200, so the route has
  // to be established first.
  ASSERT_TRUE(builder.proxy().has_value());
  std::string body;
  EXPECT_EQ(fetch(builder, origin.origin() + "/downloads/updates.json", &body), 200);
  EXPECT_EQ(body, R"({"ok":true})");

  // HTTP Basic credentials are the base64 form of user, colon, password. The probe and the CONNECT
  // must both carry exactly this value.
  const std::string basic = "Basic " + veltra_support::base64_encode("veltra:" + kPassword);
  // One probe in total: configuring sends it, and the fetch that follows does not send another.
  ASSERT_EQ(proxy.probes().size(), 1u);
  EXPECT_EQ(proxy.probes()[0], "GET /veltra-status HTTP/1.1\r\nProxy-Authorization: " + basic +
                                   "\r\nConnection: close\r\n\r\n");
  ASSERT_EQ(proxy.connects().size(), 1u);
  const auto connect = proxy.connects()[0];
  EXPECT_EQ(connect.method, "CONNECT");
  // A CONNECT names host and port only; the path stays inside the tunnel.
  EXPECT_EQ(connect.target, "127.0.0.1:" + std::to_string(origin.port()));
  EXPECT_EQ(connect.headers.at("proxy-authorization"), basic);
  EXPECT_EQ(connect.headers.at("x-veltra-direct-only"), "1");
  EXPECT_EQ(connect.headers.count("x-veltra-ruvo"), 0u);
  // Accept was given for the origin, so finding it here would mean request headers leak to the
  // proxy.
  EXPECT_EQ(connect.headers.count("accept"), 0u);

  ASSERT_EQ(origin.requests().size(), 1u);
  const auto seen = origin.requests()[0];
  EXPECT_EQ(seen.target, "/downloads/updates.json");
  EXPECT_EQ(seen.headers.at("accept"), "application/json");
  // The reverse direction: the password and the marker are meant for the proxy and must not reach
  // the origin.
  EXPECT_EQ(seen.headers.count("proxy-authorization"), 0u);
  EXPECT_EQ(seen.headers.count("x-veltra-direct-only"), 0u);
}

TEST(Gateway, MarkerHeadersFollowTheOperation) {
  Home home;
  FakeProxy proxy;
  home.gateway(testing::gateway_json(proxy.port(), kPassword));
  // The builders are configured while this array is filled, so the proxy must be running and its
  // file written before this point.
  const struct {
    const char* name;
    https::ClientBuilder builder;
    std::vector<https::Header> headers;
  } cases[] = {
      {"configure", configure({}), {}},
      {"configure_ruvo", configure_ruvo({}), {{"x-veltra-ruvo", "1"}}},
      {"configure_direct_only", configure_direct_only({}), {{"x-veltra-direct-only", "1"}}},
      {"both", configure_kind({}, {.ruvo = true, .direct_only = true}),
       {{"x-veltra-direct-only", "1"}, {"x-veltra-ruvo", "1"}}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.builder.proxy().has_value()) << c.name;
    EXPECT_EQ(c.builder.proxy()->url(), "http://127.0.0.1:" + std::to_string(proxy.port())) << c.name;
    EXPECT_EQ(c.builder.proxy()->user(), "veltra") << c.name;
    // Vectors compare in order, so with both flags set the direct-only marker has to come before
    // the ruvo one.
    EXPECT_EQ(c.builder.proxy()->headers(), c.headers) << c.name;
  }
}

// Each text breaks a rule of the endpoint file, and all three readers must treat it as if there
// were no file. That shows in the status as on_request false without an error text, unlike a valid
// file whose proxy does not answer.
TEST(Gateway, InvalidEndpointFilesCountAsAbsent) {
  Home home;
  FakeProxy proxy;
  // Most cases name the port of a running proxy, so a file accepted by mistake would leave a probe
  // behind.
  const std::string port = std::to_string(proxy.port());
  // The cases sit just outside the limits: ports 1023 and 65536, passwords of 63 and 65
  // characters, a file of 2,049 bytes. The last is valid JSON padded with trailing spaces, so its
  // size alone is wrong.
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"port 1023", R"({"port":1023,"password":")" + kPassword + "\"}"},
      {"port 65536", R"({"port":65536,"password":")" + kPassword + "\"}"},
      {"port as text", R"({"port":")" + port + R"(","password":")" + kPassword + "\"}"},
      {"port with a decimal point", R"({"port":)" + port + R"(.0,"password":")" + kPassword + "\"}"},
      {"63 characters", testing::gateway_json(proxy.port(), kPassword.substr(1))},
      {"65 characters", testing::gateway_json(proxy.port(), kPassword + "a")},
      {"not hexadecimal", testing::gateway_json(proxy.port(), "g" + kPassword.substr(1))},
      {"missing password", R"({"port":)" + port + "}"},
      {"port twice", R"({"port":)" + port + R"(,"port":)" + port + R"(,"password":")" + kPassword + "\"}"},
      {"no JSON", "port=" + port},
      {"2,049 bytes", testing::gateway_json(proxy.port(), kPassword) +
                          std::string(2049 - testing::gateway_json(proxy.port(), kPassword).size(), ' ')},
  };
  for (const auto& c : cases) {
    home.gateway(c.text);
    EXPECT_FALSE(read_endpoint().has_value()) << c.name;
    EXPECT_FALSE(configure({}).proxy().has_value()) << c.name;
    EXPECT_EQ(transport_status(), json::parse(R"({"available":false,"on_request":false})")) << c.name;
  }
  // Rejection happens before any network traffic: after all the cases the proxy has seen no probe.
  EXPECT_TRUE(proxy.probes().empty());
}

// The near side of the same limits: ports 1024 and 65535, and 2,048 bytes including padding.
// Unknown keys are ignored and an upper-case password is kept as written. Only read_endpoint runs
// here, so nothing has to listen on these ports.
TEST(Gateway, AcceptedEndpointFiles) {
  Home home;
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
  const struct {
    const char* name;
    std::string text;
    std::string url;
    std::string password;
  } cases[] = {
      {"port 1024", testing::gateway_json(1024, kPassword), "http://127.0.0.1:1024", kPassword},
      {"port 65535 and extra keys", R"({"extra":[1],"port":65535,"password":")" + kPassword + "\"}",
       "http://127.0.0.1:65535", kPassword},
      {"upper-case password", testing::gateway_json(4000, upper), "http://127.0.0.1:4000", upper},
      {"2,048 bytes", testing::gateway_json(4001, kPassword) +
                          std::string(2048 - testing::gateway_json(4001, kPassword).size(), ' '),
       "http://127.0.0.1:4001", kPassword},
  };
  for (const auto& c : cases) {
    home.gateway(c.text);
    const auto endpoint = read_endpoint();
    ASSERT_TRUE(endpoint.has_value()) << c.name;
    EXPECT_EQ(endpoint->url, c.url) << c.name;
    EXPECT_EQ(endpoint->password, c.password) << c.name;
  }
}

TEST(Gateway, NoHomeNoEndpoint) {
  // A bare EnvGuard, since Home would set the variable that has to be missing.
  EnvGuard env;
  env.unset("HOME");
  EXPECT_FALSE(read_endpoint().has_value());
  EXPECT_EQ(transport_status(), json::parse(R"({"available":false,"on_request":false})"));
}

// One proxy answer feeds two separate decisions. The status takes the body if it is a single JSON
// value, whatever the status line says; the route depends on the status line alone. So a 503 with
// JSON reports that JSON but sets no proxy, while a 200 with an unusable body reports the error
// form and still sets one.
TEST(Gateway, StatusAnswersTheProxyBodyWhateverItsStatusLine) {
  Home home;
  const struct {
    const char* name;
    std::string answer;
    // The error form stands in when no value can be read: an empty body, no blank line after the
    // head, two values, or bytes that are not UTF-8. Spaces and a newline around the value are
    // accepted, as the second 407 case shows.
    json status;
    // True for exactly the answers that begin with HTTP/1.1 200; the HTTP/1.0 answer also says 200
    // and is not routed.
    bool routed;
  } cases[] = {
      {"503 with JSON", "HTTP/1.1 503 Service Unavailable\r\n\r\n{\"available\":true,\"bytes_today\":5}",
       json::parse(R"({"available":true,"bytes_today":5})"), false},
      {"407 with JSON", "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n {\"available\":false} \n",
       json::parse(R"({"available":false})"), false},
      {"407 without a body", "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n",
       json::parse(R"({"available":false,"error":"Open Tavendro om de internetbrug te vinden","on_request":true})"),
       false},
      {"200 with an empty object", "HTTP/1.1 200 OK\r\n\r\n{}", json::object(), true},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\n\r\n{\"available\":true}", json::parse(R"({"available":true})"), false},
      {"no blank line", "HTTP/1.1 200 OK\r\n{\"available\":true}",
       json::parse(R"({"available":false,"error":"Open Tavendro om de internetbrug te vinden","on_request":true})"),
       true},
      {"two values", "HTTP/1.1 200 OK\r\n\r\n{} {}",
       json::parse(R"({"available":false,"error":"Open Tavendro om de internetbrug te vinden","on_request":true})"),
       true},
      {"not UTF-8", "HTTP/1.1 200 OK\r\n\r\n\"\xff\"",
       json::parse(R"({"available":false,"error":"Open Tavendro om de internetbrug te vinden","on_request":true})"),
       true},
  };
  for (const auto& c : cases) {
    // A new proxy for each case brings its own port, so the endpoint file has to be written again.
    FakeProxy proxy(c.answer);
    home.gateway(testing::gateway_json(proxy.port(), kPassword));
    EXPECT_EQ(transport_status(), c.status) << c.name;
    EXPECT_EQ(configure({}).proxy().has_value(), c.routed) << c.name;
  }
}

TEST(Gateway, SilentProxyLeavesTheDirectRouteAndGivesTheErrorFormAfterAboutASecond) {
  Home home;
  FakeProxy proxy;
  // Must come before configure, whose probe would otherwise get an answer.
  proxy.set_silent(true);
  home.gateway(testing::gateway_json(proxy.port(), kPassword));
  const auto clock = veltra_support::system_clock();

  auto start = clock->steady_now();
  EXPECT_FALSE(configure({}).proxy().has_value());
  auto waited = clock->steady_now() - start;
  // The lower bound shows that configure waited for the proxy instead of giving up at once; the
  // upper one is wide so that a busy machine does not fail the test.
  EXPECT_GE(waited, std::chrono::milliseconds(450));
  EXPECT_LT(waited, std::chrono::seconds(5));

  start = clock->steady_now();
  EXPECT_EQ(transport_status(),
            json::parse(R"({"available":false,"error":"Open Tavendro om de internetbrug te vinden","on_request":true})"));
  waited = clock->steady_now() - start;
  // The status request waits about twice as long as configure does before it gives the error form.
  EXPECT_GE(waited, std::chrono::milliseconds(950));
  EXPECT_LT(waited, std::chrono::seconds(5));
}

TEST(Gateway, NobodyListeningLeavesTheDirectRoute) {
  Home home;
  std::uint16_t port = 0;
  {
    // Leaving the scope stops this proxy, which yields a port number that nobody listens on any
    // more.
    FakeProxy gone;
    port = gone.port();
  }
  home.gateway(testing::gateway_json(port, kPassword));
  EXPECT_FALSE(configure({}).proxy().has_value());
  // The file itself is valid, so this is the error form and not the plain answer for an absent
  // endpoint.
  EXPECT_EQ(transport_status()["error"], "Open Tavendro om de internetbrug te vinden");
}

TEST(HttpsClient, RefusesPlainHttpAndNeverFollowsRedirects) {
  const TestCa ca = TestCa::make();
  // Any path but /moved answers 200, so a client that followed the redirect would return 200 and
  // raise the count to 2.
  FakeHttpsServer origin(ca, [&](const testing::SeenRequest& seen) {
    if (seen.target == "/moved") return Reply{.status = 302, .headers = {{"Location", "/final"}}};
    return Reply{.body = "final"};
  });
  EXPECT_EQ(fetch(base(ca), origin.origin() + "/moved"), 302);
  EXPECT_EQ(origin.request_count(), 1u);
  // This names the port of the running server, so the 0 cannot come from a missing listener.
  EXPECT_EQ(fetch(base(ca), "http://127.0.0.1:" + std::to_string(origin.port()) + "/final"), 0);
  EXPECT_EQ(origin.request_count(), 1u);
}

TEST(HttpsClient, SendsOtherMethodsWithTheirBody) {
  const TestCa ca = TestCa::make();
  // The answer repeats the method, so the body shows what the server understood as well as what it
  // recorded.
  FakeHttpsServer origin(ca, [](const testing::SeenRequest& seen) { return Reply{.body = seen.method}; });
  auto client = base(ca).build();
  ASSERT_TRUE(client.ok());
  for (const char* method : {"PUT", "POST", "GET"}) {
    std::string body;
    https::Receiver receiver;
    receiver.on_data = [&](std::string_view bytes) {
      body.append(bytes);
      return https::Flow::kContinue;
    };
    // GET goes out with an empty body, and the server must record it as empty.
    const std::string sent = std::string(method) == "GET" ? "" : "{\"x\":1}";
    EXPECT_EQ(client->send({method, origin.origin() + "/api", {{"Content-Type", "application/json"}}, sent}, receiver),
              https::Outcome::kComplete);
    EXPECT_EQ(body, method);
    EXPECT_EQ(origin.requests().back().method, method);
    EXPECT_EQ(origin.requests().back().body, sent);
  }
}

// Three trust settings against one server: another CA, the system's store, and the CA that issued
// the certificate. The final 200 shows that the two failures came from trust and not from a server
// that was down.
TEST(HttpsClient, VerifiesTheServerCertificate) {
  const TestCa ca = TestCa::make();
  const TestCa other = TestCa::make();
  FakeHttpsServer origin(ca, [](const testing::SeenRequest&) { return Reply{.body = "x"}; });
  EXPECT_EQ(fetch(base(other), origin.origin() + "/"), 0);
  https::ClientBuilder system_trust;
  system_trust.https_only();
  EXPECT_EQ(fetch(system_trust, origin.origin() + "/"), 0);
  EXPECT_EQ(fetch(base(ca), origin.origin() + "/"), 200);
}

TEST(HttpsClient, EnvironmentProxiesNeverApply) {
  EnvGuard env;
  const TestCa ca = TestCa::make();
  FakeHttpsServer origin(ca, [](const testing::SeenRequest&) { return Reply{.body = "x"}; });
  FakeProxy proxy;
  const std::string url = "http://127.0.0.1:" + std::to_string(proxy.port());
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) env.set(name, url);
  EXPECT_EQ(fetch(base(ca), origin.origin() + "/"), 200);
  // The proxy can tunnel, so a 200 alone would not prove a direct connection; the empty list does.
  EXPECT_TRUE(proxy.connects().empty());
}

TEST(HttpsClient, ASilentServerEndsAfterTheTimeout) {
  const TestCa ca = TestCa::make();
  FakeHttpsServer origin(ca, [](const testing::SeenRequest&) { return Reply{.silent = true}; });
  https::ClientBuilder builder = base(ca);
  // Replaces the five seconds from base, so the silent server is given up after one.
  builder.timeout(std::chrono::milliseconds(1000));
  const auto clock = veltra_support::system_clock();
  const auto start = clock->steady_now();
  EXPECT_EQ(fetch(builder, origin.origin() + "/"), 0);
  EXPECT_LT(clock->steady_now() - start, std::chrono::seconds(10));
}

TEST(HttpsClient, TheWholeCallBoundEndsARequestTheWaitBoundWouldLetRun) {
  const TestCa ca = TestCa::make();
  FakeHttpsServer origin(ca, [](const testing::SeenRequest&) { return Reply{.silent = true}; });
  https::ClientBuilder builder = base(ca);
  // The wait bound of five minutes could not end the call within the 60 seconds checked below, so
  // an end before then has to come from the bound on the whole call.
  builder.timeout(std::chrono::minutes(5)).total_timeout(std::chrono::milliseconds(1000));
  const auto clock = veltra_support::system_clock();
  const auto start = clock->steady_now();
  EXPECT_EQ(fetch(builder, origin.origin() + "/"), 0);
  EXPECT_LT(clock->steady_now() - start, std::chrono::seconds(60));
}

TEST(NetworkState, HasNoLanAddress) {
  EXPECT_FALSE(lan_ipv4().has_value());
  EXPECT_FALSE(current().bridge_enabled);
  EXPECT_FALSE(no_periodic_bridge());
}

}  // namespace
}  // namespace veltra_network::gateway
