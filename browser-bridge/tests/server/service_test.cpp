#include <veltra_browser_bridge/server/service.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <thread>

#include "bridge_fixture.hpp"

namespace bridge_test {
namespace {

using server::Config;
using server::Issued;
using server::Revocation;
using server::Service;

constexpr const char* kDamaged = "Bruggegevens beschadigd; bestaand vertrouwen is bewaard";

struct ServiceTest : BridgeFixture {
  Revocation revocation(const Config& config, const std::string& grant, std::string issuer = {}) const {
    Revocation r;
    r.id = grant;
    r.issuer = issuer.empty() ? config.identity.id : std::move(issuer);
    r.at = now;
    r.signature = *config.identity.sign(server::revocation_text(r.issuer, r.id, r.at));
    r.certificate = config.identity.bundle->certificate;
    r.intermediate = config.identity.bundle->intermediate;
    return r;
  }

  grants::Claims claims(const Config& config, std::uint64_t expires) const {
    grants::Claims c;
    c.id = veltra_support::uuid_v4();
    c.browser = veltra_support::uuid_v4();
    c.service = "mix";
    c.member = "Velko";
    c.writable = true;
    c.namespace_ = "band-1";
    c.issuer = config.identity.id;
    c.issued = now;
    c.expires = expires;
    return c;
  }

