/*
 * Exercises a local request link from end to end: a server publishes its port and key in an
 * endpoint file, and a client uses both to send an actor and a JSON body. A request passes the
 * size limits, then the link's own check, then the handler, and comes back as either a value or an
 * error text. Refusals on that path are still answers, whereas a rejected actor ends the exchange
 * without one. The endpoint file is tested separately, both as text and on disk.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <variant>

#include <veltra_network/request_link.hpp>
#include <veltra_support/files.hpp>
#include <veltra_support/testing/matchers.hpp>

namespace veltra_network::request_link {
namespace {

using nlohmann::json;
using veltra_support::Result;

// A link with texts and limits of its own, so every answer shows whose it is.
Link test_link() {
  // The limits are small so that short inputs can cross them: nine characters exceed the actor
  // limit and a 64-character string exceeds the answer limit.
  return {.domain = "VELTRA test link 1",
          .endpoint_file = "test-link.json",
          .texts = {.start_failed = "start mislukt",
                    .unavailable = "niet beschikbaar",
                    .no_handler = "geen handler",
                    .handler_failed = "handler viel om"},
          .limits = {.max_endpoint_bytes = 512, .max_actor_bytes = 8, .max_answer_bytes = 64, .max_connections = 2},
          .validate = [](const json& body) -> veltra_support::Status {
            // The check requires "op", which lets the handler read that key without testing for
            // it.
            if (body.is_object() && body.contains("op")) return {};
            return veltra_support::fail("ongeldige vraag");
          }};
}

Result<json> handler(const std::string& actor, const json& body) {
  const std::string op = body["op"];
  if (op == "throw") throw std::runtime_error("kapot");
  // The 64 characters grow to 66 bytes once quoted as JSON, past the answer cap of 64.
  if (op == "large") return json(std::string(64, 'x'));
  if (op == "refuse") return veltra_support::fail("geweigerd");
  return json{{"actor", actor}, {"op", op}};
}

std::variant<json, Failure> ask(const Server& server, const std::string& actor, const json& body) {
  // Port and key come from the running server. The domain has to be the same text as in test_link,
  // since both ends state it separately.
  return exchange(Endpoint{server.port(), server.key()},
                  {.domain = "VELTRA test link 1", .connect_timeout = std::chrono::milliseconds(800),
                   .io_timeout = std::chrono::milliseconds(5000)},
                  actor, body);
}

TEST(RequestLink, AnswersWithTheLinksOwnTextsAndLimits) {
  veltra_testing::TempDir dir;
  auto server = Server::start(dir.path(), test_link(), handler, nullptr);
  ASSERT_OK(server);
  EXPECT_EQ(server->path(), dir.path() / "test-link.json");
  // The ping row is answered with ready and not with the echo of actor and op that the handler
  // would give, so it does not reach the handler.
  const struct {
    const char* name;
    std::string actor;
    json body;
    json answer;
  } cases[] = {
      {"ping", "app", {{"op", "ping"}}, {{"value", {{"ready", true}}}}},
      {"value", "app", {{"op", "read"}}, {{"value", {{"actor", "app"}, {"op", "read"}}}}},
      {"refused by the check", "app", {{"x", 1}}, {{"error", "ongeldige vraag"}}},
      {"refused by the handler", "app", {{"op", "refuse"}}, {{"error", "geweigerd"}}},
      {"handler throws", "app", {{"op", "throw"}}, {{"error", "handler viel om"}}},
      {"answer over the cap", "app", {{"op", "large"}}, {{"error", "Antwoord te groot"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = ask(*server, c.actor, c.body);
    // The text after << is evaluated only when the assertion fails, so the Failure is not fetched
    // from a variant that holds json.
    ASSERT_TRUE(std::holds_alternative<json>(answer)) << std::get<Failure>(answer).text;
    EXPECT_EQ(std::get<json>(answer), c.answer);
  }
  // An actor over the link's limit, or none, gets no answer at all.
  for (const std::string actor : {"123456789", ""}) {
    // Nine bytes against a limit of eight, then zero. The connection itself is made; the step
    // reported is the wait for an answer.
    const auto answer = ask(*server, actor, {{"op", "read"}});
    ASSERT_TRUE(std::holds_alternative<Failure>(answer));
    EXPECT_EQ(std::get<Failure>(answer).step, Step::kAnswer);
  }

  // A folder of its own keeps this server from writing over the endpoint file of the first one,
  // which is still running.
  auto bare = Server::start(dir.path() / "bare", test_link(), nullptr, nullptr);
  ASSERT_OK(bare);
  EXPECT_EQ(std::get<json>(ask(*bare, "app", {{"op", "read"}})), json({{"error", "geen handler"}}));
}

TEST(RequestLink, EndpointFiles) {
  veltra_testing::TempDir dir;
  const auto path = dir.path() / "test-link.json";
  // A missing file has its own text, which asks the user to open the other app; damaged content is
  // reported differently below.
  EXPECT_FAILS_WITH(endpoint_file(path, 512), "Open de andere VELTRA-app op dit toestel");
  Endpoint endpoint{40123, {}};
  endpoint.key.fill(7);
  const std::string text = endpoint_text(endpoint);
  const std::string key = json(std::vector<int>(32, 7)).dump();
  // The exact form is pinned: port before key, no spaces, and the key as a list of 32 numbers.
  EXPECT_EQ(text, R"({"port":40123,"key":)" + key + "}");
  ASSERT_OK(veltra_support::write_atomic(path, text, {.mode = 0600}));
  auto read = endpoint_file(path, 512);
  ASSERT_OK(read);
  EXPECT_EQ(read->port, 40123);
  EXPECT_EQ(read->key, endpoint.key);
  // Apart from the one named defect each text is well formed. The last is a valid endpoint
  // followed by 600 spaces, so the 512-byte limit alone can refuse it.
  const struct {
    const char* name;
    std::string text;
  } refused[] = {
      {"the array form", "[40123," + key + "]"},
      {"another member", R"({"port":5,"key":)" + key + R"(,"x":1})"},
      {"31-byte key", R"({"port":5,"key":)" + json(std::vector<int>(31, 7)).dump() + "}"},
      {"port over 65535", R"({"port":65536,"key":)" + key + "}"},
      {"over the size", R"({"port":5,"key":)" + key + "}" + std::string(600, ' ')},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FAILS_WITH(parse_endpoint(c.text, 512), "Lokale koppeling ongeldig");
    // The same text goes through the file as well, to show that reading from disk applies the same
    // rules and gives the same error.
    ASSERT_OK(veltra_support::write_atomic(path, c.text, {.mode = 0600}));
    EXPECT_FAILS_WITH(endpoint_file(path, 512), "Lokale koppeling ongeldig");
  }
}

}  // namespace
}  // namespace veltra_network::request_link
