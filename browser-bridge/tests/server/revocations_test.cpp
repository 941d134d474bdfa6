// Revocations between bridges: the checks and the merge of received lists, the answer of
// "/v1/revocations", and the worker that fetches a peer's list over TLS under the band root.
#include <gtest/gtest.h>

#include <thread>

#include <veltra_browser_bridge/server/revocations.hpp>
#include <veltra_network/testing/online_doubles.hpp>

#include "server/bridge_fixture.hpp"

namespace bridge_test {
namespace {

using server::Revocation;
using veltra_network::testing::FakeHttpsServer;
using veltra_network::testing::Reply;
using veltra_network::testing::SeenRequest;

constexpr std::int64_t kDay = 86'400;

std::string new_uuid() { return veltra_support::uuid_v4(); }

// The record `issuer` signs for `grant` at `at`, with its bundle's certificates.
Revocation revocation_by(const identity::Identity& issuer, const std::string& grant, std::uint64_t at) {
  Revocation record;
  record.id = grant;
  record.issuer = issuer.id;
  record.at = at;
  record.signature = *issuer.sign(server::revocation_text(issuer.id, grant, at));
  record.certificate = issuer.bundle->certificate;
  record.intermediate = issuer.bundle->intermediate;
  return record;
}

// A record that is only well formed: its signature and certificates are never checked when an
// equal record is stored already.
Revocation filler(std::uint64_t at) {
  return Revocation{new_uuid(), new_uuid(), at, std::string(88, 'A'), "cert", "intermediate"};
}

struct Revocations : BridgeFixture {
  server::Config own = config_with_bundle();
  std::shared_ptr<server::Inner> inner;

  void SetUp() override { start(own); }

  void start(const server::Config& config) {
    write(config);
    inner = std::make_shared<server::Inner>(path, std::nullopt, handler, config, options());
  }

  // Another bridge of the band (or of `band_namespace`), with a bundle valid in [from, until].
  identity::Identity peer(std::string_view band_namespace = "band-1", std::int64_t from = 0,
                          std::int64_t until = 0) const {
    identity::Identity made = *identity::Identity::create("mix");
    made.bundle = pki.bundle(made, "admin", band_namespace, from != 0 ? from : now_s - kDay,
                             until != 0 ? until : now_s + 30 * kDay);
    return made;
  }

  std::vector<Revocation> stored() {
    auto held = inner->config.lock();
    return held ? (*held)->revoked : std::vector<Revocation>{};
  }

