// A bridge for the web benchmarks: a service on a loopback fixed bind in a temporary folder,
// its certificate from a test band PKI, an app Handler whose calls answer at once, and
// browsers admitted with grants the bridge issued.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <veltra_browser_bridge/grants.hpp>
#include <veltra_browser_bridge/identity.hpp>
#include <veltra_browser_bridge/server/service.hpp>
#include <veltra_browser_bridge/testing/test_pki.hpp>
#include <veltra_browser_bridge/testing/web_client.hpp>
#include <veltra_support/base64.hpp>
#include <veltra_support/random.hpp>
#include <veltra_support/record.hpp>

namespace bridge_bench {

namespace server = veltra_browser_bridge::server;
namespace identity = veltra_browser_bridge::identity;
namespace grants = veltra_browser_bridge::grants;
using veltra_browser_bridge::testing::WebClient;
using veltra_browser_bridge::testing::WebTarget;

// Ends the whole process with status 1. As it never returns, callers dereference a result right
// after `if (!x.ok()) die(...)` without another branch.
[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "bridge benchmark: %s\n", what.c_str());
  std::exit(1);
}

// Holds no state and does no work in its overrides, so a measured round trip contains next to
// nothing of the app's own time. Parts of the interface the benchmarks don't use answer with
// nothing or a failure.
class QuickApp final : public server::Handler {
 public:
  std::optional<server::Asset> local_asset(std::string_view) override { return std::nullopt; }
  std::vector<std::string> features() override { return {}; }
  veltra_support::Status ruvo(veltra_browser_bridge::stream::RuvoRequest, veltra_browser_bridge::stream::RuvoSink) override {
    return veltra_support::fail("Ruvo is niet beschikbaar");
  }
  void ruvo_grants(const std::string&, const std::vector<std::string>&) override {}
  void ruvo_revoke(const std::string&, const std::string&) override {}
  void ruvo_pause(bool) override {}
  std::string name() override { return "bench"; }
  std::optional<server::Provisioning> provisioning() override { return std::nullopt; }
  veltra_support::Result<nlohmann::json> member_profile(const grants::Claims&,
                                                         const std::optional<veltra_browser_bridge::local_access::LocalAccess>&,
                                                         const nlohmann::json&) override {
    return veltra_support::fail("-");
  }
  veltra_support::Result<nlohmann::json> member_profile_lan(const grants::Claims&,
                                                             const std::optional<veltra_browser_bridge::local_access::LocalAccess>&,
                                                             const nlohmann::json&) override {
    return veltra_support::fail("-");
  }
  // Echoes the request body. Browser::call compares the reply's value with the body it sent, so
  // another answer here makes each such call die.
  veltra_support::Result<nlohmann::json> call(const grants::Claims&, const std::string&, const nlohmann::json& body,
                                               const std::optional<std::string>&) override {
    return body;
  }
};

struct Bridge {
  // Declared before `pki` because members are initialised in declaration order and the initialiser
  // of `pki` reads it.
  std::int64_t now_s = static_cast<std::int64_t>(grants::now());
  // Spans one day back to 400 days ahead (86'400 seconds a day), which encloses the window from 60
  // seconds back to 90 days ahead that the constructor asks for.
  veltra_browser_bridge::testing::TestPki pki = veltra_browser_bridge::testing::TestPki::make(now_s - 86'400, now_s + 400 * 86'400);
  std::filesystem::path folder;
  identity::Identity bridge;
  // Optional because Service::create can fail and runs only after the config is on disk; it also
  // lets the destructor end the service before the folder goes.
  std::optional<server::Service> service;