  void write_text(const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
};

TEST_F(ServiceTest, FreshFolderWritesNewIdentityAndTellsTheHandler) {
  auto service = open();
  ASSERT_OK(service);
  const auto written = nlohmann::ordered_json::parse(file());
  ASSERT_EQ(written.size(), 4u);
  std::vector<std::string> keys;
  for (const auto& item : written.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"identity", "enabled", "issued", "revoked"}));
  const auto& id = written["identity"];
  EXPECT_TRUE(identity::parses_as_uuid(id["id"].get<std::string>()));
  EXPECT_EQ(id["service"], "mix");
  EXPECT_TRUE(id["bundle"].is_null());
  EXPECT_EQ(written["enabled"], true);
  EXPECT_EQ(written["issued"], nlohmann::ordered_json::object());
  EXPECT_EQ(written["revoked"], nlohmann::ordered_json::array());
  // Compact, and the private key never sits in a file others may read.
  EXPECT_EQ(file().find('\n'), std::string::npos);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_FALSE(std::filesystem::exists(path.parent_path() / "browser-bridge.tmp"));
  const std::string bridge = id["id"];
  EXPECT_EQ(handler->take(), (std::vector<std::string>{"ruvo_pause false", "ruvo_grants " + bridge + " []",
                                                       "local_asset /"}));
  // A second start reads the same identity back.
  service = veltra_support::fail("dropped");
  handler->take();
  auto again = open();
  ASSERT_OK(again);
  EXPECT_EQ(nlohmann::ordered_json::parse(file())["identity"]["id"], bridge);
}

TEST_F(ServiceTest, RefusedFilesAreLeftAsTheyWere) {
  Config valid = config_with_bundle();
  const std::string text = *server::write_config(valid);
  auto with = [&](std::string_view key, std::string value) {
    auto json = nlohmann::ordered_json::parse(text);
    json[std::string(key)] = nlohmann::ordered_json::parse(value);
    return json.dump();
  };
  Config tavendro;
  tavendro.identity = *identity::Identity::create("tavendro");
  Config bad_id = valid;
  bad_id.identity.id = "not-a-uuid";
  Config member_absent = valid;
  struct Case {
    const char* name;
    std::string content;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"one byte too large", text + std::string(server::kMaxConfigBytes + 1 - text.size(), ' '),
       "Bruggegevens te groot; origineel bewaard"},
      {"extra top-level key", with("extra", "1"), kDamaged},
      {"extra Issued key",
       with("issued", R"({"a":{"browser":"b","name":"n","member":null,"expires":1,"colour":"red"}})"), kDamaged},
      {"fractional expiry", with("issued", R"({"a":{"browser":"b","name":"n","expires":1.5}})"), kDamaged},
      {"negative expiry", with("issued", R"({"a":{"browser":"b","name":"n","expires":-1}})"), kDamaged},
      {"identity null", with("identity", "null"), kDamaged},
      {"missing revoked", [&] {
         auto json = nlohmann::ordered_json::parse(text);
         json.erase("revoked");
         return json.dump();
       }(), kDamaged},
      {"doubled key", text.substr(0, text.size() - 1) + R"(,"enabled":false})", kDamaged},
      {"not JSON", "{\"identity\":", kDamaged},
      {"identity of tavendro", *server::write_config(tavendro), "Brugidentiteit ongeldig; origineel bewaard"},
      {"id not a UUID", *server::write_config(bad_id), "Brugidentiteit ongeldig; origineel bewaard"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(c.content);
    EXPECT_FAILS_WITH(open(), c.error);
    EXPECT_EQ(file(), c.content);
  }
  // Exactly 2,097,152 bytes is read.
  write_text(text + std::string(server::kMaxConfigBytes - text.size(), ' '));
  EXPECT_OK(open());
}

TEST_F(ServiceTest, UnreadablePlacesAreNotTakenForANewBridge) {
  std::filesystem::create_directories(path);  // a folder where the file belongs
  EXPECT_FAILS_WITH(open(), "Bruggegevens niet leesbaar");
  EXPECT_TRUE(std::filesystem::is_directory(path));
  // Metadata that cannot be read is no missing file: nothing is written over it.
  std::filesystem::remove(path);
  std::filesystem::create_symlink(path.filename(), path);
  EXPECT_FAILS_WITH(open(), "Bruggegevens niet leesbaar");
  EXPECT_TRUE(std::filesystem::is_symlink(path));

  // A new bridge whose folder cannot be made is not started.
  std::ofstream(folder.path() / "plain") << "x";
  path = folder.path() / "plain" / "data" / "browser-bridge.json";
  EXPECT_FAILS_WITH(open(), "Brugopslag niet beschikbaar");
}

TEST_F(ServiceTest, SavedIdentityIsCheckedAgain) {
  Config broken_key = config_with_bundle();
  broken_key.identity.bundle.reset();
  broken_key.identity.key = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  write(broken_key);
  const std::string before = file();
  EXPECT_FAILS_WITH(open(), "Eigen brugsleutel beschadigd");
  EXPECT_EQ(file(), before);

  // A bundle for another key is refused too; an expired but once valid one is accepted.
  Config other = config_with_bundle();
  Config mine = config_with_bundle();
  mine.identity.bundle = other.identity.bundle;
  mine.identity.bundle->id = mine.identity.id;
  write(mine);
  EXPECT_FALSE(open().ok());
  Config expired;
  expired.identity = *identity::Identity::create("mix");
  ASSERT_OK(expired.identity.install_at(pki.bundle(expired.identity, "admin", "band-1", now_s - 10 * 86'400, now_s - 86'400),
                                        now_s - 2 * 86'400));
  write(expired);
  EXPECT_OK(open());
}

TEST_F(ServiceTest, CreationTellsTheHandlerWhichGrantsLive) {
  Config config = config_with_bundle();
  config.enabled = false;
  const std::string live = "11111111-1111-4111-8111-111111111111";
  const std::string expired = "22222222-2222-4222-8222-222222222222";
  const std::string revoked = "33333333-3333-4333-8333-333333333333";
  const std::string elsewhere = "44444444-4444-4444-8444-444444444444";
  const std::string other_bridge = veltra_support::uuid_v4();
  config.issued[live] = Issued{"b1", "Zaaltablet", "Velko", now + 1};
  config.issued[expired] = Issued{"b2", "Oud", std::nullopt, now};
  config.issued[revoked] = Issued{"b3", "Weg", std::nullopt, now + 100};
  config.issued[elsewhere] = Issued{"b4", "Daar", std::nullopt, now + 100};
  config.revoked = {revocation(config, revoked), revocation(config, elsewhere, other_bridge),
                    revocation(config, expired)};
  write(config);
  auto service = open();
  ASSERT_OK(service);
  const std::string& id = config.identity.id;
  EXPECT_EQ(handler->take(), (std::vector<std::string>{
                                 "ruvo_pause true",
                                 "ruvo_grants " + id + " [" + live + "," + elsewhere + "]",
                                 "ruvo_revoke " + id + " " + revoked,
                                 "ruvo_revoke " + other_bridge + " " + elsewhere,
                                 "ruvo_revoke " + id + " " + expired,
                                 "local_asset /",
                             }));
}

TEST_F(ServiceTest, IssuedWithoutMemberIsWrittenBackAsNull) {
  Config config = config_with_bundle();
  write(config);
  auto json = nlohmann::ordered_json::parse(file());
  json["issued"]["a"] = {{"browser", "b"}, {"name", "n"}, {"expires", 5}};
  write_text(json.dump());
  auto read = server::read_config(file());
  ASSERT_OK(read);
  EXPECT_EQ(read->issued.at("a").member, std::nullopt);
  EXPECT_NE(server::write_config(*read)->find(R"("a":{"browser":"b","name":"n","member":null,"expires":5})"),
            std::string::npos);
}

TEST_F(ServiceTest, SaveIsExclusivePrivateAndAllOrNothing) {
  Config config = config_with_bundle();
  write(config);
  const std::string before = file();
  const auto temp = path.parent_path() / "browser-bridge.tmp";

  // A temporary left behind by someone else, readable by all, does not pass its mode on.
  std::ofstream(temp) << "stale";
  ::chmod(temp.c_str(), 0666);
  config.enabled = false;
  ASSERT_OK(server::save(path, config));
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_FALSE(std::filesystem::exists(temp));
  EXPECT_EQ(server::read_config(file())->enabled, false);

  const std::string saved = file();
  // Something that is no file in the temporary's place: nothing is written.
  std::filesystem::create_directories(temp / "x");
  config.enabled = true;
  EXPECT_FAILS_WITH(server::save(path, config), "Bruggegevens niet bewaard");
  EXPECT_EQ(file(), saved);
  std::filesystem::remove_all(temp);

  // A configuration over 2,097,152 bytes is never written.
  Config full = config;
  for (int i = 0; full.issued.size() < 20'000; ++i) {
    full.issued[veltra_support::uuid_v4()] = Issued{veltra_support::uuid_v4(), std::string(40, 'x'), "Velko", now};
  }
  EXPECT_FAILS_WITH(server::save(path, full), "Brugtoegangshistorie is vol; bestaande koppelingen behouden");
  EXPECT_EQ(file(), saved);

  EXPECT_FAILS_WITH(server::save("browser-bridge.json", config), "Brugopslag ontbreekt");
  std::ofstream(folder.path() / "plain") << "x";
  EXPECT_FAILS_WITH(server::save(folder.path() / "plain" / "browser-bridge.json", config),
                    "Brugopslag niet beschikbaar");
  (void)before;
}

TEST_F(ServiceTest, PoisonedLockAsksForARestart) {
  write(config_with_bundle());
  auto service = open();
  ASSERT_OK(service);
  auto& inner = *service->inner();
  EXPECT_OK(server::lock(inner.config));
  inner.config.poison();
  EXPECT_FAILS_WITH(server::lock(inner.config), "Herstart de lokale brug");
  EXPECT_FAILS_WITH(server::ensure_connection(inner, grants::Claims{}), "Herstart de lokale brug");
}

TEST_F(ServiceTest, EnsureConnectionRefusesEveryEndedAccess) {
  Config config = config_with_bundle();
  const grants::Claims alive = claims(config, now + 1);
  grants::Claims revoked = claims(config, now + 100);
  grants::Claims other_issuer = claims(config, now + 100);
  // A grant of another bridge of the band is not listed here.
  grants::Claims elsewhere = claims(config, now + 100);
  elsewhere.issuer = veltra_support::uuid_v4();
  const grants::Claims unlisted = claims(config, now + 100);
  config.revoked = {revocation(config, revoked.id), revocation(config, other_issuer.id, veltra_support::uuid_v4())};
  const auto list = [&](const grants::Claims& listed) {
    config.issued[listed.id] = server::Issued{listed.browser, "Tablet", listed.member, listed.expires};
  };
  list(alive);
  list(revoked);
  list(other_issuer);
  write(config);
  auto service = open();
  ASSERT_OK(service);
  auto& inner = *service->inner();

  EXPECT_OK(server::ensure_connection(inner, alive));
  EXPECT_OK(server::ensure_connection(inner, other_issuer));
  EXPECT_OK(server::ensure_connection(inner, elsewhere));
  EXPECT_FAILS_WITH(server::ensure_connection(inner, unlisted), server::kStopped);
  EXPECT_FAILS_WITH(server::ensure_connection(inner, revoked), server::kStopped);
  EXPECT_FAILS_WITH(server::ensure_connection(inner, claims(config, now)), server::kStopped);
  // A local session also needs a live cookie session, which this build never holds.
  EXPECT_FAILS_WITH(server::ensure_connection(inner, alive, std::string("cookie")), server::kStopped);

  clock->advance(std::chrono::seconds(1));
  EXPECT_FAILS_WITH(server::ensure_connection(inner, alive), server::kStopped);
  clock->set_system(std::chrono::system_clock::time_point(std::chrono::seconds(now_s)));

  service->suspend(true);
  EXPECT_FAILS_WITH(server::ensure_connection(inner, alive), server::kStopped);
  service->suspend(false);
  EXPECT_OK(server::ensure_connection(inner, alive));

  (*server::lock(inner.config))->enabled = false;
  EXPECT_FAILS_WITH(server::ensure_connection(inner, alive), server::kStopped);
  (*server::lock(inner.config))->enabled = true;
  inner.closing = true;
  EXPECT_FAILS_WITH(server::ensure_connection(inner, alive), server::kStopped);
}

TEST_F(ServiceTest, SleepStopsTheServersAndWakingResumesTheRelay) {
  Config config = config_with_bundle();
  write(config);
  auto service = open();
  ASSERT_OK(service);
  auto& inner = *service->inner();
  handler->take();
  // The certificate worker keeps the online server stopped while the service sleeps, so it may
  // call the online stop again from its own thread: at least once is what counts.
  std::atomic<int> online_stops = 0;
  std::atomic<int> local_stops = 0;
  **server::lock(inner.online_handle) = [&] { ++online_stops; };
  **server::lock(inner.local_handle) = [&] { ++local_stops; };

  service->suspend(true);
  EXPECT_TRUE(inner.suspended);
  EXPECT_GE(online_stops.load(), 1);
  EXPECT_EQ(local_stops.load(), 1);
  service->suspend(false);
  EXPECT_FALSE(inner.suspended);
  EXPECT_EQ(handler->take(), (std::vector<std::string>{"ruvo_pause true", "ruvo_pause false"}));

  // Waking while switched off leaves the relay paused, and so does an unreadable configuration.
  (*server::lock(inner.config))->enabled = false;
  service->suspend(false);
  (*server::lock(inner.config))->enabled = true;
  inner.config.poison();
  service->suspend(false);
  EXPECT_EQ(handler->take(), (std::vector<std::string>{"ruvo_pause true", "ruvo_pause true"}));

  // A poisoned handle is skipped, not fatal.
  inner.online_handle.poison();
  const int stops_before = online_stops.load();
  service->suspend(true);
  EXPECT_EQ(online_stops.load(), stops_before);
  EXPECT_EQ(local_stops.load(), 2);
}

TEST_F(ServiceTest, DroppingTheServiceEndsItsThreads) {
  write(config_with_bundle());
  std::weak_ptr<server::Inner> weak;
  int stops = 0;
  {
    auto service = open();
    ASSERT_OK(service);
    weak = service->inner();
    **server::lock(service->inner()->online_handle) = [&] { ++stops; };
    handler->take();
  }
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(handler->take(), (std::vector<std::string>{"ruvo_pause true"}));
  // Closing returns only once no worker holds the shared state, so that none runs on into the
  // process's end.
  EXPECT_TRUE(weak.expired());
}

TEST_F(ServiceTest, ActivityIsKeptOnlyWeakly) {
  auto service = open();
  ASSERT_OK(service);
  auto tracker = veltra_browser_bridge::activity::Activity::create([](bool) {}, clock);
  service->set_activity(tracker);
  auto& inner = *service->inner();
  {
    auto held = *server::lock(inner.activity);
    ASSERT_TRUE(held->has_value());
    EXPECT_EQ((*held)->lock(), tracker);
  }
  tracker.reset();
  EXPECT_TRUE((**server::lock(inner.activity))->expired());
  inner.activity.poison();
  service->set_activity(veltra_browser_bridge::activity::Activity::create([](bool) {}, clock));
}

// A pace clock whose waits return only when the test lets one pass run.
class StepPace final : public veltra_support::Clock {
 public:
  SteadyPoint steady_now() const override { return {}; }
  SystemPoint system_now() const override { return {}; }
  void sleep_for(std::chrono::nanoseconds) override {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return permits_ > 0; });
    --permits_;
  }
  // Lets the thread run one pass and waits until it waits again.
  void pass() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return waiting_ > 0; });
    const int before = waiting_;
    ++permits_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return waiting_ > before; });
  }
  void release_forever() {
    std::lock_guard lock(mutex_);
    permits_ = 1'000'000;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  int permits_ = 0;
};

