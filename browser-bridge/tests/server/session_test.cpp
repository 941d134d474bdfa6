// The web session and the online server as a browser meets them: a real bridge service on a
// loopback fixed bind, the test band root, and the TLS WebSocket test browser.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <veltra_browser_bridge/server/frames.hpp>
#include <veltra_browser_bridge/server/online.hpp>
#include <veltra_browser_bridge/testing/web_client.hpp>
#include <veltra_network/testing/online_doubles.hpp>
#include <veltra_network/updates.hpp>
#include <veltra_support/base64.hpp>
#include <veltra_support/record.hpp>

#include "server/bridge_fixture.hpp"

#include <veltra_browser_bridge/testing/test_browser.hpp>

namespace bridge_test {
namespace {

using veltra_browser_bridge::testing::Browser;

using nlohmann::json;
using veltra_browser_bridge::testing::WebClient;
using veltra_browser_bridge::testing::WebTarget;
namespace record = veltra_support::record;
namespace stream = veltra_browser_bridge::stream;

// Answers requests from a table and records them; a path can be made to block until released,
// or to throw. Thread-safe.
class SessionHandler final : public server::Handler {
 public:
  std::optional<server::Asset> local_asset(std::string_view) override { return std::nullopt; }
  std::vector<std::string> features() override { return {"mix"}; }
  veltra_support::Status ruvo(stream::RuvoRequest request, stream::RuvoSink sink) override {
    std::lock_guard lock(mutex_);
    ruvo_names_.push_back(request.name);
    sinks_.push_back(std::make_shared<stream::RuvoSink>(std::move(sink)));
    return {};
  }
  void ruvo_grants(const std::string&, const std::vector<std::string>& ids) override {
    std::lock_guard lock(mutex_);
    grants_told_ = ids;
  }
  void ruvo_revoke(const std::string&, const std::string&) override {}
  void ruvo_pause(bool) override {}
  std::string name() override { return "Korvala"; }
  std::optional<server::Provisioning> provisioning() override {
    std::lock_guard lock(mutex_);
    return provisioning_;
  }
  std::optional<std::string> watch_key() override {
    std::lock_guard lock(mutex_);
    return key_;
  }
  veltra_support::Result<json> member_profile(const grants::Claims&,
                                              const std::optional<veltra_browser_bridge::local_access::LocalAccess>&,
                                              const json&) override {
    return veltra_support::fail("Profiel niet beschikbaar");
  }
  veltra_support::Result<json> member_profile_lan(const grants::Claims&,
                                                  const std::optional<veltra_browser_bridge::local_access::LocalAccess>&,
                                                  const json&) override {
    return veltra_support::fail("Profiel niet beschikbaar");
  }
  veltra_support::Result<json> call(const grants::Claims& claims, const std::string& path, const json& body,
                                    const std::optional<std::string>& context) override {
    std::unique_lock lock(mutex_);
    calls_.push_back(path + (context ? " " + *context : ""));
    if (path == "boom") throw std::runtime_error("boom");
    if (path == "wait") {
      ++waiting_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
    }
    if (path == "refuse") return veltra_support::fail("Niet toegestaan");
    return json{{"path", path}, {"body", body}, {"member", claims.member.value_or("")}};
  }

