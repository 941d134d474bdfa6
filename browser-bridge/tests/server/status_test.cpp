/*
 * Checks what bridge/status answers in each state of a bridge, from fresh to poisoned. Most tests
 * write a config, start a service from it, then change the service's live state by hand to stand
 * in for running servers and failures, and ask for the status again. The fixture holds one service
 * at a time, so tests that start a second one reset the first. The last test stands apart and
 * checks how a device name is cleaned before it is stored.
 */
#include <veltra_browser_bridge/server/service.hpp>

#include <gtest/gtest.h>

#include "bridge_fixture.hpp"

namespace bridge_test {
namespace {

using nlohmann::json;
using server::Config;
using server::Issued;

struct StatusTest : BridgeFixture {
  std::optional<server::Service> service;

  // The service gets its config through what write leaves behind, not as an argument, so a test
  // must finish filling the config before it calls this.
  void start(const Config& config, std::optional<server::BindAddress> bind = std::nullopt) {
    write(config);
    auto opened = server::Service::create("mix", path, handler, std::move(bind), options());
    ASSERT_OK(opened);
    service.emplace(std::move(opened).value());
  }
  // Live state of the running service, not a copy: what a test writes here shows up in the next
  // status. Fetch it again after a reset, since a new service has its own.
  server::Inner& inner() { return *service->inner(); }
  // On failure the test is marked as failed and a null json comes back, so the failed answer is
  // never dereferenced.
  json status() {
    auto answer = service->api("bridge/status", json::object());
    EXPECT_OK(answer);
    return answer.ok() ? *answer : json();
  }
};

TEST_F(StatusTest, FreshBridgeWithoutCertificate) {
  auto opened = open();
  ASSERT_OK(opened);
  service.emplace(std::move(opened).value());
  const json s = status();
  // The id differs per bridge and local_ipv4 per machine, so both are taken from the answer
  // itself; the host is then derived from the id.
  const std::string id = s["id"];
  json expected = {{"enabled", true},     {"sleeping", false},  {"ready", false},
                   {"id", id},            {"service", "mix"},   {"host", id + ".mix.veltra.local"},
                   {"port", 0},           {"clients", 0},       {"expires_at", nullptr},
                   {"profile_url", nullptr}, {"root_hash", nullptr}, {"error", ""},
                   {"devices", json::array()}, {"role", nullptr}, {"local_ipv4", s["local_ipv4"]}};
  // Compares the whole object, so an extra or missing field fails too. The local_ipv4 entry
  // matches itself here, which is why its type is checked separately.
  EXPECT_EQ(s, expected);
  EXPECT_TRUE(s["local_ipv4"].is_array());
}

TEST_F(StatusTest, ReadyOnlyWithCertificateAwakeAndServing) {
  Config config = config_with_bundle("Velko");
  const std::string revoked = "a0000000-0000-4000-8000-000000000000";
  const std::string expired = "b0000000-0000-4000-8000-000000000000";
  config.issued[revoked] = Issued{"b1", "Zaaltablet", "Velko", now + 60};
  config.issued[expired] = Issued{"b2", "Oud", std::nullopt, now - 60};
  // Revoked by whichever bridge: the list marks it.
  config.revoked.push_back(server::Revocation{revoked, veltra_support::uuid_v4(), now, "", "", ""});
  start(config);
  const auto& bundle = *config.identity.bundle;

  json s = status();
  EXPECT_EQ(s["ready"], false);  // the online server does not run
  EXPECT_EQ(s["expires_at"], bundle.expires_at);
  EXPECT_EQ(s["profile_url"], bundle.profile_url);
  EXPECT_EQ(s["root_hash"], bundle.root_hash);
  EXPECT_EQ(s["role"], "Velko");
  // An expired device stays in the list and does not count as revoked; a device issued without a
  // member gets null. The array is compared in order, a0... before b0....
  EXPECT_EQ(s["devices"], (json::array({
                              {{"expires", now + 60}, {"id", revoked}, {"member", "Velko"}, {"name", "Zaaltablet"}, {"revoked", true}},
                              {{"expires", now - 60}, {"id", expired}, {"member", nullptr}, {"name", "Oud"}, {"revoked", false}},
                          })));

  // A port other than 0 stands in for a running online server. Together with the installed
  // certificate it turns ready true, and the error text set below does not hold that back.
  inner().online_port = 17772;
  inner().clients = 2;
  **server::lock(inner().online_error) = "Online brugcertificaat nog niet bereikbaar";
  s = status();
  EXPECT_EQ(s["ready"], true);
  EXPECT_EQ(s["port"], 17772);
  EXPECT_EQ(s["clients"], 2);
  EXPECT_EQ(s["error"], "Online brugcertificaat nog niet bereikbaar");

  service->suspend(true);
  s = status();
  EXPECT_EQ(s["sleeping"], true);
  EXPECT_EQ(s["ready"], false);
}

TEST_F(StatusTest, LocalServerFields) {
  Config config = config_with_bundle("admin");
  start(config, server::BindAddress{"127.0.0.1", 17772});
  // Without a local port the field is left out, not set to null as profile_url is on a fresh
  // bridge.
  EXPECT_FALSE(status().contains("local_url"));
  inner().local_port = 17774;
  json s = status();
  EXPECT_EQ(s["local_port"], 17774);
  // The host comes from the fixed bind address but the port from local_port: 17774, not the 17772
  // of the bind.
  EXPECT_EQ(s["local_url"], "http://127.0.0.1:17774/");
  EXPECT_FALSE(s.contains("local_error"));

  **server::lock(inner().local_error) = "Poort voor lokale webapp is bezet";
  EXPECT_EQ(status()["local_error"], "Poort voor lokale webapp is bezet");
  // The failed load of the session store wins over the server's own error.
  **server::lock(inner().local_store) = std::string("Lokale websessies te groot; origineel bewaard");
  EXPECT_EQ(status()["local_error"], "Lokale websessies te groot; origineel bewaard");

  // Asleep or switched off, the local address is not offered even before the server stopped.
  service->suspend(true);
  EXPECT_FALSE(status().contains("local_port"));
  EXPECT_FALSE(status().contains("local_url"));
  // Woken first, so that sleep cannot be what hides the address in the check after the switch-off.
  service->suspend(false);
  ASSERT_OK(service->api("bridge/enable", {{"enabled", false}}));
  EXPECT_FALSE(status().contains("local_url"));

  // Without a fixed bind the host is the bridge's own name; a poisoned local error only leaves
  // the field out.
  service.reset();
  // Writes the test's own config again, which is still enabled, so the switch-off above does not
  // carry over. The new service also needs its local_port set again.
  start(config);
  inner().local_port = 17774;
  EXPECT_EQ(status()["local_url"], "http://" + config.identity.id + ".mix.veltra.local:17774/");
  **server::lock(inner().local_error) = "x";
  // The text is set before poisoning, so an empty error cannot explain the missing field. The
  // status as a whole still succeeds, unlike with the poisoned state in
  // PoisonedStateAsksForARestart.
  inner().local_error.poison();
  EXPECT_FALSE(status().contains("local_error"));
}

TEST_F(StatusTest, OnlyAnAppWithTheBandWebAppGetsTheLocalServer) {
  start(config_with_bundle("admin"));
  EXPECT_FALSE(inner().local_enabled);
  service.reset();
  // The asset has to be in place before the start: local_enabled is already settled when start
  // returns.
  handler->set_asset(server::Asset{"text/html", "<!doctype html>"});
  start(config_with_bundle("admin"));
  EXPECT_TRUE(inner().local_enabled);
  EXPECT_FALSE(status().contains("local_error"));
}

TEST_F(StatusTest, PoisonedStateAsksForARestart) {
  const Config config = config_with_bundle("admin");
  // The unary plus turns each lambda into a plain function pointer; without it the three have
  // different types and cannot share one list.
  for (auto poison : {+[](server::Inner& i) { i.online_error.poison(); },
                      +[](server::Inner& i) { i.local_store.poison(); },
                      +[](server::Inner& i) { i.config.poison(); }}) {
    // Each round gets a new service, so a failure can only come from the state poisoned in that
    // round.
    service.reset();
    start(config);
    EXPECT_OK(service->status());
    poison(inner());
    EXPECT_FAILS_WITH(service->status(), "Herstart de lokale brug");
  }
}

TEST(PairingDeviceName, ControlCharactersCountAsAbsent) {
  namespace server = veltra_browser_bridge::server;
  // 40 letters plus one é make 41 characters in 42 bytes, and the é is dropped. The limit counts
  // characters, not bytes: 39 letters plus two é keep the first é, which gives 40 characters in 41
  // bytes.
  const nlohmann::json forty_one = std::string(40, 'x') + "\xC3\xA9";
  const struct {
    std::optional<nlohmann::json> name;
    std::string stored;
  } cases[] = {
      {std::nullopt, "Webapparaat"},
      {nlohmann::json(5), "Webapparaat"},
      {nlohmann::json("Zaaltablet"), "Zaaltablet"},
      {forty_one, std::string(40, 'x')},
      {nlohmann::json(std::string(39, 'x') + "\xC3\xA9\xC3\xA9"), std::string(39, 'x') + "\xC3\xA9"},
      {nlohmann::json("Zaal\ttablet"), "Webapparaat"},
      {nlohmann::json("Zaal\x1b[31mtablet"), "Webapparaat"},
      {nlohmann::json("Zaal\xC2\x9Btablet"), "Webapparaat"},
  };
  for (const auto& c : cases) {
    // A null pointer stands for a request without a name; it gives the same default as a name that
    // is not a string or holds a control character.
    EXPECT_EQ(server::pairing_device_name(c.name ? &*c.name : nullptr), c.stored);
  }
}

}  // namespace
}  // namespace bridge_test
