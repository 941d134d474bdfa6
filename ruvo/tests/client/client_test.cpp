/*
 * Tests the client's calls and turns against real local servers. The DeveloperOrigin fixture
 * starts a FakeService, names it in the developer origin variable and reads back what arrived, so
 * a test can check both the result and the bytes sent, or that nothing was sent. The route, origin
 * and id rules are tested as plain functions. The last test runs the same paths over TLS.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <veltra_network/testing/companion_doubles.hpp>
#include <veltra_network/testing/online_doubles.hpp>
#include <veltra_network/updates.hpp>
#include <veltra_ruvo/client.hpp>
#include <veltra_ruvo/testing/fake_service.hpp>
#include <veltra_support/testing/matchers.hpp>

namespace veltra_ruvo {
namespace {

using nlohmann::json;
using testing::FakeService;
using testing::Reply;
using testing::SeenRequest;
using Event = std::pair<std::string, json>;

const std::string kToken = "dev-token-1";
const std::string kConversation = "0f8e2c1a-5b3d-4e7f-9a6b-1c2d3e4f5a6b";
const std::string kClientKey(64, 'c');

// A fake service that the developer origin names, in a fake HOME without a gateway file.
class DeveloperOrigin : public ::testing::Test {
 protected:
  // The service has to exist before its origin can be put in the variable, as the port is known
  // only then. A second start in one test replaces the service, and seen() begins empty again.
  void start(FakeService::Script script) {
    service_ = std::make_unique<FakeService>(std::move(script));
    env_.set("HOME", home_.path().string());
    env_.set(kDevOriginVariable, service_->origin());
  }
  void answer(Reply reply) {
    // The reply is captured by value because the script runs later, on the service's threads,
    // after this function has returned.
    start([reply](const SeenRequest&) { return reply; });
  }
  std::string origin() const { return service_->origin(); }
  std::vector<SeenRequest> seen() const { return service_->requests(); }

  // Runs one turn and collects its events. Without an outcome pointer a failed turn fails the test
  // here; with one the caller judges it. The default stop_after of -1 takes everything, while 1
  // makes the sink return false on the first event.
  std::vector<Event> turn_events(veltra_support::Result<void, CallError>* outcome = nullptr, int stop_after = -1) {
    std::vector<Event> events;
    auto result = turn_inner(origin(), kToken, kConversation, json{{"text", "hoi"}}, std::nullopt,
                             [&](const std::string& name, const json& data) {
                               events.emplace_back(name, data);
                               return stop_after < 0 || static_cast<int>(events.size()) < stop_after;
                             });
    if (outcome != nullptr) *outcome = std::move(result);
    EXPECT_TRUE(outcome != nullptr || result.ok()) << (result.ok() ? "" : result.error());
    return events;
  }

  // Members are destroyed in reverse order, so the service and its threads end before the
  // environment guard and the folder go.
  veltra_testing::TempDir home_;
  veltra_network::testing::EnvGuard env_;
  std::unique_ptr<FakeService> service_;
};

// One table for both lists: each row says whether the desktop and the web form accept the route.
// Every route open to the web is open to the desktop too, but not the reverse: memory, usage and
// diagnostics are for the desktop.
TEST(Routes, DesktopAndWebAllowLists) {
  const std::string upper = "0F8E2C1A-5B3D-4E7F-9A6B-1C2D3E4F5A6B";
  const struct {
    const char* method;
    std::string path;
    bool desktop;
    bool web;
  } cases[] = {
      {"GET", "", true, true},
      {"GET", "/memory", true, false},
      {"POST", "/memory", true, false},
      {"GET", "/memory/", false, false},
      {"PUT", "/memory", false, false},
      {"get", "/memory", false, false},
      {"GET", "/conversations", true, false},
      {"POST", "/conversations", true, true},
      {"GET", "/conversations/" + kConversation.substr(1), false, false},
      {"GET", "/conversations/" + upper, true, true},
      {"DELETE", "/conversations/" + kConversation, true, true},
      {"PATCH", "/memory/" + kConversation, true, false},
      {"GET", "/memory/" + kConversation, false, false},
      {"GET", "/usage", true, false},
      {"POST", "/evening", true, false},
      {"POST", "/diagnostics", true, false},
      {"POST", "/conversations/" + kConversation + "/evening", true, true},
      {"POST", "/conversations/" + kConversation + "/help/prepare", true, true},
      {"POST", "/conversations/" + kConversation + "/help/execute", true, true},
      {"POST", "/conversations/" + kConversation + "/agenda/prepare", true, true},
      {"POST", "/conversations/" + kConversation + "/agenda/execute", true, true},
      {"POST", "/conversations/" + kConversation + "/help", false, false},
      {"POST", "/conversations/" + kConversation + "/turn", false, false},
      {"GET", "/", false, false},
      {"GET", "memory", false, false},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message; without it the two checks below would not show which
    // route was wrong.
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    EXPECT_EQ(allowed(c.method, c.path), c.desktop);
    EXPECT_EQ(web_allowed(c.method, c.path), c.web);
  }
}

// The developer origin has one exact form: http, the numeric loopback address and a port from 1024
// to 65535, with nothing after it. The rows stand on both sides of each limit; a single plus
// before the port is accepted, two are not.
TEST(Routes, LoopbackOriginsAndIds) {
  const struct {
    const char* origin;
    bool loopback;
  } origins[] = {
      {"http://127.0.0.1:1024", true},   {"http://127.0.0.1:+1024", true},  {"http://127.0.0.1:65535", true},
      {"http://127.0.0.1:1023", false},  {"http://127.0.0.1:65536", false}, {"http://127.0.0.1:", false},
      {"http://127.0.0.1:+", false},     {"http://127.0.0.1:++1024", false}, {"http://127.0.0.1:1024/", false},
      {"http://127.0.0.1:-1024", false}, {"http://localhost:1024", false},  {"https://127.0.0.1:1024", false},
      {"http://127.0.0.1: 1024", false},
  };
  for (const auto& c : origins) EXPECT_EQ(loopback(c.origin), c.loopback) << c.origin;
  // Either case of hexadecimal digits passes. The refused ones are in turn one character short,
  // have a plus for the last dash, an "x" for the first dash, and a "g" among the digits.
  EXPECT_TRUE(uuid("0F8E2C1A-5b3d-4E7F-9a6b-1c2d3e4f5a6b"));
  EXPECT_FALSE(uuid("0f8e2c1a-5b3d-4e7f-9a6b-1c2d3e4f5a6"));
  EXPECT_FALSE(uuid("0f8e2c1a-5b3d-4e7f-9a6b+1c2d3e4f5a6b"));
  EXPECT_FALSE(uuid("0f8e2c1ax5b3d-4e7f-9a6b-1c2d3e4f5a6b"));
  EXPECT_FALSE(uuid("0g8e2c1a-5b3d-4e7f-9a6b-1c2d3e4f5a6b"));
  // Client keys are stricter than ids: exactly 64 characters and lower case, so 63 of them or
  // capitals are refused.
  EXPECT_TRUE(web_client_key(kClientKey));
  EXPECT_FALSE(web_client_key(std::string(63, 'c')));
  EXPECT_FALSE(web_client_key(std::string(64, 'C')));
}

TEST_F(DeveloperOrigin, OnlyTheMakersOriginAndTheExactDeveloperOriginAreSpokenTo) {
  // Sets the maker's origin for this test; the error texts below name its host, even while a
  // developer origin is in force.
  veltra_network::updates::set_origin_for_tests({"https://assistent.invalid", ""});
  answer(Reply::json(200, "{}"));
  // Changes the last digit of the port: one ending in 3 becomes 4, one ending in 9 becomes 8. The
  // result looks like the developer origin but is not equal to it.
  const std::string off_by_one = origin().substr(0, origin().size() - 1) +
                                 (origin().back() == '9' ? "8" : std::string(1, static_cast<char>(origin().back() + 1)));
  for (const std::string& other : {off_by_one, origin() + "/", std::string("http://127.0.0.1:1023"),
                                   std::string("https://other.invalid")}) {
    SCOPED_TRACE(other);
    EXPECT_FAILS_WITH(call(other, kToken, "GET", ""), "Ruvo praat alleen met assistent.invalid");
  }
  // Without the variable even the running service's own origin is refused, so being a loopback
  // address is not enough.
  env_.unset(kDevOriginVariable);
  EXPECT_FAILS_WITH(call(origin(), kToken, "GET", ""), "Ruvo praat alleen met assistent.invalid");
  // Here the origin equals the variable and is still refused, because port 80 lies below the
  // accepted range.
  env_.set(kDevOriginVariable, "http://127.0.0.1:80");
  EXPECT_FAILS_WITH(call("http://127.0.0.1:80", kToken, "GET", ""), "Ruvo praat alleen met assistent.invalid");
  // The refusals happened before sending: the fake, which was running all the time, saw no
  // request.
  EXPECT_TRUE(seen().empty());
}

// Two calls show what depends on the body: the GET without one has no content type, the POST has.
// The web client header is absent because call() is the desktop's form.
TEST_F(DeveloperOrigin, ARequestCarriesTheTokenTheAgentAndItsBody) {
  answer(Reply::json(200, R"({"ready":true,"role":"member"})"));
  auto status = call(origin(), kToken, "GET", "");
  ASSERT_OK(status);
  EXPECT_EQ(*status, (json{{"ready", true}, {"role", "member"}}));
  ASSERT_OK(call(origin(), kToken, "POST", "/memory", json{{"text", "zacht"}}));

  const auto requests = seen();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  // The status route is the empty path, so its target is the bare prefix without a slash at the
  // end.
  EXPECT_EQ(requests[0].target, "/api/grupelo/v1/assistant");
  EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer " + kToken);
  EXPECT_EQ(requests[0].headers.at("accept"), "application/json");
  EXPECT_EQ(requests[0].headers.at("user-agent"), "VELTRA-Tavendro-Ruvo/0.1.0");
  EXPECT_EQ(requests[0].headers.count("content-type"), 0u);
  EXPECT_EQ(requests[0].headers.count("x-ruvo-web-client"), 0u);
  EXPECT_EQ(requests[1].target, "/api/grupelo/v1/assistant/memory");
  EXPECT_EQ(requests[1].headers.at("content-type"), "application/json");
  EXPECT_EQ(requests[1].body, R"({"text":"zacht"})");
}

TEST_F(DeveloperOrigin, RefusedRoutesSendNothing) {
  answer(Reply::json(200, "{}"));
  EXPECT_FAILS_WITH(call(origin(), kToken, "GET", "/memory/"), "Deze Ruvo-aanvraag is niet toegestaan");
  EXPECT_FAILS_WITH(call(origin(), kToken, "PUT", "/memory"), "Deze Ruvo-aanvraag is niet toegestaan");
  // The same route that the desktop may use is refused for the web. call_web reports a JSON object
  // with an "error" member, where call gives the text.
  auto web = call_web(origin(), kToken, kClientKey, "GET", "/memory");
  ASSERT_FALSE(web.ok());
  EXPECT_EQ(web.error(), (json{{"error", "Deze Ruvo-webaanvraag is niet toegestaan"}}));
  // The route is allowed here; the capitals in the key alone cause the refusal.
  auto bad_key = call_web(origin(), kToken, std::string(64, 'C'), "POST", "/conversations");
  ASSERT_FALSE(bad_key.ok());
  EXPECT_EQ(bad_key.error(), (json{{"error", "Deze Ruvo-webaanvraag is niet toegestaan"}}));
  // Must come before the accepted call below, which then has to be the one request in the record.
  EXPECT_TRUE(seen().empty());

  ASSERT_OK(call_web(origin(), kToken, kClientKey, "POST", "/conversations", json{{"channel", "web"}}));
  ASSERT_EQ(seen().size(), 1u);
  EXPECT_EQ(seen()[0].headers.at("x-ruvo-web-client"), kClientKey);
}

// The limit counts the bytes of the body and includes the last one. Both ways of ending a body are
// tried, since with a Content-Length the size is known beforehand and without one it shows only
// while reading.
TEST_F(DeveloperOrigin, RepliesAreReadThroughTheirCap) {
  // JSON texts of exactly the cap and one byte more, announced or ended by closing.
  const std::string at_cap = "\"" + std::string(kMaxReplyBytes - 2, 'a') + "\"";
  const std::string past_cap = "\"" + std::string(kMaxReplyBytes - 1, 'a') + "\"";
  const struct {
    const char* name;
    Reply reply;
    std::optional<std::string> error;
  } cases[] = {
      {"at the cap", Reply::json(200, at_cap), std::nullopt},
      {"at the cap, closed", Reply::stream(at_cap, "application/json"), std::nullopt},
      {"past the cap", Reply::json(200, past_cap), "Antwoord van Ruvo is te groot"},
      {"past the cap, closed", Reply::stream(past_cap, "application/json"), "Antwoord van Ruvo is te groot"},
      {"no JSON", Reply::json(200, "<html>"), "Antwoord van Ruvo is onleesbaar"},
      {"broken off", Reply{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n{\"a\"", false},
       "Antwoord van Ruvo onderbroken"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer(c.reply);
    auto reply = call(origin(), kToken, "GET", "/usage");
    if (c.error) {
      EXPECT_FAILS_WITH(reply, *c.error);
    } else {
      ASSERT_OK(reply);
      // The quotes are gone after parsing, which leaves the cap less two: the whole text arrived,
      // uncut.
      EXPECT_EQ(reply->get_ref<const std::string&>().size(), kMaxReplyBytes - 2);
    }
  }
}

// An error object from the service keeps its other members, such as "hint", and gains the HTTP
// status. Where the body has no usable text, as with HTML, a number or an array, a text chosen by
// the status takes its place. A text of 400 characters is cut to 300.
TEST_F(DeveloperOrigin, ErrorRepliesKeepTheServicesMembers) {
  const std::string long_text(400, 'x');
  const struct {
    const char* name;
    Reply reply;
    json error;
  } cases[] = {
      {"401 with a text", Reply::json(401, R"({"error":"Code weg","hint":"h"})"),
       {{"error", "Code weg"}, {"hint", "h"}, {"status", 401}}},
      {"401 in HTML", Reply::json(401, "<html>nee</html>", "text/html"),
       {{"error", "Apparaatcode is verlopen of ingetrokken; vraag Vrosk om een nieuwe"}, {"status", 401}}},
      {"404", Reply::json(404, R"({"error":5})"),
       {{"error", "Ruvo of dit gesprek bestaat niet (meer)"}, {"status", 404}}},
      {"429 as an array", Reply::json(429, "[1]"), {{"error", "Ruvo gaf een fout (HTTP 429)"}, {"status", 429}}},
      {"a long text", Reply::json(500, json{{"error", long_text}}.dump()),
       {{"error", std::string(300, 'x')}, {"status", 500}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer(c.reply);
    // The same reply is read through both forms: the web call yields the whole object, the desktop
    // call below just its text.
    auto web = call_web(origin(), kToken, kClientKey, "POST", "/conversations");
    ASSERT_FALSE(web.ok());
    EXPECT_EQ(web.error(), c.error);
    EXPECT_FAILS_WITH(call(origin(), kToken, "GET", ""), c.error["error"].get<std::string>());
  }
  // Characters, not bytes, are counted.
  EXPECT_EQ(failure(500, json{{"error", std::string(200, 'x') + std::string(400, 'e') + "\xC3\xA9"}}.dump())["error"],
            std::string(200, 'x') + std::string(100, 'e'));
}

TEST_F(DeveloperOrigin, NoReplyIsTheOfflineText) {
  std::uint16_t port = 0;
  {
    // This service exists only to obtain a port that was free a moment ago. It is gone at the end
    // of the block, so a connection to that port finds no listener.
    FakeService closed([](const SeenRequest&) { return Reply::json(200, "{}"); });
    port = closed.port();
  }
  const std::string gone = "http://127.0.0.1:" + std::to_string(port);
  // Set by hand because start() would put a running service behind the variable.
  env_.set("HOME", home_.path().string());
  env_.set(kDevOriginVariable, gone);
  EXPECT_FAILS_WITH(call(gone, kToken, "GET", ""),
                    "Ruvo is niet bereikbaar: geen internet of geen brug. De storingskaart werkt ook offline.");
  // A turn that cannot connect gives the same text as a call, and no event reaches the sink.
  EXPECT_FAILS_WITH(turn_inner(gone, kToken, kConversation, json::object(), std::nullopt,
                               [](const std::string&, const json&) { return true; }),
                    "Ruvo is niet bereikbaar: geen internet of geen brug. De storingskaart werkt ook offline.");
}

TEST_F(DeveloperOrigin, ATurnStreamsItsEvents) {
  // Four blocks in one stream. The named event arrives under its name, the comment as "ping". The
  // two data lines join to a text that is no JSON, so "message", the default name, comes with
  // null. The last block lacks its closing blank line and is not delivered.
  answer(Reply::stream("event: text\ndata: {\"delta\":\"hoi\"}\n\n: keep\n\ndata: a\ndata: b\n\nevent: end\ndata: 1\n"));
  const auto events = turn_events();
  EXPECT_EQ(events, (std::vector<Event>{{"text", {{"delta", "hoi"}}}, {"ping", json::object()}, {"message", nullptr}}));
  const auto requests = seen();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/grupelo/v1/assistant/conversations/" + kConversation + "/turn");
  EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer " + kToken);
  // A turn asks for an event stream, where a plain call asks for JSON.
  EXPECT_EQ(requests[0].headers.at("accept"), "text/event-stream");
  EXPECT_EQ(requests[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(requests[0].headers.at("user-agent"), "VELTRA-Tavendro-Ruvo/0.1.0");
  EXPECT_EQ(requests[0].body, R"({"text":"hoi"})");
}

// The content type and status decide whether the reply is read as a stream. Otherwise the sink
// gets a single value: "error" for an error status or a JSON object with an "error" member, else
// "result". The type is matched with regard to case, and parameters after it are allowed.
TEST_F(DeveloperOrigin, AReplyThatIsNoEventStreamGoesToTheSinkOnce) {
  const struct {
    const char* name;
    Reply reply;
    std::vector<Event> events;
  } cases[] = {
      {"a charset parameter still streams", Reply::stream("data: 1\n\n", "text/event-stream; charset=utf-8"),
       {{"message", 1}}},
      {"capitals are no stream", Reply::stream("data: 1\n\n", "TEXT/EVENT-STREAM"), {{"result", json::object()}}},
      {"a JSON result", Reply::json(200, R"({"text":"klaar"})"), {{"result", {{"text", "klaar"}}}}},
      {"a JSON error", Reply::json(200, R"({"error":"nee"})"), {{"error", {{"error", "nee"}}}}},
      {"a stream with an error status", Reply::stream("data: 1\n\n", "text/event-stream", 404),
       {{"error", {{"error", "Ruvo of dit gesprek bestaat niet (meer)"}, {"status", 404}}}}},
      {"a type too short", Reply::stream("data: 1\n\n", "text/event-strea"), {{"result", json::object()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer(c.reply);
    EXPECT_EQ(turn_events(nullptr, 1), c.events);  // the sink's "stop" changes nothing for one value
  }
}

TEST_F(DeveloperOrigin, ASinkThatStopsEndsTheTurnWithoutWaitingForTheStream) {
  start([](const SeenRequest&) {
    Reply reply = Reply::stream(": keep\n\ndata: 1\n\n");
    // The connection stays open and has no announced length, so a turn that waited for the end of
    // the stream would hang here.
    reply.hold_open = true;
    return reply;
  });
  veltra_support::Result<void, CallError> outcome;
  // The sink returns false on the keep-alive, so the data event behind it is not delivered.
  // Stopping this way counts as success, not as a broken stream.
  EXPECT_EQ(turn_events(&outcome, 1), (std::vector<Event>{{"ping", json::object()}}));
  EXPECT_OK(outcome);
}

TEST_F(DeveloperOrigin, TurnRefusalsAndABrokenStream) {
  // The byte FF cannot occur in UTF-8, which ends the turn with an error. The event before it has
  // already reached the sink and stays delivered.
  answer(Reply::stream("data: 1\n\ndata: \xFF\n\n"));
  veltra_support::Result<void, CallError> outcome;
  EXPECT_EQ(turn_events(&outcome), (std::vector<Event>{{"message", 1}}));
  EXPECT_FAILS_WITH(outcome, "Verbinding met Ruvo onderbroken");

  const auto sink = [](const std::string&, const json&) { return true; };
  // These three are refused for their id or key before a connection is made, so the count below
  // still stands at the one request of the broken stream.
  EXPECT_FAILS_WITH(turn_inner(origin(), kToken, "gesprek", json::object(), std::nullopt, sink), "Onbekend gesprek");
  EXPECT_FAILS_WITH(turn_web(origin(), kToken, std::string(64, 'C'), kConversation, json::object(), sink),
                    "Ongeldige Ruvo-webkoppeling");
  EXPECT_FAILS_WITH(turn_web(origin(), kToken, kClientKey, "gesprek", json::object(), sink), "Onbekend gesprek");
  EXPECT_EQ(seen().size(), 1u);

  // Starts a new service with an empty record, so the last request seen below is the one from
  // turn_web.
  answer(Reply::stream("data: 1\n\n"));
  EXPECT_OK(turn_web(origin(), kToken, kClientKey, kConversation, json::object(), sink));
  EXPECT_EQ(seen().back().headers.at("x-ruvo-web-client"), kClientKey);
}

// The maker's origin over TLS, as the HTTPS double with the test CA stands in for it.
TEST(MakersOrigin, RequestsAndTurnsGoOverHttps) {
  veltra_testing::TempDir home;
  veltra_network::testing::EnvGuard env;
  env.set("HOME", home.path().string());
  // With no developer origin set, the server below can be reached only as the maker's origin.
  env.unset(kDevOriginVariable);
  const auto ca = veltra_network::testing::TestCa::make();
  veltra_network::testing::FakeHttpsServer server(ca, [](const veltra_network::testing::SeenRequest& seen) {
    veltra_network::testing::Reply reply;
    // One script serves both requests: the path ending in "/turn" gets a stream, the status
    // request gets JSON.
    if (seen.target.ends_with("/turn")) {
      reply.headers = {{"Content-Type", "text/event-stream"}};
      reply.body = "event: text\ndata: {\"delta\":\"hoi\"}\n\n";
    } else {
      reply.headers = {{"Content-Type", "application/json"}};
      reply.body = R"({"protocol":"veltra-ruvo-1"})";
    }
    return reply;
  });
  // The server's certificate is signed by the test CA, so the CA is handed over together with the
  // origin. This must follow the server's start, as its origin is not known before.
  veltra_network::updates::set_origin_for_tests({server.origin(), ca.ca_pem});
  EXPECT_EQ(maker_origin(), server.origin());
  auto status = call(server.origin(), "device-code", "GET", "");
  ASSERT_OK(status);
  EXPECT_EQ(*status, (json{{"protocol", "veltra-ruvo-1"}}));
  std::vector<Event> events;
  ASSERT_OK(turn_inner(server.origin(), "device-code", kConversation, json::object(), std::nullopt,
                       [&](const std::string& name, const json& data) {
                         events.emplace_back(name, data);
                         return true;
                       }));
  // The stream ends with its body after one event; nothing is added for the end itself.
  EXPECT_EQ(events, (std::vector<Event>{{"text", {{"delta", "hoi"}}}}));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer device-code");
  EXPECT_EQ(requests[1].target, "/api/grupelo/v1/assistant/conversations/" + kConversation + "/turn");
}

}  // namespace
}  // namespace veltra_ruvo
