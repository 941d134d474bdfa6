/*
 * Exercises a local handoff between two apps on one device, from both ends of the loopback
 * connection. Tests that need a server start one through Listener, take its port and key as an
 * endpoint, and send JSON either raw through exchange() or through request_as_handoff(), which
 * checks the body first and sorts failures by kind. The call counter on Listener tells a refusal
 * made before the handler from one made by it. Other tests cover the endpoint file: when it is
 * published, withdrawn, restored or rejected. The server works on its own threads, so changes in
 * its state are awaited with eventually() before the next step.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include <veltra_browser_bridge/onboarding_local.hpp>
#include <veltra_network/tcp.hpp>
#include <veltra_network/testing/companion_doubles.hpp>
#include <veltra_network/wire.hpp>
#include <veltra_support/testing/matchers.hpp>

namespace veltra_browser_bridge::onboarding_local {
namespace {

using activity::HandoffError;
using nlohmann::json;
using veltra_testing::eventually;

// The callbacks capture this, so a Listener has to stay where it was built. server is declared
// last and is therefore destroyed first, before the flag, the counter and the answer function its
// callbacks use.
struct Listener {
  veltra_testing::TempDir dir;
  std::atomic<bool> awake{true};
  std::atomic<int> calls{0};
  // Echoes the actor and op, so that a test can see what reached the handler. It is read without a
  // lock, so it may be replaced only between finished exchanges.
  std::function<veltra_support::Result<json>(const std::string&, const json&)> answer =
      [](const std::string& actor, const json& body) -> veltra_support::Result<json> {
    return json{{"actor", actor}, {"op", body["op"]}};
  };
  std::optional<Server> server;

  // EXPECT is used because the fatal ASSERT form returns a value-less result, which a constructor
  // does not allow. After a failed start server stays empty, and endpoint() must not be called.
  Listener() {
    auto started = Server::start_guarded(
        dir.path() / "data",
        std::make_shared<const Handler>([this](const std::string& actor, const json& body) {
          ++calls;
          return answer(actor, body);
        }),
        std::make_shared<const OpenPredicate>([this] { return awake.load(); }));
    EXPECT_OK(started);
    if (started) server.emplace(std::move(*started));
  }
  Endpoint endpoint() const { return Endpoint{server->port(), {server->key().begin(), server->key().end()}}; }
};

// One exchange as any client may send it: the answer, or nothing when the listener closed.
std::optional<json> exchange(const Endpoint& endpoint, const json& request) {
  // Each failing step, from connecting to reading, gives the same nullopt: a caller learns that no
  // answer came, not why. The request's shape is not checked, so tests can send what
  // request_as_handoff() would refuse.
  auto stream = veltra_network::TcpStream::connect_loopback(endpoint.port, std::chrono::milliseconds(2000));
  if (!stream) return std::nullopt;
  auto channel =
      veltra_network::wire::Wire::connect_domain(std::move(*stream), endpoint.key, veltra_network::wire::Side::kInitiator, kDomain);
  if (!channel || !channel->send(request)) return std::nullopt;
  auto answer = channel->read();
  if (!answer) return std::nullopt;
  return *answer;
}

json body(const std::string& op, json input = json::object()) { return {{"op", op}, {"input", std::move(input)}}; }

// An "accept" body of exactly `bytes` bytes of compact JSON.
json sized_body(std::size_t bytes) {
  // With an empty text the body takes 35 bytes, so 48,000 asks for 47,965 letters. The letter
  // needs no escaping and adds exactly one byte. A size below 35 would wrap the unsigned
  // subtraction.
  json made = body("accept", {{"text", ""}});
  made["input"]["text"] = std::string(bytes - made.dump().size(), 'a');
  EXPECT_EQ(made.dump().size(), bytes);
  return made;
}

TEST(OnboardingHandoff, ListenerAnswersPingOperationsAndRefusals) {
  Listener listener;
  const auto endpoint = listener.endpoint();
  EXPECT_EQ(exchange(endpoint, {{"actor", "tavendro"}, {"body", {{"op", "ping"}}}}), json({{"value", {{"ready", true}}}}));
  EXPECT_EQ(exchange(endpoint, {{"actor", "tavendro"}, {"body", body("execute")}}),
            json({{"error", "Ongeldige onboardingfunctie"}}));
  // Still 0: ping is answered, and the unknown op refused, without the handler.
  EXPECT_EQ(listener.calls.load(), 0);
  EXPECT_EQ(exchange(endpoint, {{"actor", "tavendro"}, {"body", body("accept", {{"member", "Vrosk"}})}}),
            json({{"value", {{"actor", "tavendro"}, {"op", "accept"}}}}));
  // A bad actor gets no error text. Whether it is too long at 201 characters, empty or absent, the
  // connection just ends, and the counter staying at 1 shows that the handler saw none of them.
  for (const json& request : {json{{"actor", std::string(201, 'a')}, {"body", body("accept")}},
                              json{{"actor", ""}, {"body", body("accept")}}, json{{"body", body("accept")}}}) {
    EXPECT_FALSE(exchange(endpoint, request).has_value()) << request.dump().substr(0, 80);
  }
  EXPECT_EQ(listener.calls.load(), 1);

  // The client call: the same answers, worded by kind.
  auto value = request_as_handoff(endpoint, kKorvalaActor, body("identity-check"));
  ASSERT_TRUE(std::holds_alternative<json>(value));
  EXPECT_EQ(std::get<json>(value), json({{"actor", kKorvalaActor}, {"op", "identity-check"}}));
  // A failure from the handler crosses the wire as an error text, which the client returns
  // unchanged under kRefused.
  listener.answer = [](const std::string&, const json&) -> veltra_support::Result<json> {
    return veltra_support::fail("Naamwissel is niet bevestigd");
  };
  auto refused = request_as_handoff(endpoint, kKorvalaActor, body("identity-adopt"));
  ASSERT_TRUE(std::holds_alternative<HandoffError>(refused));
  EXPECT_EQ(std::get<HandoffError>(refused).kind, HandoffError::Kind::kRefused);
  EXPECT_EQ(std::get<HandoffError>(refused).message, "Naamwissel is niet bevestigd");

  // With its quotes this string is 131,074 bytes of JSON, before the object around it. The server
  // sends a short error in its place, so the client sees a refusal and not a lost connection.
  listener.answer = [](const std::string&, const json&) -> veltra_support::Result<json> {
    return json(std::string(131'072, 'a'));
  };
  EXPECT_EQ(exchange(endpoint, {{"actor", "tavendro"}, {"body", body("bridge")}}), json({{"error", "Antwoord te groot"}}));
  auto too_large = request_as_handoff(endpoint, kKorvalaActor, body("bridge"));
  ASSERT_TRUE(std::holds_alternative<HandoffError>(too_large));
  EXPECT_EQ(std::get<HandoffError>(too_large).kind, HandoffError::Kind::kRefused);
  EXPECT_EQ(std::get<HandoffError>(too_large).message, "Antwoord te groot");
}

TEST(OnboardingHandoff, ClientRefusesBadBodiesBeforeConnecting) {
  // With nothing listening on port 1, a connection attempt ends as kUncertain, as the last case
  // here shows. kNotStarted for the bad bodies therefore means they were stopped before
  // connecting.
  const Endpoint nowhere{1, std::vector<std::uint8_t>(32, 7)};
  // In order: an unknown op, ping without an input, an input that is no object, an extra key, and
  // a body one byte over 48,000. The server answers a raw ping, but this client does not send one.
  for (const json& bad : {body("execute"), json{{"op", "ping"}}, json{{"op", "accept"}, {"input", json::array()}},
                          json{{"op", "accept"}, {"input", json::object()}, {"x", 1}},
                          sized_body(48'001)}) {
    auto result = request_as_handoff(nowhere, kKorvalaActor, bad);
    ASSERT_TRUE(std::holds_alternative<HandoffError>(result)) << bad.dump().substr(0, 80);
    EXPECT_EQ(std::get<HandoffError>(result).kind, HandoffError::Kind::kNotStarted);
    EXPECT_EQ(std::get<HandoffError>(result).message, "Ongeldige onboardingfunctie");
  }
  EXPECT_TRUE(validate(sized_body(48'000)).ok()) << "48,000 bytes pass";
  auto absent = request_as_handoff(nowhere, kKorvalaActor, body("accept"));
  ASSERT_TRUE(std::holds_alternative<HandoffError>(absent));
  EXPECT_EQ(std::get<HandoffError>(absent).kind, HandoffError::Kind::kUncertain);
  EXPECT_EQ(std::get<HandoffError>(absent).message, "De andere VELTRA-app is niet actief; open die op dit toestel");
}

TEST(OnboardingHandoff, AFifthConnectionIsClosedAndEarlyExitsFreeTheirPlace) {
  Listener listener;
  const auto endpoint = listener.endpoint();
  // Connections that end before a request: each lowers the count again.
  for (int i = 0; i < 12; ++i) {
    // The stream is destroyed at the end of each pass, which closes the connection before anything
    // is sent on it.
    auto stream = veltra_network::TcpStream::connect_loopback(endpoint.port, std::chrono::milliseconds(2000));
    ASSERT_OK(stream);
  }
  // Taken in order of arrival: once a request is served, all of them were, and each one that
  // ended freed its place (a place never freed would refuse every later request).
  ASSERT_TRUE(eventually([&] { return exchange(endpoint, {{"actor", "tavendro"}, {"body", {{"op", "ping"}}}}).has_value(); }));
  // The ping's own connection also holds a place until the server has finished with it, so the
  // count has to reach 0 before four new ones are opened.
  ASSERT_TRUE(eventually([&] { return listener.server->connections() == 0; }));

  // Keeps the channels alive past the loop. Each would otherwise close at the end of its pass and
  // give its place back.
  std::vector<veltra_network::wire::Wire> open;
  for (int i = 0; i < 4; ++i) {
    auto stream = veltra_network::TcpStream::connect_loopback(endpoint.port, std::chrono::milliseconds(2000));
    ASSERT_OK(stream);
    auto channel = veltra_network::wire::Wire::connect_domain(std::move(*stream), endpoint.key,
                                                              veltra_network::wire::Side::kInitiator, kDomain);
    ASSERT_OK(channel);
    open.push_back(std::move(*channel));
  }
  // Only once all four places are known to be taken must the next ping be turned away. The four
  // held channels have to keep working after that refusal.
  ASSERT_TRUE(eventually([&] { return listener.server->connections() == 4; }));
  EXPECT_FALSE(exchange(endpoint, {{"actor", "tavendro"}, {"body", {{"op", "ping"}}}}).has_value());
  for (auto& channel : open) {
    ASSERT_OK(channel.send({{"actor", "tavendro"}, {"body", {{"op", "ping"}}}}));
    auto answer = channel.read();
    ASSERT_OK(answer);
    EXPECT_EQ(*answer, json({{"value", {{"ready", true}}}}));
  }
  open.clear();
  ASSERT_TRUE(eventually([&] { return listener.server->connections() == 0; }));
  EXPECT_TRUE(exchange(endpoint, {{"actor", "tavendro"}, {"body", {{"op", "ping"}}}}).has_value());
}

TEST(OnboardingHandoff, AsleepTheEndpointIsWithdrawnAwakeTheSameOneReturns) {
  Listener listener;
  const auto path = listener.server->path();
  const std::string published = veltra_testing::read_file(path);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The file contains the key, so only its owner may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto parsed = parse_endpoint(published);
  ASSERT_OK(parsed);
  EXPECT_EQ(parsed->port, listener.server->port());
  EXPECT_EQ(published, endpoint_text(listener.endpoint()));
  // A single entry in the folder: publishing leaves no temporary file beside the endpoint file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()), std::filesystem::directory_iterator()), 1);

  // The server notices the flag in its own time, so the file's disappearance is awaited first. By
  // then the port must be closed too.
  listener.awake = false;
  ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(path); }));
  EXPECT_FALSE(veltra_network::TcpStream::connect_loopback(listener.server->port(), std::chrono::milliseconds(500)).ok());
  listener.awake = true;
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(path); }));
  // Identical text means the same port and key, so an endpoint read before the sleep still works
  // after it.
  EXPECT_EQ(veltra_testing::read_file(path), published);
  EXPECT_EQ(exchange(listener.endpoint(), {{"actor", "tavendro"}, {"body", {{"op", "ping"}}}}),
            json({{"value", {{"ready", true}}}}));

  // An endpoint file another start has written meanwhile stays when this server stops.
  std::ofstream(path, std::ios::trunc) << endpoint_text(Endpoint{4242, std::vector<std::uint8_t>(32, 1)});
  const std::string other = veltra_testing::read_file(path);
  listener.server.reset();
  EXPECT_EQ(veltra_testing::read_file(path), other);
}

TEST(OnboardingHandoff, EndpointFilesItCannotUse) {
  veltra_testing::TempDir dir;
  const auto path = dir.path() / "onboarding-local.json";
  // An absent file is worded as an app that has to be opened, unlike a file that is present but
  // unusable.
  EXPECT_FAILS_WITH(endpoint_file(path), "Open de andere VELTRA-app op dit toestel");
  const std::string key = json(std::vector<int>(32, 9)).dump();
  // Each text breaks one rule and keeps the others. Putting 256 before 31 nines leaves the count
  // at 32, so only the range is wrong. A default JSON parse would keep the last of two ports, so
  // repetition needs its own refusal. In the last case 17 fixed bytes and a 65-byte key leave
  // 1,967 spaces to reach 2,049.
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"third key", R"({"port":5,"key":)" + key + R"(,"x":1})"},
      {"31-byte key", R"({"port":5,"key":)" + json(std::vector<int>(31, 9)).dump() + "}"},
      {"byte over 255", R"({"port":5,"key":)" + json(std::vector<int>(31, 9)).dump().insert(1, "256,") + "}"},
      {"repeated port", R"({"port":5,"port":6,"key":)" + key + "}"},
      {"2,049 bytes", R"({"port":5,"key":)" + key + "}" + std::string(2049 - 17 - key.size(), ' ')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(path, std::ios::trunc) << c.text;
    EXPECT_FAILS_WITH(endpoint_file(path), "Lokale koppeling ongeldig");
  }
  // The same two keys in the other order are accepted.
  std::ofstream(path, std::ios::trunc) << R"({"key":)" + key + R"(,"port":5})";
  auto endpoint = endpoint_file(path);
  ASSERT_OK(endpoint);
  EXPECT_EQ(endpoint->port, 5);
  EXPECT_FAILS_WITH(desktop_endpoint("quenmar"), "Onbekende app");
}

TEST(OnboardingHandoff, NameChangeInATestEnvironmentStartsNoInstalledApp) {
  veltra_network::testing::EnvGuard env;
  veltra_testing::TempDir dir;
  // Both variables point into the temporary folder, so the handoff looks there and not in the data
  // of the user running the tests.
  env.set("HOME", dir.path().string());
  env.set("KORVALA_NATIVE_DATA", (dir.path() / "korvala").string());
  auto tracker = activity::Activity::create([](bool) {}, std::make_shared<veltra_support::ManualClock>());
  auto result = identity_change_handoff(*tracker, tracker->epoch(), json{{"member", "Zeft"}});
  ASSERT_TRUE(std::holds_alternative<HandoffError>(result));
  EXPECT_EQ(std::get<HandoffError>(result).kind, HandoffError::Kind::kNotStarted);
  EXPECT_FALSE(std::get<HandoffError>(result).message.empty());
}

}  // namespace
}  // namespace veltra_browser_bridge::onboarding_local
