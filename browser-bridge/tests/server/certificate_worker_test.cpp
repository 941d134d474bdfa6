// The certificate worker against the loopback HTTPS double of the online service: the first
// bundle, renewal, refusals, the publication of own revocations, and the manual path.
#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <veltra_browser_bridge/server/certificate_worker.hpp>
#include <veltra_browser_bridge/server/local.hpp>
#include <veltra_network/testing/online_doubles.hpp>
#include <veltra_network/updates.hpp>

#include "server/bridge_fixture.hpp"

namespace bridge_test {
namespace {

using server::CertificateWorker;
using server::kCertificatePath;
using veltra_network::testing::FakeHttpsServer;
using veltra_network::testing::Reply;
using veltra_network::testing::SeenRequest;
using veltra_network::testing::TestCa;

// In seconds, like now_s. A bundle's expires_at is in milliseconds, hence the factor 1000 where
// the two are compared.
constexpr std::int64_t kDay = 86'400;
// The first value comes back as the bearer token in the requests. The second is the role asked for
// while no bundle is installed.
const server::Provisioning kAdmin{"T", "admin"};

std::string text_of(const identity::Bundle& bundle) { return *veltra_support::record::write_text(bundle); }

// The DER SubjectPublicKeyInfo a PEM certificate request is for; empty when it is no request.
std::string requested_key(const std::string& pem) {
  // The BIO reads straight from pem's memory without copying it, so pem has to outlive it. The
  // parsed request stands on its own, which is why the BIO can be freed before the result is
  // checked.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509_REQ* request = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (request == nullptr) return {};
  unsigned char* der = nullptr;
  // With der null, i2d_PUBKEY allocates the buffer itself, and OPENSSL_free must release it. The
  // key from the get0 call is only borrowed from the request and is not freed separately.
  const int length = i2d_PUBKEY(X509_REQ_get0_pubkey(request), &der);
  std::string out = length > 0 ? std::string(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length)) : "";
  OPENSSL_free(der);
  X509_REQ_free(request);
  return out;
}

// Runs the worker by hand against an HTTPS double. start() builds the shared state, reply()
// chooses what the service answers, and cycle() makes one pass and then moves the manual clock, so
// waiting times are tested without real waiting. Two counters record how often the worker stops
// the online and the local server. Tests that call open() use a whole service with its own thread
// instead.
struct CertificateWorkerTest : BridgeFixture {
  TestCa ca = TestCa::make();
  std::mutex mutex;
  std::function<Reply(const SeenRequest&)> answer;
  // The answer function runs with the mutex held, so it must not call reply(), which takes the
  // same mutex. Until a test sets an answer, requests get a 503. mutex and answer are declared
  // before the server, so they outlive it.
  FakeHttpsServer online{ca, [this](const SeenRequest& seen) {
                           std::lock_guard lock(mutex);
                           return answer ? answer(seen) : Reply{.status = 503};
                         }};
  std::shared_ptr<server::Inner> inner;
  std::optional<CertificateWorker> worker;
  std::atomic<int> online_stops{0};
  std::atomic<int> local_stops{0};

  // Sends the update origin to the double and makes its test authority the trusted one. This has
  // to happen before the first pass, or the worker would turn to another origin.
  void SetUp() override { veltra_network::updates::set_origin_for_tests({online.origin(), ca.ca_pem}); }

  // File and memory start from the same configuration, so a later difference between them comes
  // from the worker. A second call replaces both the state and the worker, and with them any
  // memory of earlier attempts.
  void start(const server::Config& config) {
    write(config);
    inner = std::make_shared<server::Inner>(path, std::nullopt, handler, config, options());
    **inner->online_handle.lock() = server::StopHandle([this] { ++online_stops; });
    **inner->local_handle.lock() = server::StopHandle([this] { ++local_stops; });
    worker.emplace(*clock);
  }