  std::vector<std::string> revokes() {
    std::vector<std::string> out;
    for (auto& line : handler->take()) {
      if (line.starts_with("ruvo_revoke ")) out.push_back(line);
    }
    return out;
  }
};

TEST_F(Revocations, MergeTableRefusesWholeListsAndKeepsFileAndMemory) {
  const identity::Identity b = peer();
  const identity::Identity other_band = peer("band-2");
  const auto good = [&] { return revocation_by(b, new_uuid(), now - 10); };
  const auto with = [&](auto change) {
    Revocation record = good();
    change(record);
    return record;
  };
  std::vector<Revocation> too_many(513, filler(now));

  const struct {
    const char* name;
    std::vector<Revocation> received;
    const char* error;
  } cases[] = {
      {"513 records", too_many, "Te veel webintrekkingen"},
      {"301 s ahead", {good(), revocation_by(b, new_uuid(), now + 301)}, "Webintrekking ongeldig"},
      {"at 0", {with([](Revocation& r) { r.at = 0; })}, "Webintrekking ongeldig"},
      {"id not a UUID", {with([](Revocation& r) { r.id = "grant-7"; })}, "Webintrekking ongeldig"},
      {"issuer not a UUID", {with([](Revocation& r) { r.issuer = "bridge"; })}, "Webintrekking ongeldig"},
      {"certificate of 8,193 bytes", {with([](Revocation& r) { r.certificate.resize(8'193, '\n'); })},
       "Webintrekking ongeldig"},
      {"intermediate of 8,193 bytes", {with([](Revocation& r) { r.intermediate.resize(8'193, '\n'); })},
       "Webintrekking ongeldig"},
      {"one bad signature after good records",
       {good(), good(), with([](Revocation& r) { r.at -= 1; }), good()},
       "Handtekening klopt niet"},
      {"signature not base64", {with([](Revocation& r) { r.signature = "!"; })}, "Handtekening ongeldig"},
      {"certificate of another bridge",
       {with([&](Revocation& r) { r.certificate = own.identity.bundle->certificate; })},
       "Brugcertificaat is verlopen of hoort bij een andere verbinding"},
      {"another band namespace", {revocation_by(other_band, new_uuid(), now)},
       "Webintrekking hoort bij een andere band/app"},
  };
  const std::string before = file();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FAILS_WITH(server::merge_revocations(*inner, c.received), c.error);
    EXPECT_TRUE(stored().empty()) << c.name;
    EXPECT_EQ(file(), before) << c.name;
    EXPECT_TRUE(revokes().empty()) << c.name;
  }
}

TEST_F(Revocations, ARecordDatedUpTo300SecondsAheadIsStoredAndTheAppHearsOfEveryStoredRecord) {
  const identity::Identity b = peer();
  const Revocation earlier = revocation_by(b, new_uuid(), now - 50);
  // The app hears of revocations with no bridge lock held.
  int locked = 0;
  handler->set_hook([&] { locked += inner->config.try_lock() ? 0 : 1; });
  ASSERT_OK(server::merge_revocations(*inner, {earlier}));
  EXPECT_EQ(revokes(), std::vector<std::string>{"ruvo_revoke " + b.id + " " + earlier.id});

  const Revocation ahead = revocation_by(b, new_uuid(), now + 300);
  ASSERT_OK(server::merge_revocations(*inner, {ahead, earlier}));
  EXPECT_EQ(stored(), (std::vector<Revocation>{earlier, ahead}));
  EXPECT_EQ(revokes(), (std::vector<std::string>{"ruvo_revoke " + b.id + " " + earlier.id,
                                                 "ruvo_revoke " + b.id + " " + ahead.id}));
  // The file holds what memory holds.
  const auto reread = server::read_config(file());
  ASSERT_OK(reread);
  EXPECT_EQ(reread->revoked, stored());
  EXPECT_EQ(locked, 0);
}

TEST_F(Revocations, StoredRecordsAreSkippedByIdAndIssuerWhateverTheirOtherFields) {
  const identity::Identity b = peer();
  const identity::Identity c = peer();
  const Revocation first = revocation_by(b, new_uuid(), now - 100);
  ASSERT_OK(server::merge_revocations(*inner, {first}));
  (void)handler->take();

  // The same revocation with a broken signature: skipped, not checked.
  Revocation altered = first;
  altered.signature = std::string(88, 'A');
  altered.at = now - 5;
  EXPECT_OK(server::merge_revocations(*inner, {altered}));
  EXPECT_TRUE(revokes().empty());
  // The same grant revoked by another bridge is another revocation; a repeat within one list is
  // stored once.
  const Revocation by_c = revocation_by(c, first.id, now - 1);
  EXPECT_OK(server::merge_revocations(*inner, {by_c, by_c}));
  EXPECT_EQ(stored(), (std::vector<Revocation>{first, by_c}));

  // The bridge's own revocation coming back from a peer.
  const Revocation mine = revocation_by(own.identity, new_uuid(), now);
  {
    auto held = inner->config.lock();
    server::Config changed = **held;
    changed.revoked.push_back(mine);
    ASSERT_OK(server::commit(*inner, *held, changed));
  }
  (void)handler->take();
  const std::string before = file();
  EXPECT_OK(server::merge_revocations(*inner, {mine, first}));
  EXPECT_EQ(file(), before);
  EXPECT_TRUE(revokes().empty());
}

TEST_F(Revocations, ChainsAreCheckedAtTheTimeOfTheRecord) {
  // B's certificate ended ten days ago; what it signed while it was valid still counts.
  const identity::Identity retired = peer("band-1", now_s - 100 * kDay, now_s - 10 * kDay);
  const Revocation while_valid = revocation_by(retired, new_uuid(), now - 20 * kDay);
  const Revocation after_expiry = revocation_by(retired, new_uuid(), now - 5 * kDay);
  const Revocation before_issue = revocation_by(retired, new_uuid(), now - 101 * kDay);

  EXPECT_FAILS_WITH(server::merge_revocations(*inner, {while_valid, after_expiry}),
                    "Brugcertificaat is verlopen of hoort bij een andere verbinding");
  EXPECT_FAILS_WITH(server::merge_revocations(*inner, {before_issue}),
                    "Brugcertificaat is verlopen of hoort bij een andere verbinding");
  EXPECT_TRUE(stored().empty());
  ASSERT_OK(server::merge_revocations(*inner, {while_valid}));
  EXPECT_EQ(stored(), std::vector<Revocation>{while_valid});
}

TEST_F(Revocations, RecordsWhoseGrantsHaveEndedAreSkippedAndDroppedBeforeTheCap) {
  const identity::Identity b = peer();
  // 180 days after it was made, no grant the record names can still be alive: not checked.
  Revocation outlived = filler(now - 15'552'000);
  const Revocation fresh = revocation_by(b, new_uuid(), now);
  ASSERT_OK(server::merge_revocations(*inner, {outlived, fresh}));
  EXPECT_EQ(stored(), std::vector<Revocation>{fresh});

  // A full history takes a new record once one stored record has outlived its grants.
  server::Config full = own;
  for (int i = 0; i < 511; ++i) full.revoked.push_back(filler(now - 100));
  full.revoked.insert(full.revoked.begin() + 7, filler(now + 1 - 15'552'000));
  start(full);
  (void)handler->take();
  const Revocation next = revocation_by(b, new_uuid(), now);
  EXPECT_FAILS_WITH(server::merge_revocations(*inner, {next}),
                    "Webintrekkingshistorie vol; bestaande intrekkingen behouden");
  clock->advance(std::chrono::seconds(1));
  ASSERT_OK(server::merge_revocations(*inner, {next}));
  ASSERT_EQ(stored().size(), 512u);
  EXPECT_EQ(stored().back(), next);
  EXPECT_EQ(revokes().size(), 512u);
}

TEST_F(Revocations, AFullHistoryStoresNothingMore) {
  const identity::Identity b = peer();
  server::Config full = own;
  for (int i = 0; i < 511; ++i) full.revoked.push_back(filler(now - 100));
  start(full);
  const Revocation a = revocation_by(b, new_uuid(), now);
  const Revocation c = revocation_by(b, new_uuid(), now);
  // 511 → 513 refused as a whole; 511 → 512 taken; 512 → 513 refused.
  EXPECT_FAILS_WITH(server::merge_revocations(*inner, {a, c}),
                    "Webintrekkingshistorie vol; bestaande intrekkingen behouden");
  EXPECT_EQ(stored().size(), 511u);
  ASSERT_OK(server::merge_revocations(*inner, {a}));
  const std::string before = file();
  EXPECT_FAILS_WITH(server::merge_revocations(*inner, {c}),
                    "Webintrekkingshistorie vol; bestaande intrekkingen behouden");
  EXPECT_EQ(stored().size(), 512u);
  EXPECT_EQ(file(), before);

  // A list of exactly 512 records is examined (here: all stored already).
  EXPECT_OK(server::merge_revocations(*inner, stored()));
}

TEST_F(Revocations, ABridgeWithoutCertificateOrWithAPoisonedLockTakesNothing) {
  server::Config bare;
  bare.identity = *identity::Identity::create("mix");
  start(bare);
  EXPECT_FAILS_WITH(server::merge_revocations(*inner, {revocation_by(peer(), new_uuid(), now)}),
                    "Brug niet ingericht");
  inner->config.poison();
  EXPECT_FAILS_WITH(server::merge_revocations(*inner, {revocation_by(peer(), new_uuid(), now)}),
                    "Herstart de lokale brug");
}

TEST_F(Revocations, TheRouteAnswersEveryStoredRecordInOrderAndNothingWhenTheLockIsPoisoned) {
  const identity::Identity b = peer();
  const Revocation first = revocation_by(b, new_uuid(), now - 2);
  const Revocation second = revocation_by(own.identity, new_uuid(), now - 1);
  server::Config listed = own;
  listed.revoked = {first, second};
  start(listed);
  const nlohmann::json answer = server::revocations(*inner);
  ASSERT_EQ(answer.size(), 1u);
  ASSERT_EQ(answer.at("revoked").size(), 2u);
  EXPECT_EQ(answer["revoked"][0],
            (nlohmann::json{{"id", first.id}, {"issuer", first.issuer}, {"at", first.at}, {"signature", first.signature},
                            {"certificate", first.certificate}, {"intermediate", first.intermediate}}));
  EXPECT_EQ(answer["revoked"][1]["id"], second.id);
  // What the route answers is what a peer reads.
  EXPECT_EQ(*server::read_revocation_list(answer.dump()), (std::vector<Revocation>{first, second}));

  inner->config.poison();
  EXPECT_EQ(server::revocations(*inner), (nlohmann::json{{"revoked", nlohmann::json::array()}}));
}

TEST(RevocationList, ReaderTakesTheRecordsAndRefusesOtherShapes) {
  const std::string record =
      R"({"intermediate":"i","certificate":"c","signature":"s","at":5,"issuer":"b","id":"a"})";
  const auto read = server::read_revocation_list(R"({"other":1,"revoked":[)" + record + "]}");
  ASSERT_OK(read);
  EXPECT_EQ(*read, (std::vector<Revocation>{{"a", "b", 5, "s", "c", "i"}}));
  for (const std::string& bad :
       {std::string(R"({"revoked":{}})"), std::string(R"({"revoke":[]})"), std::string("[]"),
        R"({"revoked":[)" + record + "]} x",
        std::string(R"({"revoked":[{"id":"a","issuer":"b","at":5,"signature":"s","certificate":"c"}]})"),
        std::string(R"({"revoked":[{"id":"a","issuer":"b","at":-5,"signature":"s","certificate":"c","intermediate":"i"}]})"),
        std::string(R"({"revoked":[{"id":"a","issuer":"b","at":5,"signature":"s","certificate":"c","intermediate":"i","x":1}]})")}) {
    EXPECT_FALSE(server::read_revocation_list(bad).ok()) << bad;
  }
  EXPECT_FALSE(server::read_revocation_list(R"({"revoked":[]})" + std::string(2'097'153, ' ')).ok());
}

// ---- the worker ------------------------------------------------------------------------

// Another bridge of the band serving "/v1/revocations" over TLS with its own bridge certificate,
// answering what the real route answers for its configuration.
struct PeerBridge {
  identity::Identity identity;
  std::shared_ptr<server::Inner> state;
  std::unique_ptr<FakeHttpsServer> server;
  std::atomic<int> status{200};

  PeerBridge(Revocations& fixture, identity::Identity who, std::vector<Revocation> list) : identity(std::move(who)) {
    server::Config config;
    config.identity = identity;
    config.revoked = std::move(list);
    veltra_testing::TempDir* folder = &fixture.folder;
    state = std::make_shared<server::Inner>(folder->path() / ("peer-" + identity.id + ".json"), std::nullopt,
                                            fixture.handler, config, fixture.options());
    veltra_network::testing::TestCa tls{identity.bundle->root, identity.bundle->certificate + identity.bundle->intermediate,
                                        identity.key};
    server = std::make_unique<FakeHttpsServer>(tls, [this](const SeenRequest& seen) {
      if (seen.target != "/v1/revocations") return Reply{.status = 404};
      return Reply{.status = status.load(), .body = server::revocations(*state).dump()};
    });
  }

  server::Endpoint endpoint(std::vector<std::uint32_t> addresses = {0x7F000001}) const {
    return server::Endpoint{identity.id, identity::host_name(identity.id, "mix"), server->port(), "mix",
                            identity.bundle->root_hash, identity.bundle->namespace_, std::move(addresses)};
  }
};

struct RevocationWorker : Revocations {
  void add(const server::Endpoint& endpoint) { (**inner->endpoints.lock())[endpoint.id] = endpoint; }
};

TEST_F(RevocationWorker, FetchesOnePeerPerCycleInRotationAndMergesItsList) {
  const Revocation by_b = revocation_by(peer(), new_uuid(), now - 30);
  const Revocation by_c = revocation_by(peer(), new_uuid(), now - 20);
  PeerBridge b(*this, peer(), {by_b});
  PeerBridge c(*this, peer(), {by_c, by_b});
  add(b.endpoint());
  add(c.endpoint());
  const bool b_first = b.identity.id < c.identity.id;
  PeerBridge& first_in_table = b_first ? b : c;
  PeerBridge& second_in_table = b_first ? c : b;

  server::RevocationWorker worker;
  worker.cycle(*inner);
  // The first pick after a start is the second entry of the table.
  ASSERT_EQ(second_in_table.server->request_count(), 1u);
  EXPECT_EQ(first_in_table.server->request_count(), 0u);
  EXPECT_EQ(second_in_table.server->requests()[0].method, "GET");
  EXPECT_EQ(second_in_table.server->requests()[0].headers.at("host"),
            identity::host_name(second_in_table.identity.id, "mix") + ":" +
                std::to_string(second_in_table.server->port()));
  worker.cycle(*inner);
  EXPECT_EQ(first_in_table.server->request_count(), 1u);
  const std::vector<Revocation> all = stored();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_TRUE(std::find(all.begin(), all.end(), by_b) != all.end());
  EXPECT_TRUE(std::find(all.begin(), all.end(), by_c) != all.end());
}

TEST_F(RevocationWorker, NeverAsksItselfAPeerWithoutAddressOrOfAnotherBandOrRoot) {
  const Revocation record = revocation_by(peer(), new_uuid(), now - 30);
  PeerBridge no_address(*this, peer(), {record});
  PeerBridge other_namespace(*this, peer("band-2"), {record});
  const auto other_pki = veltra_browser_bridge::testing::TestPki::make(now_s - 400 * kDay, now_s + 400 * kDay);
  identity::Identity stranger = *identity::Identity::create("mix");
  stranger.bundle = other_pki.bundle(stranger, "admin", "band-1", now_s - kDay, now_s + 30 * kDay);
  PeerBridge other_root(*this, stranger, {record});
  identity::Identity me = own.identity;
  PeerBridge itself(*this, me, {record});

  add(no_address.endpoint({}));
  add(other_namespace.endpoint());
  add(other_root.endpoint());
  add(itself.endpoint());
  server::Endpoint other_service = other_namespace.endpoint();
  other_service.id = new_uuid();
  other_service.namespace_ = "band-1";
  other_service.service = "tavendro";
  add(other_service);

  server::RevocationWorker worker;
  for (int i = 0; i < 4; ++i) worker.cycle(*inner);
  for (const PeerBridge* peer_bridge : {&no_address, &other_namespace, &other_root, &itself}) {
    EXPECT_EQ(peer_bridge->server->request_count(), 0u) << peer_bridge->identity.id;
  }
  EXPECT_TRUE(stored().empty());
}

TEST_F(RevocationWorker, TrustsOnlyTheBandRootAndTheNameOfThePeer) {
  const Revocation record = revocation_by(peer(), new_uuid(), now - 30);
  // A server with the certificate of another bridge of the band, announced under this peer's name.
  const identity::Identity announced = peer();
  PeerBridge impostor(*this, peer(), {record});
  server::Endpoint endpoint = impostor.endpoint();
  endpoint.id = announced.id;
  endpoint.host = identity::host_name(announced.id, "mix");
  // A server whose certificate comes from another root, announced with this band's root hash.
  const auto other_pki = veltra_browser_bridge::testing::TestPki::make(now_s - 400 * kDay, now_s + 400 * kDay);
  identity::Identity stranger = *identity::Identity::create("mix");
  stranger.bundle = other_pki.bundle(stranger, "admin", "band-1", now_s - kDay, now_s + 30 * kDay);
  PeerBridge foreign(*this, stranger, {record});
  server::Endpoint disguised = foreign.endpoint();
  disguised.root = own.identity.bundle->root_hash;

  for (const auto& [server_of, announced_as] :
       {std::pair{&impostor, endpoint}, std::pair{&foreign, disguised}}) {
    (**inner->endpoints.lock()).clear();
    add(announced_as);
    server::RevocationWorker worker;
    worker.cycle(*inner);
    EXPECT_EQ(server_of->server->request_count(), 0u);
    EXPECT_TRUE(stored().empty());
  }
}

TEST_F(RevocationWorker, AnswersThatAreRefusedChangeNothing) {
  const identity::Identity b = peer();
  PeerBridge peer_bridge(*this, b, {revocation_by(b, new_uuid(), now - 30)});
  add(peer_bridge.endpoint());
  server::RevocationWorker worker;
  const std::string before = file();

  for (int status : {503, 302, 404}) {
    peer_bridge.status = status;
    worker.cycle(*inner);
    EXPECT_TRUE(stored().empty()) << status;
  }
  EXPECT_EQ(peer_bridge.server->request_count(), 3u);
  EXPECT_EQ(file(), before);

  // Switched off: no request.
  peer_bridge.status = 200;
  {
    auto held = inner->config.lock();
    server::Config off = **held;
    off.enabled = false;
    ASSERT_OK(server::commit(*inner, *held, off));
  }
  worker.cycle(*inner);
  EXPECT_EQ(peer_bridge.server->request_count(), 3u);
  EXPECT_TRUE(stored().empty());
}

TEST_F(RevocationWorker, AnswersOverTwoMebibytesOrNotAListAreDropped) {
  const identity::Identity b = peer();
  const Revocation record = revocation_by(b, new_uuid(), now - 30);
  const std::string list = nlohmann::json{{"revoked", {nlohmann::json::parse(*veltra_support::record::write_text(record))}}}.dump();
  std::atomic<int> which{0};
  const std::string answers[] = {
      list + std::string(2'097'153 - list.size(), ' '),  // one byte over 2 MiB
      R"({"revoked":"none"})",
      "not json",
      list + std::string(2'097'152 - list.size(), ' '),  // exactly 2 MiB
  };
  veltra_network::testing::TestCa tls{b.bundle->root, b.bundle->certificate + b.bundle->intermediate, b.key};
  FakeHttpsServer server(tls, [&](const SeenRequest&) { return Reply{.body = answers[which.load()]}; });
  add(server::Endpoint{b.id, identity::host_name(b.id, "mix"), server.port(), "mix", b.bundle->root_hash, "band-1",
                       {0x7F000001}});
  server::RevocationWorker worker;
  for (int i = 0; i < 3; ++i) {
    which = i;
    worker.cycle(*inner);
    EXPECT_TRUE(stored().empty()) << i;
  }
  which = 3;
  worker.cycle(*inner);
  EXPECT_EQ(stored(), std::vector<Revocation>{record});
  EXPECT_EQ(server.request_count(), 4u);
}

TEST_F(RevocationWorker, TheThreadMergesAPeersListAndEndsWithTheService) {
  const identity::Identity b = peer();
  const Revocation record = revocation_by(b, new_uuid(), now - 30);
  PeerBridge peer_bridge(*this, b, {record});
  add(peer_bridge.endpoint());
  auto real_pace = std::make_shared<server::Inner>(path, std::nullopt, handler, own, server::ServiceOptions{.clock = clock});
  (**real_pace->endpoints.lock())[b.id] = peer_bridge.endpoint();
  std::thread thread(server::revocation_worker, std::weak_ptr<server::Inner>(real_pace));
  EXPECT_TRUE(veltra_testing::eventually([&] {
    auto held = real_pace->config.lock();
    return held && (*held)->revoked.size() == 1;
  }));
  real_pace.reset();
  thread.join();
}

}  // namespace
}  // namespace bridge_test