  Bridge() {
    folder = std::filesystem::temp_directory_path() / ("veltra-bridge-bench-" + veltra_support::uuid_v4());
    server::Config config;
    config.identity = *identity::Identity::create("mix");
    // The bundle is made for the identity just created and installed into it. This has to precede
    // both the copy into `bridge` and the save, so that both carry the certificate.
    if (auto installed = config.identity.install_at(pki.bundle(config.identity, "admin", "band-1", now_s - 60, now_s + 90 * 86'400), now_s);
        !installed.ok()) {
      die(installed.error());
    }
    bridge = config.identity;
    if (auto saved = server::save(folder / "browser-bridge.json", config); !saved.ok()) die(saved.error());
    // Port 0 lets the system pick a free port, so runs don't collide on a fixed one; port() gives
    // the number chosen.
    auto created = server::Service::create("mix", folder / "browser-bridge.json", std::make_shared<QuickApp>(),
                                           server::BindAddress{"127.0.0.1", 0});
    if (!created.ok()) die(created.error());
    service.emplace(std::move(*created));
    // The port reads 0 until the server has one. 2000 polls of 5 ms give it at least 10 seconds
    // before the benchmark gives up.
    for (int i = 0; i < 2000 && port() == 0; ++i) veltra_support::system_clock()->sleep_for(std::chrono::milliseconds(5));
    if (port() == 0) die("online server did not start");
  }
  ~Bridge() {
    // The service goes first, while its config file still exists. The error_code overload then
    // keeps a failed removal from throwing out of the destructor.
    service.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  std::uint16_t port() const { return static_cast<std::uint16_t>(service->inner()->online_port.load()); }
  // The bridge as a browser at the loopback address `from` reaches it.
  WebTarget target(std::uint16_t at, std::string from = "127.0.0.1") const {
    return {at, pki.root_pem(), identity::host_name(bridge.id, "mix"), std::string(server::web_origin()), "/v1/ws",
            std::move(from)};
  }
};

// A browser with its own key and a grant the bridge issued and listed for it.
struct Browser {
  std::string id = veltra_support::uuid_v4();
  // The constructor registers this key's public point and open() signs with the same key, so it
  // must stay unchanged for the browser's lifetime.
  identity::Signer key = *identity::Signer::from_der(*identity::new_key_der());
  grants::Grant grant;
  std::unique_ptr<WebClient> socket;
  std::string epoch;
  // Number of the last request sent in the current session. open() sets it to 0 and call()
  // increments before sending, so the first request carries 1 and the second 2.
  std::uint64_t seq = 0;

  // Onboards through a direct call on the service, without a socket; the grant comes back as JSON
  // and is parsed into the record that open() presents.
  explicit Browser(server::Service& bridge) {
    auto onboarded = bridge.onboard_browser(id, veltra_support::base64_encode(key.public_point()), "Bankbrowser", "Velko");
    if (!onboarded.ok()) die(onboarded.error());
    auto issued = veltra_support::record::read_value<grants::Grant>(onboarded->at("grant"));
    if (!issued.ok()) die(issued.error());
    grant = *issued;
  }

  // Opens a session: challenge, auth, proof, ready.
  void open(const WebTarget& target) {
    auto connected = WebClient::connect(target);
    if (!connected.ok()) die("connect: " + connected.error());
    // On a repeated open() this drops the previous client, but only once the new connection
    // stands.
    socket = std::move(*connected);
    const auto challenge = socket->read();
    if (!challenge.ok()) die("challenge: " + challenge.error());
    // Kept beyond the handshake because call() repeats it in each request.
    epoch = challenge->at("epoch");
    seq = 0;
    check(socket->send({{"type", "auth"}, {"grant", veltra_support::record::to_value(veltra_support::record::write_value(grant))}}));
    const auto prove = socket->read();
    if (!prove.ok() || prove->value("type", "") != "prove") die("no prove frame");
    // The signed text is built from the bridge, epoch and nonce of this challenge, so a proof has
    // to be made anew for each session.
    const auto text = grant.challenge(challenge->at("bridge").get<std::string>(), epoch, challenge->at("nonce").get<std::string>());
    check(socket->send({{"proof", veltra_support::base64_encode(*key.sign_raw(text))}}));
    const auto ready = socket->read();
    if (!ready.ok() || ready->value("type", "") != "ready") die("not ready: " + (ready.ok() ? ready->dump() : ready.error()));
  }

  // One `call` round trip; dies unless the reply answers exactly this request.
  void call(const nlohmann::json& body) {
    const std::string request_id = veltra_support::uuid_v4();
    check(socket->send({{"seq", ++seq}, {"epoch", epoch}, {"id", request_id}, {"path", "mix/state"}, {"body", body}}));
    const auto reply = socket->read();
    if (!reply.ok()) die("reply: " + reply.error());
    // The order matters: `value` is read with at() only after `ok` proved true, so a refusal
    // without that field ends in die() with the full reply instead of an exception.
    if (reply->value("id", "") != request_id || reply->value("ok", false) != true || reply->at("value") != body) {
      die("reply out of order or wrong: " + reply->dump());
    }
  }

  static void check(const veltra_support::Status& status) {
    if (!status.ok()) die(status.error());
  }
};

// Takes a steady_clock start, so a change of the system time during a run doesn't distort the
// result.
inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Takes the values by copy, so sorting leaves the caller's order alone. `fraction` must lie
// between 0 and 1.
inline double percentile(std::vector<double> values, double fraction) {
  // Without this, size() - 1 would wrap around for an empty list and the index would point far
  // outside it.
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // Rounds down to an existing value without interpolating: with 100 values and 0.99, 0.99 * 99 =
  // 98.01 gives index 98, the second largest; with 4 values and 0.5, 1.5 gives index 1.
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
  return values[index];
}

}  // namespace bridge_bench