  // Creates a new identity on each call, without a bundle. A test that needs a matching bundle has
  // to keep the returned configuration or read live_identity().
  server::Config bare() const {
    server::Config config;
    config.identity = *identity::Identity::create("mix");
    return config;
  }

  void reply(std::function<Reply(const SeenRequest&)> next) {
    std::lock_guard lock(mutex);
    answer = std::move(next);
  }
  void reply_bundle(const identity::Bundle& bundle) {
    // The bundle is turned into text now and captured by value, since the argument may be gone
    // when the request arrives.
    reply([text = text_of(bundle)](const SeenRequest&) { return Reply{.body = text}; });
  }

  // Returns a copy, so later installs do not change what a test holds. The configuration lock must
  // not be poisoned when this is called.
  identity::Identity live_identity() { return (*inner->config.lock())->identity; }
  std::string online_error() { return **inner->online_error.lock(); }
  void set_online_error(std::string text) { **inner->online_error.lock() = std::move(text); }

  // One pass of the worker, then the clock moves on as the thread's wait would.
  void cycle(std::chrono::seconds after = std::chrono::seconds(1)) {
    // The advance comes after the pass, so the argument sets the gap to the next pass, not the
    // time before this one. Passes that should end the worker call worker->cycle() directly,
    // because this helper insists on kContinue.
    ASSERT_EQ(worker->cycle(*inner), CertificateWorker::Next::kContinue);
    clock->advance(after);
  }