TEST_F(ServiceTest, WatcherCountsEveryChangeOfTheWatchKeyWhileClientsAreOpen) {
  auto pace = std::make_shared<StepPace>();
  auto inner = std::make_shared<server::Inner>(path, std::nullopt, handler, config_with_bundle(), server::ServiceOptions{clock, pace});
  std::thread thread(server::watcher, std::weak_ptr<server::Inner>(inner));

  pace->pass();
  pace->pass();
  EXPECT_EQ(handler->watch_asks(), 0);  // nobody connected: the app is not asked

  inner->clients = 1;
  pace->pass();  // none, as at the start: no change
  EXPECT_EQ(inner->change_counter, 0u);
  EXPECT_FALSE(inner->watch_key_present);
  const struct {
    std::optional<std::string> key;
    std::uint64_t counter;
  } steps[] = {{"a", 1}, {"a", 1}, {"b", 2}, {std::nullopt, 3}, {std::nullopt, 3}, {"a", 4}};
  for (const auto& step : steps) {
    handler->set_key(step.key);
    pace->pass();
    EXPECT_EQ(inner->change_counter, step.counter);
    EXPECT_EQ(inner->watch_key_present, step.key.has_value());
  }

  const int asks = handler->watch_asks();
  inner->suspended = true;
  handler->set_key("c");
  pace->pass();
  EXPECT_EQ(handler->watch_asks(), asks);
  EXPECT_EQ(inner->change_counter, 4u);

  inner->closing = true;
  pace->release_forever();
  thread.join();
}

}  // namespace
}  // namespace bridge_test
