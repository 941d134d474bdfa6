/*
 * Runs a real Server on loopback over a temporary folder and calls it through request_as, probe
 * and a raw wire channel. The ToolsServer fixture supplies the handler, which records its calls
 * under one mutex and can be held there, and a guard that reads a flag the tests flip. Comparing
 * the caller's result with the recorded calls shows whether a refusal came before the handler. The
 * ToolsLink tests do without the fixture: they use a bare listener, or endpoint files written by
 * hand.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <veltra_network/companion.hpp>
#include <veltra_network/tcp.hpp>
#include <veltra_network/testing/companion_doubles.hpp>
#include <veltra_network/wire.hpp>
#include <veltra_ruvo/local/link.hpp>
#include <veltra_support/testing/matchers.hpp>

namespace veltra_ruvo::local {
namespace {

using nlohmann::json;
using veltra_support::Result;

const json kRead{{"op", "read"}, {"tool", "read_my_mix"}, {"input", json::object()}};
// 36 characters; a test drops the first to get a malformed ticket.
const std::string kTicket = "0f8e2c1a-5b3d-4e7f-9a6b-1c2d3e4f5a6b";

// A tools server in a temporary folder whose handler records its calls and can be held.
class ToolsServer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = Server::start_guarded(
        folder_.path(),
        [this](const std::string& actor, const json& request) -> Result<json> {
          // The wait below gives the mutex up, so several handlers can be held at once. The call
          // is recorded and announced before that wait; otherwise wait_for_calls could not see a
          // held call.
          std::unique_lock lock(mutex_);
          calls_.emplace_back(actor, request);
          changed_.notify_all();
          changed_.wait(lock, [this] { return !held_; });
          // The text alone fills the cap, so its quotes and the surrounding answer object push it
          // over.
          if (request.value("tool", "") == "groot") return json(std::string(kMaxAnswerBytes, 'x'));
          if (request.value("tool", "") == "fout") return veltra_support::fail("Geen mix");
          return json{{"seen", actor}};
        },
        [this] { return open_.load(); });
    ASSERT_OK(started);
    server_ = std::make_unique<Server>(std::move(started).value());
  }
  void TearDown() override {
    // A test may leave early with handlers still held. They must be let go before the server is,
    // or they would wait for ever.
    release();
    server_.reset();
  }
  Endpoint endpoint() const { return Endpoint{server_->port(), server_->key()}; }
  std::size_t calls() {
    std::lock_guard lock(mutex_);
    return calls_.size();
  }
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  bool wait_for_calls(std::size_t count) {
    std::unique_lock lock(mutex_);
    // Returns false after 60 seconds, so a call that never comes fails the test instead of hanging
    // it.
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return calls_.size() >= count; });
  }

  // Sends one message over the wire as a caller that skips the caller's own checks.
  Result<json> raw_exchange(const json& message) {
    VELTRA_ASSIGN(auto stream, veltra_network::TcpStream::connect_loopback(server_->port(), std::chrono::seconds(5)));
    VELTRA_ASSIGN(auto channel, veltra_network::wire::Wire::connect_domain(
                                    std::move(stream), server_->key(), veltra_network::wire::Side::kInitiator, kDomain));
    VELTRA_TRY(channel.send(message));
    // Hands back the answer object as it was sent, {"value": ...} or {"error": ...}, which
    // request_as unwraps into a value or a failure.
    return channel.read();
  }

  veltra_testing::TempDir folder_;
  // Atomic because the guard reads it without taking the mutex.
  std::atomic<bool> open_{true};
  std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_, like calls_; the handler waits on it through changed_.
  bool held_ = false;
  std::vector<std::pair<std::string, json>> calls_;
  // Declared last, so destroyed first: its callbacks use the members above.
  std::unique_ptr<Server> server_;
};

TEST_F(ToolsServer, PublishesExactlyItsPortAndKeyInAPrivateFile) {
  const auto path = folder_.path() / "ruvo-local.json";
  EXPECT_EQ(server_->path(), path);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask also covers the setuid, setgid and sticky bits, so the mode must be 0600 and nothing
  // more.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  json expected{{"port", server_->port()}, {"key", json::array()}};
  for (auto byte : server_->key()) expected["key"].push_back(byte);
  const std::string text = veltra_testing::read_file(path);
  // Built by hand to pin the member order: json sorts its names, so dumping `expected` would put
  // the key before the port.
  EXPECT_EQ(text, "{\"port\":" + std::to_string(server_->port()) + ",\"key\":" + expected["key"].dump() + "}");
  ASSERT_OK(endpoint_file(path));
  EXPECT_EQ(endpoint_file(path)->key, server_->key());
  // No temporary sibling stays behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder_.path()), {}), 1);
}

TEST_F(ToolsServer, AnswersAPingWithoutTheHandlerAndARequestThroughIt) {
  EXPECT_OK(probe(endpoint()));
  EXPECT_EQ(*raw_exchange(json{{"actor", "x"}, {"body", {{"op", "ping"}}}}), (json{{"value", {{"ready", true}}}}));
  // Neither the probe nor the raw ping may show up as a handler call.
  EXPECT_EQ(calls(), 0u);

  auto value = request_as(endpoint(), "korvala-soundcheck:native", kRead);
  ASSERT_OK(value);
  EXPECT_EQ(*value, (json{{"seen", "korvala-soundcheck:native"}}));
  ASSERT_EQ(calls(), 1u);
  EXPECT_EQ(calls_[0].second, kRead);

  EXPECT_FAILS_WITH(request_as(endpoint(), "a", {{"op", "read"}, {"tool", "fout"}, {"input", json::object()}}),
                    "Geen mix");
  // The answer's own cap: a value that makes the answer longer than 131,072 bytes.
  EXPECT_FAILS_WITH(request_as(endpoint(), "a", {{"op", "read"}, {"tool", "groot"}, {"input", json::object()}}),
                    "Antwoord te groot");
}

TEST_F(ToolsServer, RefusesMalformedRequestsOnBothSides) {
  json big = kRead;
  big["input"]["x"] = "";
  // The empty "x" is set first so that its name and quotes are counted. The dump is then 51 bytes,
  // and 4,046 letters bring it to 4,097.
  big["input"]["x"] = std::string(4097 - big.dump().size(), 'a');
  ASSERT_EQ(big.dump().size(), 4097u);
  const json cases[] = {json{{"op", "ping"}, {"x", 1}}, big, json{{"op", "execute"}, {"ticket", kTicket.substr(1)}},
                        json(nullptr)};
  // request_as tries the caller's side, raw_exchange the server's own check. Over the wire a bad
  // body still gets an error answer, unlike a bad actor, which gets none.
  for (const json& body : cases) {
    SCOPED_TRACE(body.dump().substr(0, 60));
    EXPECT_FAILS_WITH(request_as(endpoint(), "a", body), "Ongeldige Ruvo-functie");
    EXPECT_EQ(*raw_exchange(json{{"actor", "a"}, {"body", body}}), (json{{"error", "Ongeldige Ruvo-functie"}}));
  }
  // A missing body is null, no ping.
  EXPECT_EQ(*raw_exchange(json{{"actor", "a"}}), (json{{"error", "Ongeldige Ruvo-functie"}}));
  EXPECT_EQ(calls(), 0u);
}

TEST_F(ToolsServer, AnActorOutsideOneTo200BytesGetsNoAnswer) {
  EXPECT_OK(request_as(endpoint(), std::string(200, 'a'), kRead));
  EXPECT_FALSE(request_as(endpoint(), std::string(201, 'a'), kRead).ok());
  // Too long, empty and not a string: sent raw, so it is the server that turns them down.
  for (const json& actor : {json(std::string(201, 'a')), json(""), json(7)}) {
    EXPECT_FALSE(raw_exchange(json{{"actor", actor}, {"body", kRead}}).ok()) << actor;
  }
  // Only the 200-byte actor reached the handler.
  EXPECT_EQ(calls(), 1u);
}

TEST_F(ToolsServer, AFifthConnectionIsClosedWhileFourAreServed) {
  hold();
  std::vector<std::thread> callers;
  // Sized up front, so the vector never moves and every thread writes just its own slot.
  std::vector<Result<json>> answers(4, veltra_support::fail("offen"));
  for (int i = 0; i < 4; ++i) callers.emplace_back([&, i] { answers[i] = request_as(endpoint(), "a", kRead); });
  // Without this wait the extra caller could take one of the four places.
  ASSERT_TRUE(wait_for_calls(4));
  EXPECT_EQ(server_->connections(), 4u);
  EXPECT_FALSE(request_as(endpoint(), "b", kRead).ok());
  // Must come before the joins: the callers wait for answers that held handlers cannot give.
  release();
  for (auto& caller : callers) caller.join();
  for (const auto& answer : answers) EXPECT_OK(answer);
  // Still four, so the refused connection never reached the handler.
  EXPECT_EQ(calls(), 4u);
}

TEST_F(ToolsServer, GoesDarkWhileTheGuardSaysNoAndComesBackWithTheSamePortAndKey) {
  const auto path = server_->path();
  const std::string published = veltra_testing::read_file(path);
  // A copy taken before the guard closes, used later to show that an old endpoint works again.
  const Endpoint before = endpoint();
  open_ = false;
  ASSERT_TRUE(veltra_testing::eventually([&] { return !std::filesystem::exists(path); }));
  EXPECT_FAILS_WITH(endpoint_file(path), "Open de andere VELTRA-app op dit toestel");
  // The file's disappearance does not prove that the port is closed already, so that gets a wait
  // of its own.
  ASSERT_TRUE(veltra_testing::eventually([&] { return !request_as(before, "a", kRead).ok(); }));
  EXPECT_FAILS_WITH(request_as(before, "a", kRead), "De andere VELTRA-app is niet actief; open die op dit toestel");
  open_ = true;
  ASSERT_TRUE(veltra_testing::eventually([&] { return std::filesystem::exists(path); }));
  // Equal text means the same port and key, since the file holds nothing else.
  EXPECT_EQ(veltra_testing::read_file(path), published);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  ASSERT_TRUE(veltra_testing::eventually([&] { return request_as(before, "a", kRead).ok(); }));
}

TEST_F(ToolsServer, StoppingLeavesAFileThatAnotherServerWrote) {
  const auto path = server_->path();
  Endpoint other{1234, {}};
  other.key.fill(7);
  // Same path, but another port and key: the stopping server has to notice that the file is no
  // longer its own.
  ASSERT_OK(veltra_support::write_atomic(path, endpoint_text(other), {.mode = 0600}));
  server_.reset();
  ASSERT_OK(endpoint_file(path));
  EXPECT_EQ(endpoint_file(path)->key, other.key);
}

TEST(ToolsLink, ALostAnswerToAnExecuteIsUncertain) {
  // A server that reads the request and closes without an answer.
  auto listener = veltra_network::TcpListener::bind_loopback(0);
  ASSERT_OK(listener);
  Key key{};
  key.fill(3);
  const Endpoint endpoint{*listener->local_port(), key};
  std::thread server([&] {
    // Counts accepted connections, not polls: an accept that times out after 100 ms just goes
    // round again. Two are needed, one for the execute and one for the read.
    for (int served = 0; served < 2;) {
      auto accepted = listener->accept(std::chrono::milliseconds(100));
      if (!accepted || !*accepted) continue;
      auto channel = veltra_network::wire::Wire::connect_domain(std::move(**accepted), key,
                                                                veltra_network::wire::Side::kResponder, kDomain);
      // Reading first lets the request arrive before the channel closes at the end of the round.
      // The caller then cannot know whether it was carried out.
      if (channel) (void)channel->read();
      ++served;
    }
  });
  auto execute = request_as(endpoint, "a", {{"op", "execute"}, {"ticket", kTicket}});
  auto read = request_as(endpoint, "a", kRead);
  server.join();
  ASSERT_FALSE(execute.ok());
  ASSERT_FALSE(read.ok());
  // Both calls lose their answer the same way, so the read's plain error serves as the inner text.
  // Only the execute gets the warning not to repeat it.
  EXPECT_EQ(execute.error(), "Uitkomst onzeker: " + read.error() + ". Niet herhalen; lees eerst de actuele stand.");
}

TEST(ToolsLink, EndpointFilesAreReadStrictly) {
  veltra_testing::TempDir folder;
  const auto path = folder.path() / "ruvo-local.json";
  std::string key = "[";
  // Gives 0, 8, 16 up to 31 * 8 = 248, so the bytes differ and the last one still fits.
  for (int i = 0; i < 32; ++i) key += (i ? "," : "") + std::to_string(i * 8);
  key += "]";
  const std::string good = "{\"port\":40123,\"key\":" + key + "}";
  // The bad rows are cut from the good key: substr(2) drops "[0", so 256 takes the place of the
  // first byte, and substr(3) drops "[0,", which leaves 31. Trailing spaces are valid JSON, so in
  // the padded rows only the size decides.
  const struct {
    const char* name;
    std::string text;
    bool valid;
  } cases[] = {
      {"exact", good, true},
      {"padded to 2,048 bytes", good + std::string(2048 - good.size(), ' '), true},
      {"2,049 bytes", good + std::string(2049 - good.size(), ' '), false},
      {"an extra member", "{\"port\":40123,\"key\":" + key + ",\"x\":1}", false},
      {"a repeated member", "{\"port\":40123,\"port\":40124,\"key\":" + key + "}", false},
      {"no key", "{\"port\":40123}", false},
      {"a port out of range", "{\"port\":65536,\"key\":" + key + "}", false},
      {"a byte out of range", "{\"port\":1,\"key\":[256" + key.substr(2), false},
      {"31 bytes", "{\"port\":1,\"key\":[" + key.substr(3), false},
      {"the array form", "[40123," + key + "]", false},
      {"no JSON", "port=1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_OK(veltra_support::write_atomic(path, c.text, {.mode = 0600}));
    if (c.valid) {
      ASSERT_OK(endpoint_file(path));
      EXPECT_EQ(endpoint_file(path)->port, 40123);
      EXPECT_EQ(endpoint_file(path)->key[31], 248);
    } else {
      EXPECT_FAILS_WITH(endpoint_file(path), "Lokale koppeling ongeldig");
    }
  }
  std::filesystem::remove(path);
  // A missing file asks the user to open the app; a file that is present but malformed is reported
  // as invalid.
  EXPECT_FAILS_WITH(endpoint_file(path), "Open de andere VELTRA-app op dit toestel");
}

TEST(ToolsLink, DesktopEndpointsLiveInTheAppsStandardFolder) {
  veltra_testing::TempDir home;
  veltra_testing::TempDir redirected;
  veltra_network::testing::EnvGuard env;
  env.set("HOME", home.path().string());
  // Set to show that it does not move the folder: platform_dir must still answer with the one
  // under HOME.
  env.set("KORVALA_NATIVE_DATA", redirected.path().string());
  const auto folder = *veltra_network::companion::platform_dir(veltra_network::companion::App::kTavendro);
  EXPECT_EQ(folder, home.path() / "Library/Application Support" /
                        veltra_network::companion::bundle_id(veltra_network::companion::App::kTavendro));
  // The app is known but has published nothing yet, which gives the same message as a missing
  // file.
  EXPECT_FAILS_WITH(desktop_endpoint("tavendro"), "Open de andere VELTRA-app op dit toestel");
  Endpoint published{4321, {}};
  published.key.fill(9);
  ASSERT_OK(veltra_support::ensure_folder(folder));
  ASSERT_OK(veltra_support::write_atomic(folder / "ruvo-local.json", endpoint_text(published), {.mode = 0600}));
  ASSERT_OK(desktop_endpoint("tavendro"));
  EXPECT_EQ(desktop_endpoint("tavendro")->port, 4321);
  EXPECT_FAILS_WITH(desktop_endpoint("quenmar"), "Onbekende app");
  env.unset("HOME");
  // A known name, so the failure comes from the missing HOME and not from the name check.
  EXPECT_FAILS_WITH(desktop_endpoint("korvala"), "Appopslag ontbreekt");
}

}  // namespace
}  // namespace veltra_ruvo::local