  std::vector<SeenRequest> requests_to(std::string_view target) const {
    std::vector<SeenRequest> out;
    for (const auto& seen : online.requests()) {
      if (seen.target == target) out.push_back(seen);
    }
    return out;
  }
};

TEST_F(CertificateWorkerTest, AFreshBridgeAsksEverySecondUntilProvisionedThenInstallsItsFirstBundle) {
  start(bare());
  const identity::Identity mine = live_identity();
  // A usable answer is ready from the start, so the zero requests below come from the missing
  // provisioning alone.
  reply_bundle(pki.bundle(mine, "admin", "band-1", now_s - kDay, now_s + 365 * kDay));
  // Asked in three passes one second apart: without provisioning no attempt is made, so the
  // one-minute gap between attempts does not start.
  for (int i = 0; i < 3; ++i) cycle();
  EXPECT_EQ(handler->provisioning_asks(), 3);
  EXPECT_EQ(online.request_count(), 0u);

  handler->set_provisioning(kAdmin);
  // An old error is planted to show that a successful install clears it.
  set_online_error("Online brugcertificaat nog niet bereikbaar");
  cycle();
  ASSERT_EQ(online.request_count(), 1u);
  const SeenRequest seen = online.requests()[0];
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/api/grupelo/v1/browser/certificate");
  EXPECT_EQ(seen.headers.at("authorization"), "Bearer T");
  EXPECT_EQ(seen.headers.at("content-type"), "application/json");
  const auto body = nlohmann::json::parse(seen.body);
  // Exactly id, service, role and csr. The address fields are added only with the local web
  // server, which is off here.
  EXPECT_EQ(body.size(), 4u);
  EXPECT_EQ(body.at("id"), mine.id);
  EXPECT_EQ(body.at("service"), "mix");
  EXPECT_EQ(body.at("role"), "admin");
  EXPECT_EQ(requested_key(body.at("csr")), *mine.public_spki());

  const identity::Identity now_held = live_identity();
  ASSERT_TRUE(now_held.bundle.has_value());
  EXPECT_EQ(now_held.bundle->role, "admin");
  // The saved file and the live state must hold the same identity, or a restart would lose the new
  // bundle.
  EXPECT_EQ(server::read_config(file())->identity, now_held);
  EXPECT_EQ(online_error(), "");
  // The online server is stopped once, so that it can come back with the new certificate.
  EXPECT_EQ(online_stops.load(), 1);

  // A valid bundle far from its end: no further request.
  for (int i = 0; i < 3; ++i) cycle(std::chrono::seconds(61));
  EXPECT_EQ(online.request_count(), 1u);
}

TEST_F(CertificateWorkerTest, RefusedAnswersAreReportedAndChangeNothing) {
  start(bare());
  handler->set_provisioning(kAdmin);
  const identity::Identity mine = live_identity();
  // Most failing answers below are built from this valid text, so each one fails for its own
  // defect and not for bad content.
  const std::string good = text_of(pki.bundle(mine, "admin", "band-1", now_s - kDay, now_s + 365 * kDay));
  identity::Identity stranger = *identity::Identity::create("mix");
  const std::string foreign = text_of(pki.bundle(stranger, "admin", "band-1", now_s - kDay, now_s + 365 * kDay));
  // The trailing spaces are legal JSON, so the two long answers can fail on size alone. The second
  // of them declares no length, so the limit has to hold for the bytes actually read. The cut
  // answer announces the full length but delivers 100 bytes.
  const struct {
    const char* name;
    Reply reply;
    const char* error;
  } cases[] = {
      {"a redirect", Reply{.status = 302, .headers = {{"Location", "/api/grupelo/v1/browser/certificate"}}, .body = good},
       "Online brugcertificaat nog niet beschikbaar (HTTP 302)"},
      {"service down", Reply{.status = 503, .body = good}, "Online brugcertificaat nog niet beschikbaar (HTTP 503)"},
      {"32,769 bytes", Reply{.body = good + std::string(32'769 - good.size(), ' ')}, "Brugcertificaat te groot"},
      {"32,769 bytes without a length",
       Reply{.body = good + std::string(32'769 - good.size(), ' '), .close_delimited = true},
       "Brugcertificaat te groot"},
      {"not an object", Reply{.body = "[]"}, "Brugcertificaat ongeldig"},
      {"something after the bundle", Reply{.body = good + "{}"}, "Brugcertificaat ongeldig"},
      {"a field missing", Reply{.body = R"({"protocol":"veltra-browser-tls-1"})"}, "Brugcertificaat ongeldig"},
      {"cut short", Reply{.body = good.substr(0, 100), .content_length = good.size()}, "Brugcertificaat onderbroken"},
      {"another bridge's bundle", Reply{.body = foreign}, "Brugcertificaat hoort bij een andere installatie"},
  };
  const std::string before = file();
  // One request is expected for each case. Following the redirect would make it two.
  std::size_t sent = 0;
  for (const auto& c : cases) {
    reply([&](const SeenRequest&) { return c.reply; });
    // 61 seconds pass after each case, so the next one is not held back by the minute between
    // attempts.
    cycle(std::chrono::seconds(61));
    EXPECT_EQ(online.request_count(), ++sent) << c.name;
    EXPECT_EQ(online_error(), c.error) << c.name;
    EXPECT_FALSE(live_identity().bundle.has_value()) << c.name;
    EXPECT_EQ(file(), before) << c.name;
  }
  EXPECT_EQ(online_stops.load(), 0);

  // Exactly 32,768 bytes, white space after the object, is read and installed.
  reply([&](const SeenRequest&) { return Reply{.body = good + std::string(32'768 - good.size(), '\n')}; });
  cycle(std::chrono::seconds(61));
  EXPECT_EQ(online_error(), "");
  EXPECT_TRUE(live_identity().bundle.has_value());
}

TEST_F(CertificateWorkerTest, AnUnreachableServiceIsReported) {
  // A port that was just free: nothing listens there.
  std::uint16_t closed = 0;
  {
    // Binding and releasing a real server yields the port number. The server has to be destroyed
    // before the worker tries that port.
    FakeHttpsServer gone(ca, [](const SeenRequest&) { return Reply{}; });
    closed = gone.port();
  }
  // Replaces the origin from SetUp(), keeping the same authority.
  veltra_network::updates::set_origin_for_tests({"https://127.0.0.1:" + std::to_string(closed), ca.ca_pem});
  start(bare());
  handler->set_provisioning(kAdmin);
  cycle();
  // No connection is worded differently from an HTTP error, which would carry its status number.
  EXPECT_EQ(online_error(), "Online brugcertificaat nog niet bereikbaar");
}

TEST_F(CertificateWorkerTest, RenewsOnlyWhenTheBundleEndsWithinNinetyDays) {
  server::Config config = bare();
  // Its whole seconds end exactly 7,776,000 s from now: not yet due.
  ASSERT_OK(config.identity.install_at(pki.bundle(config.identity, "Velko", "band-1", now_s - kDay, now_s + 7'776'000),
                                       now_s));
  start(config);
  handler->set_provisioning(kAdmin);
  reply_bundle(pki.bundle(config.identity, "Velko", "band-1", now_s - kDay, now_s + 365 * kDay));
  // The clock stays put: 90 × 86,400 is 7,776,000 seconds, exactly the time left, and only less
  // than that makes renewal due. Provisioning is not even asked for.
  cycle(std::chrono::seconds(0));
  EXPECT_EQ(online.request_count(), 0u);
  EXPECT_EQ(handler->provisioning_asks(), 0);

  // One second later it ends one second short of the 90 days.
  clock->advance(std::chrono::seconds(1));
  // Now 7,775,999 seconds are left. No attempt came before this one, so the minute's gap does not
  // delay it.
  cycle();
  ASSERT_EQ(online.request_count(), 1u);
  // The role is the installed bundle's, not the provisioning's.
  EXPECT_EQ(nlohmann::json::parse(online.requests()[0].body).at("role"), "Velko");
  EXPECT_EQ(live_identity().bundle->expires_at, static_cast<std::uint64_t>(now_s + 365 * kDay) * 1000);
  EXPECT_EQ(online_stops.load(), 1);
}

TEST_F(CertificateWorkerTest, WithTheLocalWebServerTheFirstCycleCertifiesTheCurrentAddresses) {
  server::Config config = config_with_bundle("Velko");
  start(config);
  // Set after start(), as the shared state it belongs to is created there.
  inner->local_enabled = true;
  handler->set_provisioning(kAdmin);
  // A valid bundle, but no addresses certified since the start: a request, with the addresses.
  reply([](const SeenRequest&) { return Reply{.status = 503}; });
  cycle(std::chrono::seconds(61));
  ASSERT_EQ(online.request_count(), 1u);
  const auto body = nlohmann::json::parse(online.requests()[0].body);
  EXPECT_EQ(body.at("local_http_port"), 17774);
  EXPECT_EQ(body.at("lan_ipv4"), nlohmann::json(server::local::addresses()));
  EXPECT_EQ(body.at("role"), "Velko");
  // A failed request certified nothing: asked again after the minute.
  reply_bundle(pki.bundle(config.identity, "Velko", "band-1", now_s - kDay, now_s + 300 * kDay));
  cycle(std::chrono::seconds(61));
  EXPECT_EQ(online.request_count(), 2u);
  EXPECT_EQ(online_error(), "");
  // The same addresses and a bundle far from its end: nothing more.
  for (int i = 0; i < 2; ++i) cycle(std::chrono::seconds(61));
  EXPECT_EQ(online.request_count(), 2u);
}

TEST_F(CertificateWorkerTest, AttemptsComeMoreThanSixtySecondsApart) {
  start(bare());
  handler->set_provisioning(kAdmin);
  reply([](const SeenRequest&) { return Reply{.status = 503}; });
  // The first attempt is at second 0. At second 60 the gap is not yet more than sixty, so nothing
  // goes out, and the pass at second 61 sends the second request.
  cycle(std::chrono::seconds(60));
  EXPECT_EQ(online.request_count(), 1u);
  cycle(std::chrono::seconds(1));
  EXPECT_EQ(online.request_count(), 1u);
  cycle();
  EXPECT_EQ(online.request_count(), 2u);
}

TEST_F(CertificateWorkerTest, TheSameCertificateAgainKeepsTheOnlineServerRunning) {
  server::Config config = bare();
  // Ten days left is well within the ninety, so a request is due again even after this same bundle
  // has been installed.
  const identity::Bundle soon = pki.bundle(config.identity, "admin", "band-1", now_s - kDay, now_s + 10 * kDay);
  ASSERT_OK(config.identity.install_at(soon, now_s));
  start(config);
  handler->set_provisioning(kAdmin);
  set_online_error("Brugcertificaat onderbroken");
  // Receiving the installed bundle again counts as success and clears the error, but there is
  // nothing new to serve, so the online server is not interrupted.
  reply_bundle(soon);
  cycle(std::chrono::seconds(61));
  EXPECT_EQ(online.request_count(), 1u);
  EXPECT_EQ(online_error(), "");
  EXPECT_EQ(online_stops.load(), 0);

  // A bundle with another end date is a different certificate and does stop the server. With
  // twenty days left, it too lies within the renewal period.
  reply_bundle(pki.bundle(config.identity, "admin", "band-1", now_s - kDay, now_s + 20 * kDay));
  cycle(std::chrono::seconds(61));
  EXPECT_EQ(online.request_count(), 2u);
  EXPECT_EQ(online_stops.load(), 1);
}

TEST_F(CertificateWorkerTest, PublishesOwnRevocationsOnceEachTimeTheirListChanges) {
  server::Config config = config_with_bundle();
  const identity::Identity other = *identity::Identity::create("mix");
  const std::string g1 = veltra_support::uuid_v4();
  const std::string g2 = veltra_support::uuid_v4();
  // Two revocations, of which only the first was issued by this bridge. The published list must
  // leave out the other issuer's. The 365-day bundle keeps certificate requests out of this test.
  config.revoked = {server::Revocation{g1, config.identity.id, now, "s", "c", "i"},
                    server::Revocation{veltra_support::uuid_v4(), other.id, now, "s", "c", "i"}};
  start(config);
  reply([](const SeenRequest&) { return Reply{.body = "{}"}; });
  const std::string target = "/api/grupelo/v1/browser/revocations";

  // Without provisioning nothing goes out, and the next cycle asks again at once.
  cycle(std::chrono::seconds(0));
  EXPECT_TRUE(requests_to(target).empty());
  handler->set_provisioning(kAdmin);
  // Still at second 0: the pass without provisioning did not start the 30-second wait.
  cycle();
  auto sent = requests_to(target);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].headers.at("authorization"), "Bearer T");
  EXPECT_EQ(sent[0].body, nlohmann::json({{"ids", {g1}}, {"issuer", config.identity.id}, {"service", "mix"}}).dump());

  // Published once: not again while the list stays the same.
  for (int i = 0; i < 3; ++i) cycle(std::chrono::seconds(31));
  EXPECT_EQ(requests_to(target).size(), 1u);

  // A failed publication is repeated only after more than 30 s.
  {
    // commit() needs the held lock. The block releases it before the next pass, which takes the
    // same lock to read the list.
    auto held = inner->config.lock();
    server::Config changed = **held;
    changed.revoked.push_back(server::Revocation{g2, config.identity.id, now, "s", "c", "i"});
    ASSERT_OK(server::commit(*inner, *held, changed));
  }
  reply([](const SeenRequest&) { return Reply{.status = 503}; });
  // This publication fails, and the clock then stands exactly 30 seconds later. The next pass is
  // therefore too early, and the one a second after it succeeds.
  cycle(std::chrono::seconds(30));
  EXPECT_EQ(requests_to(target).size(), 2u);
  reply([](const SeenRequest&) { return Reply{.body = "{}"}; });
  cycle();
  EXPECT_EQ(requests_to(target).size(), 2u);
  cycle();
  sent = requests_to(target);
  ASSERT_EQ(sent.size(), 3u);
  // The whole list is sent again, not just the added id.
  EXPECT_EQ(nlohmann::json::parse(sent[2].body).at("ids"), (nlohmann::json{g1, g2}));
  for (int i = 0; i < 2; ++i) cycle(std::chrono::seconds(31));
  EXPECT_EQ(requests_to(target).size(), 3u);
  // No certificate request was due meanwhile.
  EXPECT_TRUE(requests_to("/api/grupelo/v1/browser/certificate").empty());
}

TEST_F(CertificateWorkerTest, AsleepItOnlyKeepsTheOnlineServerDown) {
  server::Config config = bare();
  // A missing bundle and an unpublished revocation both give the worker something to send, so its
  // silence comes from being suspended.
  config.revoked = {server::Revocation{veltra_support::uuid_v4(), config.identity.id, now, "s", "c", "i"}};
  start(config);
  handler->set_provisioning(kAdmin);
  inner->suspended.store(true);
  for (int i = 0; i < 3; ++i) cycle(std::chrono::seconds(61));
  // One stop for each of the three passes: the request is repeated for as long as the bridge
  // sleeps.
  EXPECT_EQ(online_stops.load(), 3);
  EXPECT_EQ(online.request_count(), 0u);
  EXPECT_EQ(handler->provisioning_asks(), 0);
}

TEST_F(CertificateWorkerTest, EndsWhenClosingOrWhenTheConfigurationLockIsPoisoned) {
  start(bare());
  inner->closing.store(true);
  EXPECT_EQ(worker->cycle(*inner), CertificateWorker::Next::kEnd);
  // A new shared state, in which closing is false again, so the second ending comes from the
  // poisoned lock alone.
  start(bare());
  inner->config.poison();
  EXPECT_EQ(worker->cycle(*inner), CertificateWorker::Next::kEnd);
}

TEST_F(CertificateWorkerTest, ThePoisonedConfigurationDuringInstallingEndsTheCycleSilently) {
  start(bare());
  handler->set_provisioning(kAdmin);
  const identity::Identity mine = live_identity();
  // Prepared beforehand, because live_identity() cannot be used once the lock is poisoned.
  const std::string text = text_of(pki.bundle(mine, "admin", "band-1", now_s - kDay, now_s + 365 * kDay));
  set_online_error("vorige fout");
  // Poisons the lock while the worker waits for its answer: after it has read the configuration
  // for the request, but before it can install the bundle.
  reply([&](const SeenRequest&) {
    inner->config.poison();
    return Reply{.body = text};
  });
  cycle();
  EXPECT_EQ(online.request_count(), 1u);
  // The old text remains: the pass neither clears it as a success nor replaces it with an error of
  // its own.
  EXPECT_EQ(online_error(), "vorige fout");
}

// ---- the manual path and the thread, through the service ---------------------------------

TEST_F(CertificateWorkerTest, TheCertificateRequestCarriesTheRoleOnlyWithABundle) {
  auto fresh = open();
  ASSERT_OK(fresh);
  const auto body = fresh->certificate_request();
  ASSERT_OK(body);
  const identity::Identity mine = server::read_config(file())->identity;
  // Three fields, so role is absent, not empty.
  EXPECT_EQ(body->size(), 3u);
  EXPECT_EQ(body->at("id"), mine.id);
  EXPECT_EQ(body->at("service"), "mix");
  EXPECT_EQ(requested_key(body->at("csr")), *mine.public_spki());
}

TEST_F(CertificateWorkerTest, InstallingByHandSavesAndRestartsBothServersEvenForTheSameCertificate) {
  server::Config config = bare();
  // Switched off, so that no online server of its own runs in this test.
  config.enabled = false;
  write(config);
  auto service = open();
  ASSERT_OK(service);
  const auto& state = service->inner();
  // These locals hide the fixture's HTTPS double of the same name. The counting handles can be
  // placed only after open(), which creates the state that holds them.
  std::atomic<int> online{0};
  std::atomic<int> local{0};
  **state->online_handle.lock() = server::StopHandle([&] { ++online; });
  **state->local_handle.lock() = server::StopHandle([&] { ++local; });
  **state->online_error.lock() = "vorige fout";

  const identity::Bundle bundle = pki.bundle(config.identity, "Velko", "band-1", now_s - kDay, now_s + 365 * kDay);
  ASSERT_OK(service->install_certificate(bundle));
  EXPECT_EQ(server::read_config(file())->identity.bundle, bundle);
  // The same bundle again still stops both servers, unlike in the worker, which leaves the online
  // server running then. The planted error also stays, where the worker would clear it.
  ASSERT_OK(service->install_certificate(bundle));
  EXPECT_EQ(online.load(), 2);
  EXPECT_EQ(local.load(), 2);
  EXPECT_EQ(**state->online_error.lock(), "vorige fout");
  const auto body = service->certificate_request();
  ASSERT_OK(body);
  EXPECT_EQ(body->at("role"), "Velko");

  // A bundle the install check refuses leaves file and memory as they were.
  const std::string before = file();
  // The arguments differ from the installed bundle's only in the role, so a change of role is
  // enough for a refusal. No server is stopped for it.
  EXPECT_FAILS_WITH(
      service->install_certificate(pki.bundle(config.identity, "Zeft", "band-1", now_s - kDay, now_s + 365 * kDay)),
      "Bestaand bandvertrouwen wordt niet automatisch vervangen");
  EXPECT_EQ(file(), before);
  EXPECT_EQ((*state->config.lock())->identity.bundle, bundle);
  EXPECT_EQ(online.load(), 2);
}

TEST_F(CertificateWorkerTest, TheServiceThreadProvisionsABridgeAndPublishesItsRevocation) {
  server::Config config = bare();
  const std::string grant = veltra_support::uuid_v4();
  config.issued[grant] = server::Issued{veltra_support::uuid_v4(), "Zaaltablet", "Velko", now + 3600};
  write(config);
  handler->set_provisioning(kAdmin);
  // Runs on the double's side while the service thread waits. A certificate is given only when the
  // id in the request matches the saved file, so a request made with an unsaved identity would get
  // a 400 and the wait below would fail.
  reply([this](const SeenRequest& seen) {
    if (seen.target != kCertificatePath) return Reply{.body = "{}"};
    const auto saved = server::read_config(file());
    if (!saved || nlohmann::json::parse(seen.body).at("id") != saved->identity.id) return Reply{.status = 400};
    return Reply{.body = text_of(pki.bundle(saved->identity, "admin", "band-1", now_s - kDay, now_s + 365 * kDay))};
  });
  auto service = open();
  ASSERT_OK(service);
  // The lock is taken anew for each poll and released in between, so the service thread can get it
  // to install the bundle.
  ASSERT_TRUE(veltra_testing::eventually([&] {
    auto held = service->inner()->config.lock();
    return held && (*held)->identity.bundle.has_value();
  }));
  const auto status = service->status();
  ASSERT_OK(status);
  EXPECT_EQ(status->at("error"), "");
  EXPECT_EQ(status->at("expires_at"), static_cast<std::uint64_t>(now_s + 365 * kDay) * 1000);
  // One request was enough: the new bundle ends in 365 days, far outside the ninety.
  EXPECT_EQ(requests_to(kCertificatePath).size(), 1u);

  // Revoking the issued grant changes the list the worker watches. The manual clock is never moved
  // here, so the publication does not depend on a waiting time running out.
  ASSERT_OK(service->api("bridge/revoke", {{"id", grant}}));
  const std::string target(server::kOwnRevocationsPath);
  ASSERT_TRUE(veltra_testing::eventually([&] { return !requests_to(target).empty(); }));
  const SeenRequest published = requests_to(target)[0];
  EXPECT_EQ(published.headers.at("authorization"), "Bearer T");
  EXPECT_EQ(published.body, nlohmann::json({{"ids", {grant}}, {"issuer", config.identity.id}, {"service", "mix"}}).dump());
}

}  // namespace
}  // namespace bridge_test