  void set_provisioning(std::optional<server::Provisioning> answer) {
    std::lock_guard lock(mutex_);
    provisioning_ = std::move(answer);
  }
  void set_key(std::optional<std::string> key) {
    std::lock_guard lock(mutex_);
    key_ = std::move(key);
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void wait_for_blocked() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return waiting_ > 0; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  std::shared_ptr<stream::RuvoSink> sink(std::size_t n) {
    std::lock_guard lock(mutex_);
    return n < sinks_.size() ? sinks_[n] : nullptr;
  }
  std::vector<std::string> ruvo_names() {
    std::lock_guard lock(mutex_);
    return ruvo_names_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> calls_;
  std::vector<std::string> grants_told_;
  std::vector<std::string> ruvo_names_;
  std::vector<std::shared_ptr<stream::RuvoSink>> sinks_;
  int waiting_ = 0;
  bool released_ = false;
  std::optional<server::Provisioning> provisioning_;
  std::optional<std::string> key_;
};

struct SessionTest : BridgeFixture {
  std::shared_ptr<SessionHandler> app = std::make_shared<SessionHandler>();
  std::optional<server::Service> service;
  server::Inner* inner = nullptr;
  std::string host;

  void SetUp() override {
    start(config_with_bundle());
    ASSERT_TRUE(veltra_testing::eventually([&] { return inner->online_port.load() != 0; }));
  }

  // The service on a loopback port of its own, from `config` as its file.
  void start(const server::Config& config) {
    online_server = true;
    write(config);
    auto created = server::Service::create("mix", path, app, server::BindAddress{"127.0.0.1", 0}, options());
    ASSERT_OK(created);
    service.emplace(std::move(*created));
    opened.push_back(service->inner());
    inner = service->inner().get();
    host = identity::host_name(inner->config.lock()->get().identity.id, "mix");
  }

  void TearDown() override { service.reset(); }

  WebTarget target(std::optional<std::string> origin = std::string(server::web_origin())) const {
    return {static_cast<std::uint16_t>(inner->online_port.load()), pki.root_pem(), host, std::move(origin)};
  }

  std::string new_pairing(std::optional<std::string> member = "Velko", bool writable = true) {
    const std::string token = veltra_support::random_hex(32);
    auto held = inner->pairing.lock();
    **held = server::Pairing{identity::hash(token), std::move(member), std::nullopt, now + 600, writable};
    return token;
  }

  Browser connect() {
    Browser browser;
    browser.connect(target());
    return browser;
  }

  Browser paired(const std::string& token, json name = "Zaaltablet") {
    Browser browser = connect();
    json pair = browser.pair_frame(token);
    if (!name.is_null()) pair["name"] = name;
    browser.introduce(pair);
    return browser;
  }

  Browser authed(const grants::Grant& grant, const Browser& from) {
    Browser browser = connect();
    browser.id = from.id;
    browser.key = from.key;
    browser.introduce(Browser::auth_frame(grant));
    return browser;
  }

  json ask(Browser& browser, const json& request) {
    EXPECT_OK(browser.socket->send(request));
    auto reply = browser.socket->read();
    EXPECT_OK(reply);
    return reply.ok() ? *reply : json();
  }

  void revoke(const std::string& grant_id) {
    auto held = inner->config.lock();
    ASSERT_TRUE(held.has_value());
    server::Config changed = held->get();
    const auto at = now;
    const auto text = server::revocation_text(changed.identity.id, grant_id, at);
    changed.revoked.push_back(server::Revocation{grant_id, changed.identity.id, at, *changed.identity.sign(text),
                                                 changed.identity.bundle->certificate,
                                                 changed.identity.bundle->intermediate});
    ASSERT_OK(server::commit(*inner, *held, std::move(changed)));
  }

  void set_enabled(bool enabled) {
    auto held = inner->config.lock();
    ASSERT_TRUE(held.has_value());
    server::Config changed = held->get();
    changed.enabled = enabled;
    ASSERT_OK(server::commit(*inner, *held, std::move(changed)));
  }

  bool clients_back_to(std::uint32_t n) {
    return veltra_testing::eventually([&] { return inner->clients.load() == n; });
  }
};

// The members of every frame a browser meets, read from the file the page tests' stand-in for
// this server builds its frames from: what the stand-in sends is what this server sends.
TEST_F(SessionTest, FramesCarryTheMembersOfThePageTestsBridge) {
  const json fixture =
      json::parse(veltra_testing::read_file(std::string(VELTRA_SOURCE_DIR) + "/page-tests/harness/fixtures/online-bridge.json"));
  const auto members = [](const json& value) {
    std::vector<std::string> out;
    for (const auto& item : value.items()) out.push_back(item.key());
    std::sort(out.begin(), out.end());
    return json(out);
  };
  Browser browser = connect();
  EXPECT_EQ(members(browser.challenge), fixture["challenge"]);
  ASSERT_OK(browser.socket->send(browser.pair_frame(new_pairing())));
  const auto prove = browser.socket->read();
  ASSERT_OK(prove);
  EXPECT_EQ(members(*prove), fixture["prove"]);
  EXPECT_EQ(members(prove->at("grant")), fixture["grant"]);
  const auto grant = *record::read_value<grants::Grant>(prove->at("grant"));
  EXPECT_EQ(members(json::parse(grant.payload)), fixture["claims"]);
  const std::string text =
      grant.challenge(browser.challenge["bridge"].get<std::string>(), browser.epoch(), browser.challenge["nonce"].get<std::string>());
  ASSERT_OK(browser.socket->send({{"proof", veltra_support::base64_encode(*browser.key.sign_raw(text))}}));
  const auto ready = browser.socket->read();
  ASSERT_OK(ready);
  EXPECT_EQ(members(*ready), fixture["ready"]);
  EXPECT_EQ(members(ask(browser, browser.request("state"))), fixture["reply"]);
  EXPECT_EQ(members(ask(browser, browser.request("refuse"))), fixture["refused"]);
  EXPECT_EQ(members(ask(browser, browser.request("activity/touch"))), fixture["touch"]);

  Browser stranger = connect();
  ASSERT_OK(stranger.socket->send({{"type", "auth"}, {"grant", "geen"}}));
  const auto refusal = stranger.socket->read();
  ASSERT_OK(refusal);
  EXPECT_EQ(members(*refusal), fixture["error"]);
}

// The session's own answers, which the page tests' fake band devices give from their fixture: the
// reply to "activity/touch", and the error frame that ends a socket (the ledger's tests hold the
// fixture's count of ids and its text).
TEST_F(SessionTest, OwnAnswersAreThoseOfThePageTestsFakes) {
  const json fixture =
      json::parse(veltra_testing::read_file(std::string(VELTRA_SOURCE_DIR) + "/page-tests/harness/fixtures/web-session.json"));
  Browser browser = paired(new_pairing());
  const json touch = browser.request("activity/touch");
  json touched = fixture["touch"];
  touched["id"] = touch["id"];
  EXPECT_EQ(ask(browser, touch), touched);
  ASSERT_OK(browser.socket->send(browser.request(std::string(80, 'p'))));
  const auto ended = browser.socket->read();
  ASSERT_OK(ended);
  json spent = fixture["spent"];
  spent["error"] = "Webfunctie ontbreekt";
  EXPECT_EQ(*ended, spent);
}

TEST_F(SessionTest, PairingProvesTheKeyAndMakesTheBrowserReady) {
  const std::string token = new_pairing();
  Browser browser = paired(token);
  const auto identity = inner->config.lock()->get().identity;
  EXPECT_EQ(browser.challenge, (json{{"type", "challenge"},
                                     {"protocol", "veltra-browser-1"},
                                     {"bridge", identity.id},
                                     {"epoch", browser.epoch()},
                                     {"nonce", browser.challenge["nonce"]},
                                     {"root", identity.bundle->root_hash},
                                     {"namespace", "band-1"},
                                     {"service", "mix"}}));
  EXPECT_TRUE(veltra_support::is_lower_uuid(browser.epoch()));
  EXPECT_EQ(browser.challenge["nonce"].get<std::string>().size(), 64u);
  EXPECT_EQ(browser.ready, (json{{"type", "ready"},
                                 {"bridge", identity.id},
                                 {"root", identity.bundle->root_hash},
                                 {"namespace", "band-1"},
                                 {"epoch", browser.epoch()},
                                 {"service", "mix"},
                                 {"member", "Velko"},
                                 {"writable", true},
                                 {"features", {"mix"}},
                                 {"notifications", false},
                                 {"endpoints", json::array()}}));
  const auto claims = *grants::read_claims(browser.grant->payload);
  EXPECT_EQ(claims.browser, browser.id);
  const auto issued = inner->config.lock()->get().issued;
  ASSERT_EQ(issued.size(), 1u);
  EXPECT_EQ(issued.at(claims.id), (server::Issued{browser.id, "Zaaltablet", "Velko", claims.expires}));
  EXPECT_EQ(server::read_config(file())->issued, issued);
  EXPECT_EQ(inner->clients.load(), 1u);

  // The same browser and key with the same code get the same grant and no second entry.
  Browser again = connect();
  again.id = browser.id;
  again.key = browser.key;
  again.introduce(again.pair_frame(token));
  EXPECT_EQ(again.grant, browser.grant);
  EXPECT_EQ(inner->config.lock()->get().issued.size(), 1u);

  // Another browser with that code is refused.
  Browser other = connect();
  ASSERT_OK(other.socket->send(other.pair_frame(token)));
  EXPECT_EQ(other.end_text(), "Deze code is al gebruikt door een ander apparaat");

  // A paired browser comes back with its grant alone.
  Browser back = authed(*browser.grant, browser);
  EXPECT_EQ(back.ready["member"], "Velko");
}

TEST_F(SessionTest, AFailedProofRecordsNoGrantAndLeavesTheCodeToTheRightfulBrowser) {
  const std::string token = new_pairing();
  const std::string stored = veltra_testing::read_file(file());
  // A browser that names a key it cannot sign with.
  Browser impostor = connect();
  ASSERT_OK(impostor.socket->send(impostor.pair_frame(token)));
  const auto prove = impostor.socket->read();
  ASSERT_OK(prove);
  ASSERT_EQ(prove->value("type", ""), "prove") << prove->dump();
  const auto offered = *record::read_value<grants::Grant>(prove->at("grant"));
  const auto other = *identity::Signer::from_der(*identity::new_key_der());
  const std::string text = offered.challenge(impostor.challenge["bridge"].get<std::string>(), impostor.epoch(),
                                             impostor.challenge["nonce"].get<std::string>());
  ASSERT_OK(impostor.socket->send({{"proof", veltra_support::base64_encode(*other.sign_raw(text))}}));
  EXPECT_EQ(impostor.end_text(), "Handtekening klopt niet");
  EXPECT_TRUE(inner->config.lock()->get().issued.empty());
  EXPECT_EQ(veltra_testing::read_file(file()), stored);

  // The grant it was offered is never listed, so it admits nobody, not even with its key's proof.
  Browser back = authed(offered, impostor);
  EXPECT_EQ(back.ready, (json{{"type", "error"}, {"error", "Webkoppeling is gestopt of ingetrokken"}}));

  // The code is not used up: the rightful browser pairs with it.
  Browser rightful = paired(token);
  EXPECT_EQ(rightful.ready["type"], "ready") << rightful.ready.dump();
  const auto claims = *grants::read_claims(rightful.grant->payload);
  EXPECT_EQ(server::read_config(file())->issued, (std::map<std::string, server::Issued>{
                                                      {claims.id, {rightful.id, "Zaaltablet", "Velko", claims.expires}}}));
}

TEST_F(SessionTest, PairingRefusalsEndTheSession) {
  const std::string token = new_pairing();
  const auto ends = [&](const json& first) {
    Browser browser = connect();
    EXPECT_OK(browser.socket->send(first));
    return browser.end_text();
  };
  Browser template_browser;
  const json pair = {{"type", "pair"}, {"token", token}, {"browser", template_browser.id},
                     {"public_key", template_browser.public_key()}};
  EXPECT_EQ(ends({{"type", "hello"}}), "Koppel de webapp eerst");
  EXPECT_EQ(ends({{"type", "auth"}}), "Browsertoegang ontbreekt");
  EXPECT_EQ(ends({{"type", "pair"}}), "Koppelcode ontbreekt");
  EXPECT_EQ(ends({{"type", "pair"}, {"token", token.substr(1)}}), "Koppelcode ongeldig");
  EXPECT_EQ(ends({{"type", "pair"}, {"token", std::string(64, 'a')}}), "Koppelcode verlopen of ongeldig");
  EXPECT_EQ(ends({{"type", "pair"}, {"token", token}, {"public_key", "x"}}), "Browseridentiteit ontbreekt");
  EXPECT_EQ(ends({{"type", "pair"}, {"token", token}, {"browser", "b"}}), "Browsersleutel ontbreekt");
  // A device name with a control character counts as absent.
  Browser named = paired(token, "Zaal\ttablet");
  const auto claims = *grants::read_claims(named.grant->payload);
  EXPECT_EQ(inner->config.lock()->get().issued.at(claims.id).name, "Webapparaat");
  // From the expiry second on the code is refused.
  const std::string late = new_pairing();
  clock->advance(std::chrono::seconds(600));
  clock->set_system(std::chrono::system_clock::time_point(std::chrono::seconds(now_s + 600)));
  EXPECT_EQ(ends({{"type", "pair"}, {"token", late}, {"browser", "b"}, {"public_key", "k"}}),
            "Koppelcode verlopen of ongeldig");
  EXPECT_TRUE(clients_back_to(0));
}

TEST_F(SessionTest, RequestEnvelopeAndRepeats) {
  Browser browser = paired(new_pairing());
  const std::string touch_id = veltra_support::uuid_v4();
  EXPECT_EQ(ask(browser, browser.request("activity/touch", json::object(), touch_id)),
            (json{{"id", touch_id}, {"ok", true}, {"type", "reply"}, {"value", {{"sleeping", false}}}}));
  // An uncached request repeated under its id gets the notice.
  EXPECT_EQ(ask(browser, browser.request("activity/touch", json::object(), touch_id)),
            server::reply_error(touch_id, server::kAlreadyDoneText));
  // A call runs once; repeated with a higher seq it gets the same reply.
  const std::string call_id = veltra_support::uuid_v4();
  auto request = browser.request(std::string(79, 'p'), {{"n", 1}}, call_id);
  request["context"] = "scene";
  const json reply = ask(browser, request);
  EXPECT_EQ(reply, (json{{"type", "reply"},
                         {"id", call_id},
                         {"ok", true},
                         {"value", {{"path", std::string(79, 'p')}, {"body", {{"n", 1}}}, {"member", "Velko"}}},
                         {"endpoints", json::array()}}));
  EXPECT_EQ(ask(browser, browser.request("other", json::object(), call_id)), reply);
  EXPECT_EQ(app->calls(), (std::vector<std::string>{std::string(79, 'p') + " scene"}));
  // The app's refusal keeps the session.
  const json refused = ask(browser, browser.request("refuse"));
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["error"], "Niet toegestaan");
  // A replayed seq ends it, whatever the id.
  auto replay = browser.request("mix");
  replay["seq"] = browser.seq - 1;
  ASSERT_OK(browser.socket->send(replay));
  EXPECT_EQ(browser.end_text(), "Oud of herhaald webbericht geweigerd");

  const struct {
    std::function<void(Browser&)> send;
    const char* error;
  } ends[] = {
      {[](Browser& b) { ASSERT_OK(b.socket->send(b.request(std::string(80, 'p')))); }, "Webfunctie ontbreekt"},
      {[](Browser& b) { ASSERT_OK(b.socket->send_binary("{}")); }, "Gebruik tekstberichten voor de webbrug"},
      {[](Browser& b) { ASSERT_OK(b.socket->send_ping()); }, "Gebruik tekstberichten voor de webbrug"},
      {[](Browser& b) { ASSERT_OK(b.socket->send_text("{")); }, "Webbericht ongeldig"},
      {[&](Browser& b) {
         auto old = b.request("mix");
         old["epoch"] = browser.epoch();
         ASSERT_OK(b.socket->send(old));
       },
       "Oud of herhaald webbericht geweigerd"},
      {[](Browser& b) { ASSERT_OK(b.socket->send(b.request("boom"))); }, "Brugtaak onderbroken"},
  };
  for (const auto& item : ends) {
    SCOPED_TRACE(item.error);
    Browser next = authed(*browser.grant, browser);
    item.send(next);
    EXPECT_EQ(next.end_text(), item.error);
    EXPECT_EQ(next.socket->pongs(), 0);
  }
  EXPECT_TRUE(clients_back_to(0));
}

TEST_F(SessionTest, RepliesComeInRequestOrderAndStreamFramesAfterTheirAcceptance) {
  Browser browser = paired(new_pairing());
  // Three requests at once: the second blocks in the app; nothing overtakes it.
  std::vector<std::string> ids;
  for (const char* path : {"first", "wait", "third"}) {
    auto request = browser.request(path);
    ids.push_back(request["id"]);
    ASSERT_OK(browser.socket->send(request));
  }
  app->wait_for_blocked();
  EXPECT_EQ(browser.socket->read()->at("id"), ids[0]);
  app->release();
  EXPECT_EQ(browser.socket->read()->at("id"), ids[1]);
  EXPECT_EQ(browser.socket->read()->at("id"), ids[2]);

  const auto stream_request = browser.request("ruvo/ask", {{"q", "?"}});
  const std::string stream_id = stream_request["id"];
  ASSERT_OK(browser.socket->send(stream_request));
  EXPECT_EQ(*browser.socket->read(),
            (json{{"type", "reply"}, {"id", stream_id}, {"ok", true}, {"value", {{"accepted", true}, {"stream", stream_id}}}}));
  EXPECT_EQ(app->ruvo_names(), (std::vector<std::string>{"Zaaltablet"}));
  auto sink = app->sink(0);
  ASSERT_NE(sink, nullptr);
  ASSERT_TRUE(sink->event("text", {{"text", "hoi"}}));
  const auto forwarded = browser.socket->read();
  ASSERT_OK(forwarded);
  EXPECT_EQ(forwarded->at("type"), "ruvo");
  EXPECT_EQ(forwarded->at("stream"), stream_id);
  EXPECT_EQ(forwarded->at("n"), 1);  // a stream's first frame
  EXPECT_EQ(forwarded->at("data"), (json{{"text", "hoi"}}));
  auto with_context = browser.request("ruvo/ask");
  with_context["context"] = "x";
  EXPECT_EQ(ask(browser, with_context)["error"], "Ruvo-context hoort in de berichtinhoud");
  // Once the session ends, the sink stops.
  browser.socket.reset();
  EXPECT_TRUE(clients_back_to(0));
  EXPECT_TRUE(veltra_testing::eventually([&] { return sink->cancelled(); }));
}

TEST_F(SessionTest, CloudProfileTicketMustBeThisBrowsers) {
  Browser browser = paired(new_pairing());
  const identity::Identity issuer = pki.bridge("mix", "admin", now_s, 30);
  // Another browser of the same member.
  const auto ticket = veltra_browser_bridge::testing::signed_ticket(
      issuer, veltra_browser_bridge::testing::ticket_claims(issuer, veltra_support::uuid_v4(), "Velko", now, 3600));
  ASSERT_OK(browser.socket->send(browser.request(
      "member-profile/cloud", {{"ticket", record::to_value(record::write_value(ticket))}, {"method", "GET"}})));
  EXPECT_EQ(browser.end_text(), "Profielticket hoort niet bij deze eigen webkoppeling");
}

TEST_F(SessionTest, SilenceAndSlowHandshakesEndSessions) {
  Browser quiet = paired(new_pairing());
  Browser waiting = connect();
  clock->advance(std::chrono::seconds(46));
  EXPECT_EQ(quiet.end_text(), "Webverbinding verlopen");
  EXPECT_EQ(waiting.end_text(), "Webverbinding verlopen");
  EXPECT_TRUE(clients_back_to(0));
}

TEST_F(SessionTest, RevokedOffOrAsleepEndsSessionsAndEveryEndGivesBackItsSlot) {
  Browser first = paired(new_pairing());
  Browser second = paired(new_pairing());
  EXPECT_EQ(inner->clients.load(), 2u);
  revoke(grants::read_claims(first.grant->payload)->id);
  EXPECT_EQ(first.end_text(), "Webkoppeling is gestopt of ingetrokken");
  EXPECT_EQ(inner->clients.load(), 1u);
  // Switched off, the open session ends at its next tick too.
  Browser third = paired(new_pairing());
  set_enabled(false);
  EXPECT_EQ(third.end_text(), "Webkoppeling is gestopt of ingetrokken");
  EXPECT_EQ(second.end_text(), "Webkoppeling is gestopt of ingetrokken");
  EXPECT_EQ(inner->clients.load(), 0u);
  set_enabled(true);
  second = paired(new_pairing());
  service->suspend(true);
  EXPECT_EQ(second.end_text(), "Webkoppeling is gestopt of ingetrokken");
  EXPECT_EQ(inner->clients.load(), 0u);
  EXPECT_TRUE(veltra_testing::eventually([&] { return inner->online_port.load() == 0; }));
  service->suspend(false);
  ASSERT_TRUE(veltra_testing::eventually([&] { return inner->online_port.load() != 0; }));
  Browser woken = paired(new_pairing());
  EXPECT_EQ(woken.ready["type"], "ready");

  // The server stopped under an open session (the bridge stays on): the session goes with the
  // runtime and still gives its slot back.
  EXPECT_EQ(inner->clients.load(), 1u);
  ASSERT_OK(server::stop_online(*inner));
  EXPECT_TRUE(clients_back_to(0));
  EXPECT_TRUE(woken.socket->closed());
}

TEST_F(SessionTest, OnlineRoutes) {
  const auto health = veltra_browser_bridge::testing::https_request(target(), "/v1/health");
  ASSERT_OK(health);
  const auto identity = inner->config.lock()->get().identity;
  EXPECT_EQ(health->status, 200u);
  EXPECT_EQ(json::parse(health->body),
            (json{{"id", identity.id}, {"protocol", "veltra-browser-1"}, {"ready", true}, {"service", "mix"}}));
  EXPECT_EQ(json::parse(veltra_browser_bridge::testing::https_request(target(), "/v1/revocations")->body),
            (json{{"revoked", json::array()}}));
  EXPECT_EQ(veltra_browser_bridge::testing::https_request(target(), "/v1/health", "POST")->status, 405u);
  EXPECT_EQ(veltra_browser_bridge::testing::https_request(target(), "/v2/health")->status, 404u);

  const std::string refused = "HTTP 403: Koppeling niet toegestaan";
  for (const std::optional<std::string>& origin :
       {std::optional<std::string>(), std::optional<std::string>(std::string(server::web_origin()) + "/"),
        std::optional<std::string>("https://localhost:x"), std::optional<std::string>("http://localhost:8080"),
        std::optional<std::string>("https://www.ruvodezoru.co")}) {
    SCOPED_TRACE(origin.value_or("(none)"));
    const auto socket = WebClient::connect(target(origin));
    EXPECT_FAILS_WITH(socket, refused);
  }
  for (const std::string& origin : {std::string(server::web_origin()), std::string(server::hosted_web_origin()),
                                   std::string("https://localhost:5173"), std::string("http://127.0.0.1:9")}) {
    SCOPED_TRACE(origin);
    EXPECT_OK(WebClient::connect(target(origin)));
  }
  EXPECT_TRUE(clients_back_to(0));

  // Sixteen sockets; the seventeenth is refused before the upgrade, while health still answers.
  std::vector<std::unique_ptr<WebClient>> open;
  for (int n = 0; n < 16; ++n) {
    auto socket = WebClient::connect(target());
    ASSERT_OK(socket);
    ASSERT_OK((*socket)->read());
    open.push_back(std::move(*socket));
  }
  EXPECT_EQ(inner->clients.load(), 16u);
  EXPECT_FAILS_WITH(WebClient::connect(target()), refused);
  EXPECT_EQ(veltra_browser_bridge::testing::https_request(target(), "/v1/health")->status, 200u);
  open.clear();
  EXPECT_TRUE(clients_back_to(0));
  EXPECT_OK(WebClient::connect(target()));
}

TEST_F(SessionTest, ASecondBridgeOnTheSamePortReportsItBusy) {
  const server::BindAddress taken{"127.0.0.1", static_cast<std::uint16_t>(inner->online_port.load())};
  veltra_testing::TempDir other_folder;
  const auto other_path = other_folder.path() / "browser-bridge.json";
  ASSERT_OK(server::save(other_path, config_with_bundle()));
  auto second = server::Service::create("mix", other_path, std::make_shared<SessionHandler>(), taken, options());
  ASSERT_OK(second);
  opened.push_back(second->inner());
  EXPECT_TRUE(veltra_testing::eventually(
      [&] { return second->inner()->online_error.lock()->get() == "Poort voor webkoppeling is bezet"; }));
  EXPECT_EQ(second->inner()->online_port.load(), 0u);
}

TEST_F(SessionTest, ACodeFromTheDesktopCommandPairsOneBrowserUntilItExpires) {
  auto answer = service->api("bridge/pair", {{"member", "Velko"}});
  ASSERT_OK(answer);
  EXPECT_EQ((*answer)["expires"], now + 600);
  const json code = pairing_code((*answer)["url"].get<std::string>());
  ASSERT_TRUE(code.is_array() && code.size() == 8u) << (*answer)["url"];
  EXPECT_EQ(code[3], inner->online_port.load());
  EXPECT_EQ(code[7], now + 600);
  const std::string token = code[6];

  // Paired without a device name.
  Browser browser = connect();
  browser.introduce(browser.pair_frame(token));
  EXPECT_EQ(browser.ready["type"], "ready") << browser.ready.dump();
  EXPECT_EQ(browser.ready["member"], "Velko");
  EXPECT_EQ(browser.ready["notifications"], false);
  const auto claims = *grants::read_claims(browser.grant->payload);
  const auto devices = [&] { return (*service->status())["devices"]; };
  EXPECT_EQ(devices(), (json::array({{{"expires", claims.expires},
                                      {"id", claims.id},
                                      {"member", "Velko"},
                                      {"name", "Webapparaat"},
                                      {"revoked", false}}})));

  // The same browser and key get the same grant and no second entry.
  Browser again = connect();
  again.id = browser.id;
  again.key = browser.key;
  again.introduce(again.pair_frame(token));
  EXPECT_EQ(again.grant, browser.grant);
  EXPECT_EQ(again.ready["member"], "Velko");
  EXPECT_EQ(devices().size(), 1u);

  // Another browser, or the same browser with another key.
  Browser other = connect();
  ASSERT_OK(other.socket->send(other.pair_frame(token)));
  EXPECT_EQ(other.end_text(), "Deze code is al gebruikt door een ander apparaat");
  Browser rekeyed = connect();
  rekeyed.id = browser.id;
  ASSERT_OK(rekeyed.socket->send(rekeyed.pair_frame(token)));
  EXPECT_EQ(rekeyed.end_text(), "Deze code is al gebruikt door een ander apparaat");

  // A new code from the command is refused from its expiry second on.
  auto late = service->api("bridge/pair", {{"member", "Velko"}});
  ASSERT_OK(late);
  const std::string late_token = pairing_token(*late);
  clock->advance(std::chrono::seconds(600));
  clock->set_system(std::chrono::system_clock::time_point(std::chrono::seconds(now_s + 600)));
  Browser too_late = connect();
  ASSERT_OK(too_late.socket->send(too_late.pair_frame(late_token)));
  EXPECT_EQ(too_late.end_text(), "Koppelcode verlopen of ongeldig");
  EXPECT_EQ(devices().size(), 1u);
}

TEST_F(SessionTest, EveryOpenSessionHearsOfEachChangeOfTheWatchKey) {
  Browser first = paired(new_pairing());
  EXPECT_EQ(first.ready["notifications"], false);
  // Without a key nothing is pushed: the next frame is the request's reply.
  EXPECT_EQ(ask(first, first.request("activity/touch"))["type"], "reply");

  app->set_key("scene 1");
  const auto heard = first.socket->read();
  ASSERT_OK(heard);
  EXPECT_EQ(*heard, (json{{"type", "changed"}, {"epoch", first.epoch()}, {"version", 1}}));

  Browser second = paired(new_pairing());
  EXPECT_EQ(second.ready["notifications"], true);
  app->set_key("scene 2");
  for (Browser* browser : {&first, &second}) {
    const auto frame = browser->socket->read();
    ASSERT_OK(frame);
    EXPECT_EQ(*frame, (json{{"type", "changed"}, {"epoch", browser->epoch()}, {"version", 2}}));
  }
  // The push is no request: the request ledger goes on where it was.
  EXPECT_EQ(ask(second, second.request("activity/touch"))["ok"], true);
}

// The certificate worker provisions a fresh bridge against the loopback double of the online
// service; the online server then starts with the installed bundle and admits a browser.
struct ProvisioningTest : SessionTest {
  veltra_network::testing::TestCa ca = veltra_network::testing::TestCa::make();
  std::mutex mutex;
  std::string bundle_text;
  veltra_network::testing::FakeHttpsServer online{ca, [this](const veltra_network::testing::SeenRequest&) {
                                                    std::lock_guard lock(mutex);
                                                    return veltra_network::testing::Reply{.body = bundle_text};
                                                  }};
  void SetUp() override {
    veltra_network::updates::set_origin_for_tests({online.origin(), ca.ca_pem});
    server::Config bare;
    bare.identity = *identity::Identity::create("mix");
    {
      std::lock_guard lock(mutex);
      bundle_text = *record::write_text(pki.bundle(bare.identity, "admin", "band-1", now_s - 86'400, now_s + 365 * 86'400));
    }
    start(bare);
  }
};

TEST_F(ProvisioningTest, AProvisionedBridgeIsReadyAndAdmitsABrowser) {
  auto before = service->status();
  ASSERT_OK(before);
  EXPECT_EQ((*before)["ready"], false);
  EXPECT_EQ((*before)["port"], 0);
  EXPECT_FAILS_WITH(service->api("bridge/pair", {{"member", "Velko"}}),
                    "Verbind deze app thuis eenmaal met de online bibliotheek om de webbrug in te richten");

  app->set_provisioning(server::Provisioning{"T", "admin"});
  ASSERT_TRUE(veltra_testing::eventually([&] {
    auto status = service->status();
    return status.ok() && (*status)["ready"] == true;
  }));
  ASSERT_GE(online.request_count(), 1u);
  const auto seen = online.requests()[0];
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/api/grupelo/v1/browser/certificate");
  EXPECT_EQ(seen.headers.at("authorization"), "Bearer T");
  const auto status = *service->status();
  EXPECT_EQ(status["role"], "admin");
  EXPECT_EQ(status["error"], "");
  EXPECT_NE(status["port"], 0);

  auto answer = service->api("bridge/pair", {{"member", "Velko"}});
  ASSERT_OK(answer);
  Browser browser = connect();
  browser.introduce(browser.pair_frame(pairing_token(*answer)));
  EXPECT_EQ(browser.ready["type"], "ready") << browser.ready.dump();
  EXPECT_EQ(browser.ready["member"], "Velko");
  EXPECT_EQ(browser.ready["root"], (*server::lock(inner->config))->identity.bundle->root_hash);
  EXPECT_EQ(inner->clients.load(), 1u);
}

TEST(OnlineOrigins, ListensOnTheServicePortOrExactlyOnTheFixedBind) {
  EXPECT_EQ(server::listen_address("mix", std::nullopt), (server::BindAddress{"0.0.0.0", 17772}));
  EXPECT_EQ(server::listen_address("tavendro", std::nullopt), (server::BindAddress{"0.0.0.0", 17770}));
  EXPECT_EQ(server::listen_address("mix", server::BindAddress{"127.0.0.1", 4711}), (server::BindAddress{"127.0.0.1", 4711}));
}

TEST(OnlineOrigins, ComparedWholeAndLocalOnlyWithAFixedBind) {
  EXPECT_TRUE(server::origin_allowed(server::web_origin(), false));
  EXPECT_TRUE(server::origin_allowed(server::hosted_web_origin(), false));
  EXPECT_FALSE(server::origin_allowed(std::string(server::web_origin()) + "/", true));
  EXPECT_FALSE(server::origin_allowed("https://localhost:5173", false));
  EXPECT_FALSE(server::origin_allowed("http://127.0.0.1:5173", false));
  EXPECT_TRUE(server::origin_allowed("https://localhost:5173", true));
  EXPECT_TRUE(server::origin_allowed("http://127.0.0.1:1", true));
  for (const char* origin : {"https://localhost:", "https://localhost:5173.evil.example", "https://localhost:5173/",
                             "http://localhost:5173", "https://127.0.0.1:5173", "http://127.0.0.1:123456",
                             "https://localhost.evil:1"}) {
    EXPECT_FALSE(server::origin_allowed(origin, true)) << origin;
  }
}

}  // namespace
}  // namespace bridge_test
