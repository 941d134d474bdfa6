// A bridge service in a temporary data folder with a recording Handler, a manual wall clock and
// the test PKI as band root, for the service's tests.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <veltra_browser_bridge/grants.hpp>
#include <veltra_browser_bridge/identity.hpp>
#include <veltra_browser_bridge/server/config.hpp>
#include <veltra_browser_bridge/server/handler.hpp>
#include <veltra_browser_bridge/server/service.hpp>
#include <veltra_browser_bridge/testing/test_browser.hpp>
#include <veltra_browser_bridge/testing/test_pki.hpp>
#include <veltra_network/testing/fake_mdns_network.hpp>
#include <veltra_support/clock.hpp>
#include <veltra_support/files.hpp>
#include <veltra_support/random.hpp>
#include <veltra_support/testing/matchers.hpp>

namespace bridge_test {

namespace server = veltra_browser_bridge::server;
namespace identity = veltra_browser_bridge::identity;
namespace grants = veltra_browser_bridge::grants;
using veltra_browser_bridge::testing::decode_url64;
using veltra_browser_bridge::testing::pairing_code;
using veltra_browser_bridge::testing::pairing_token;

// Records every notification and answers from settable values; thread-safe.
class RecordingHandler final : public server::Handler {
 public:
  std::optional<server::Asset> local_asset(std::string_view path) override {
    note("local_asset " + std::string(path));
    std::lock_guard lock(mutex_);
    return asset_;
  }
  std::vector<std::string> features() override { return {}; }
  veltra_support::Status ruvo(veltra_browser_bridge::stream::RuvoRequest, veltra_browser_bridge::stream::RuvoSink) override {
    return veltra_support::fail("Ruvo is niet beschikbaar via dit toestel");
  }
  void ruvo_grants(const std::string& bridge, const std::vector<std::string>& ids) override {
    std::string line = "ruvo_grants " + bridge + " [";
    for (std::size_t i = 0; i < ids.size(); ++i) line += (i == 0 ? "" : ",") + ids[i];
    note(line + "]");
  }
  void ruvo_revoke(const std::string& issuer, const std::string& grant) override {
    note("ruvo_revoke " + issuer + " " + grant);
  }
  void ruvo_pause(bool paused) override { note(paused ? "ruvo_pause true" : "ruvo_pause false"); }
  std::string name() override { return "Korvala"; }
  std::optional<server::Provisioning> provisioning() override {
    std::lock_guard lock(mutex_);
    ++provisioning_asks_;
    return provisioning_;
  }
  void set_provisioning(std::optional<server::Provisioning> answer) {
    std::lock_guard lock(mutex_);
    provisioning_ = std::move(answer);
  }
  int provisioning_asks() {
    std::lock_guard lock(mutex_);
    return provisioning_asks_;
  }
  std::optional<std::string> watch_key() override {
    std::lock_guard lock(mutex_);
    ++watch_asks_;
    return key_;
  }
  veltra_support::Result<nlohmann::json> member_profile(const grants::Claims&,
                                                         const std::optional<veltra_browser_bridge::local_access::LocalAccess>&,
                                                         const nlohmann::json&) override {
    return veltra_support::fail("Profiel niet beschikbaar");
  }
  veltra_support::Result<nlohmann::json> member_profile_lan(
      const grants::Claims&, const std::optional<veltra_browser_bridge::local_access::LocalAccess>&,
      const nlohmann::json&) override {
    return veltra_support::fail("Profiel niet beschikbaar");
  }
  veltra_support::Result<nlohmann::json> call(const grants::Claims&, const std::string&, const nlohmann::json&,
                                               const std::optional<std::string>&) override {
    return nlohmann::json::object();
  }

  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(calls_, {});
  }
  void set_key(std::optional<std::string> key) {
    std::lock_guard lock(mutex_);
    key_ = std::move(key);
  }
  void set_asset(std::optional<server::Asset> asset) {
    std::lock_guard lock(mutex_);
    asset_ = std::move(asset);
  }
  // Runs inside every notification and every local_asset call, on the calling thread.
  void set_hook(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }
  int watch_asks() {
    std::lock_guard lock(mutex_);
    return watch_asks_;
  }

 private:
  void note(std::string line) {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(std::move(line));
      hook = hook_;
    }
    if (hook) hook();
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
  std::optional<std::string> key_;
  std::optional<server::Asset> asset_;
  std::function<void()> hook_;
  int watch_asks_ = 0;
  std::optional<server::Provisioning> provisioning_;
  int provisioning_asks_ = 0;
};

struct BridgeFixture : ::testing::Test {
  // The wall clock of the service; the certificates are made around the real time, since the
  // saved identity's check reads it.
  std::int64_t now_s = veltra_support::system_clock()->unix_seconds();
  std::shared_ptr<veltra_support::ManualClock> clock = [this] {
    auto c = std::make_shared<veltra_support::ManualClock>();
    c->set_system(std::chrono::system_clock::time_point(std::chrono::seconds(now_s)));
    return c;
  }();
  std::uint64_t now = static_cast<std::uint64_t>(now_s);
  veltra_browser_bridge::testing::TestPki pki =
      veltra_browser_bridge::testing::TestPki::make(now_s - 400 * 86'400, now_s + 400 * 86'400);
  veltra_testing::TempDir folder;
  std::filesystem::path path = folder.path() / "data" / "browser-bridge.json";
  std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>();

  // Announcements go to an in-process link: the real responder runs only inside a namespace.
  std::shared_ptr<veltra_network::testing::FakeMdnsNetwork> link = veltra_network::testing::FakeMdnsNetwork::make();
  // The online server runs only in the tests that open it on a loopback port of their own.
  bool online_server = false;
  // A local web server (an app with the band web app) listens on a loopback port of its own,
  // never on the bridge's port.
  server::ServiceOptions options() const {
    return {.clock = clock,
            .mdns = link->responder({0xC0A83201u}),
            .online_server = online_server,
            .local_address = server::BindAddress{"127.0.0.1", 0}};
  }

  veltra_support::Result<server::Service> open(std::string_view namespace_ = "mix") {
    auto created = server::Service::create(namespace_, path, handler, std::nullopt, options());
    if (created.ok()) opened.push_back(created->inner());
    return created;
  }

  // The shared states of the services the test opened. A service's threads let go of it when
  // they have stopped working for it, so waiting for that keeps them from running on while the
  // test program ends. The wait runs after the test's own members (and the services they hold)
  // are gone.
  std::vector<std::weak_ptr<server::Inner>> opened;
  ~BridgeFixture() override {
    for (const auto& weak : opened) EXPECT_TRUE(veltra_testing::eventually([&] { return weak.expired(); }));
  }

  // A configuration whose identity holds a bundle of `role`, valid for `days` from now.
  server::Config config_with_bundle(std::string_view role = "admin", std::int64_t days = 365) const {
    server::Config config;
    config.identity = pki.bridge("mix", role, now_s, days);
    return config;
  }

  void write(const server::Config& config) { ASSERT_OK(server::save(path, config)); }

  std::string file() const { return veltra_testing::read_file(path); }

  static mode_t mode_of(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }
};

}  // namespace bridge_test
