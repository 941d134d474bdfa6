/*
 * Runs the service's JSON commands and its browser onboarding against a config file that the
 * fixture writes, opens and reads back. Most tests call start, send a command, then compare three
 * views of the outcome: the answer, the config in memory (live) and the config on disk (file). The
 * handler records what the app is told, and take empties that record, so each check sees only the
 * calls since the previous take. Time comes from the fixture's clock, which is why expiry values
 * are compared exactly. The online port is set by hand, since pairing and onboarding refuse while
 * it is 0.
 */
#include <veltra_browser_bridge/server/service.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>
#include <thread>

#include <veltra_browser_bridge/server/endpoints.hpp>
#include <veltra_support/base64.hpp>

#include "bridge_fixture.hpp"

namespace bridge_test {
namespace {

using nlohmann::json;
using server::Config;
using server::Issued;
using server::Service;

// The refusal bridge/pair gives at the limit. Onboarding is held to the same limit but is checked
// below against its own text.
constexpr const char* kLimit = "Maximaal 128 webkoppelingen; bestaande toegang behouden";

// The service is optional so that a test can destroy it and start another. The config member is
// the one written at start and does not follow later changes; live gives the current one.
struct CommandsTest : BridgeFixture {
  std::optional<Service> service;
  Config config;

  void start(Config c, std::uint32_t port = 17772) {
    config = std::move(c);
    write(config);
    auto opened = open();
    ASSERT_OK(opened);
    service.emplace(std::move(opened).value());
    service->inner()->online_port = port;
    // Opening may already have told the app something. Discarding it here lets a test compare the
    // handler's record from an empty start.
    handler->take();
  }
  server::Inner& inner() { return *service->inner(); }
  // The first star reaches the lock's guard and the second the config behind it. The guard is a
  // temporary, so the copy is made under the lock and the lock is free again once this returns.
  Config live() { return **server::lock(inner().config); }

  std::string browser_key() const {
    return veltra_support::base64_encode(identity::Identity::create("mix")->signer()->public_point());
  }

  // `live` unexpired grants and `dead` ones that expired or were revoked.
  void fill(Config& c, std::size_t alive, std::size_t dead) const {
    for (std::size_t i = 0; i < alive; ++i) c.issued[veltra_support::uuid_v4()] = Issued{"b", "n", "Velko", now + 3600};
    for (std::size_t i = 0; i < dead; ++i) {
      const std::string id = veltra_support::uuid_v4();
      // Even entries expire exactly at now, which already counts as expired. Odd ones have an hour
      // left but carry a revocation, so dead = 6 gives three of each kind.
      if (i % 2 == 0) {
        c.issued[id] = Issued{"b", "n", "Velko", now};
      } else {
        c.issued[id] = Issued{"b", "n", "Velko", now + 3600};
        // The issuer has to be this bridge's own id, because a revocation is looked up by grant id
        // and issuer together.
        server::Revocation r{id, c.identity.id, now, "", "", ""};
        c.revoked.push_back(r);
      }
    }
  }
};

TEST_F(CommandsTest, PairAnswersLinkCodeAndQrAndKeepsOnlyTheTokenHash) {
  start(config_with_bundle("admin"));
  // Member names are matched with their case: the lower-case spelling is refused, the exact one on
  // the next call is accepted.
  EXPECT_FAILS_WITH(service->api("bridge/pair", {{"member", "velko"}}), "Kies de toegestane persoonlijke mix");
  auto answer = service->api("bridge/pair", {{"member", "Velko"}});
  ASSERT_OK(answer);
  EXPECT_EQ((*answer)["expires"], now + 600);
  EXPECT_EQ((*answer)["member"], "Velko");
  const std::string url = (*answer)["url"];
  const std::string prefix = std::string(server::web_origin()) + "/apps/mix/#koppelen=";
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // code follows the '#', a part of the address that browsers do not send to the web server.
  ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
  // The link carries a JSON array without keys, so a reader depends on the position of each of the
  // eight values. Inserting one would shift those behind it.
  const json code = json::parse(decode_url64(url.substr(prefix.size())));
  ASSERT_TRUE(code.is_array());
  ASSERT_EQ(code.size(), 8u);
  const auto& bundle = *config.identity.bundle;
  EXPECT_EQ(code[0], 2);
  EXPECT_EQ(code[1], "mix");
  EXPECT_EQ(code[2], config.identity.id);
  EXPECT_EQ(code[3], 17772);
  EXPECT_EQ(code[4], bundle.root_hash);
  EXPECT_EQ(code[5], "band-1");
  const std::string token = code[6];
  EXPECT_EQ(token.size(), 64u);
  // Together with the length this fixes the token as 64 lower-case hex digits, the written form of
  // 32 bytes.
  EXPECT_TRUE(std::all_of(token.begin(), token.end(), [](char c) { return std::isxdigit(c) && !std::isupper(c); }));
  EXPECT_EQ(code[7], now + 600);
  const std::string qr = (*answer)["qr"];
  EXPECT_EQ(qr.rfind("<?xml", 0), 0u);
  EXPECT_NE(qr.find("<svg"), std::string::npos);
  // The 7 skips the characters of width=" and stoi stops at the first character that is no digit.
  const auto width = std::stoi(qr.substr(qr.find("width=\"") + 7));
  EXPECT_GE(width, 320);

  {
    // This copies the pending pairing; the lock is released at the end of the statement, so the
    // next command can take it.
    auto pending = **server::lock(inner().pairing);
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->token_hash, identity::hash(token));
    EXPECT_EQ(pending->member, "Velko");
    EXPECT_EQ(pending->expires, now + 600);
    // The request did not mention writable, so this is the default. The second pairing below
    // switches it off explicitly.
    EXPECT_TRUE(pending->writable);
    EXPECT_FALSE(pending->grant);
  }
  // The token itself is nowhere kept, and a new pairing replaces the first.
  EXPECT_EQ(file().find(token), std::string::npos);
  ASSERT_OK(service->api("bridge/pair", {{"member", "Velko"}, {"writable", false}}));
  auto pending = **server::lock(inner().pairing);
  EXPECT_NE(pending->token_hash, identity::hash(token));
  EXPECT_FALSE(pending->writable);
}

// The dark modules of the QR code an SVG draws, by row and column, with its size in modules.
struct Modules {
  int size = 0;
  std::set<std::pair<int, int>> dark;
};
// Expects one "Mx,yhn" command per dark module and takes n as the module's width in SVG units.
// With a width of 348 and "M48,48h12" the unit is 12, the size 348 / 12 = 29 modules, and the
// point becomes row 4, column 4. A path that merged neighbouring modules into longer runs would be
// misread.
Modules read_qr(const std::string& svg) {
  Modules out;
  const int units = std::stoi(svg.substr(svg.find("width=\"") + 7));
  const std::size_t path = svg.find(" d=\"");
  int unit = 0;
  std::vector<std::pair<int, int>> points;
  for (std::size_t at = svg.find('M', path); at != std::string::npos && at < svg.size(); at = svg.find('M', at + 1)) {
    int x = 0, y = 0, h = 0;
    // All three numbers must be read. The first M that does not have this form ends the scan.
    if (std::sscanf(svg.c_str() + at, "M%d,%dh%d", &x, &y, &h) != 3) break;
    unit = h;
    // SVG writes x first; the points are stored row first, as the tests look them up.
    points.emplace_back(y, x);
  }
  // Without a single parsed module there is no unit to divide by. The size stays 0, which the
  // caller's minimum of 21 modules then rejects.
  if (unit == 0) return out;
  out.size = units / unit;
  for (const auto& [y, x] : points) out.dark.emplace(y / unit, x / unit);
  return out;
}

TEST_F(CommandsTest, PairingQrIsAWellFormedCodeWithItsQuietZone) {
  start(config_with_bundle("admin"));
  auto answer = service->api("bridge/pair", {{"member", "Velko"}});
  ASSERT_OK(answer);
  const Modules qr = read_qr((*answer)["qr"]);
  // The quiet zone is four modules wide on each side, so eight come off the full width: 29 modules
  // leave a symbol of 21, the smallest QR size.
  const int symbol = qr.size - 8;
  ASSERT_GE(symbol, 21);
  EXPECT_EQ((symbol - 17) % 4, 0) << symbol;  // 17 + 4 per version
  // Dark modules may lie only inside the symbol. For a symbol of 21 those are rows and columns 4
  // to 24; anything outside would break the quiet zone.
  for (const auto& [row, column] : qr.dark) {
    EXPECT_TRUE(row >= 4 && row < 4 + symbol && column >= 4 && column < 4 + symbol) << row << "," << column;
  }
  // The three finder patterns: a dark 7x7 ring, a light ring, a dark 3x3 core, and a light
  // separator around them.
  const auto finder_at = [&](int top, int left) {
    // Running from -1 to 7 takes in the light separator around the 7x7 pattern as well.
    for (int r = -1; r <= 7; ++r) {
      for (int c = -1; c <= 7; ++c) {
        const int row = top + r, column = left + c;
        // On its outer sides the separator falls in the quiet zone, which the loop above has
        // already checked. For the top left pattern, r = -1 is row 3 and is skipped.
        if (row < 4 || column < 4 || row >= 4 + symbol || column >= 4 + symbol) continue;
        const bool ring = r == 0 || r == 6 || c == 0 || c == 6;
        const bool core = r >= 2 && r <= 4 && c >= 2 && c <= 4;
        const bool inside = r >= 0 && r <= 6 && c >= 0 && c <= 6;
        EXPECT_EQ(qr.dark.count({row, column}) == 1, inside && (ring || core)) << top << "," << left << " " << r << "," << c;
      }
    }
  };
  // Top left, top right and bottom left; a QR code has no finder at the bottom right. In a symbol
  // of 21 the right one starts at column 4 + 21 - 7 = 18 and ends at 24, the last column.
  finder_at(4, 4);
  finder_at(4, 4 + symbol - 7);
  finder_at(4 + symbol - 7, 4);
}

TEST_F(CommandsTest, PairRefusesWhatMayNotBePaired) {
  // This role names one member, and only that member may be paired. The admin role of the other
  // tests may pair a member it does not name.
  start(config_with_bundle("Tolvane"));
  const struct {
    json body;
    const char* error;
  } cases[] = {
      {json::object(), "Kies de toegestane persoonlijke mix"},
      {{{"member", "Velko"}}, "Kies de toegestane persoonlijke mix"},   // the role names another member
      {{{"member", "tolvane"}}, "Kies de toegestane persoonlijke mix"},  // other case
      {{{"member", 7}}, "Kies de toegestane persoonlijke mix"},
      {json("Tolvane"), "Kies de toegestane persoonlijke mix"},  // a body that is no object
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    EXPECT_FAILS_WITH(service->api("bridge/pair", c.body), c.error);
  }
  EXPECT_OK(service->api("bridge/pair", {{"member", "Tolvane"}}));
  // Kept to show that the refused attempt below leaves this pairing in place.
  const auto first = (**server::lock(inner().pairing))->token_hash;

  // While the online server is down the earlier pairing stays.
  inner().online_port = 0;
  // The port is checked before the pending pairing is replaced, so a link already handed out is
  // not lost to a failed retry.
  EXPECT_FAILS_WITH(service->api("bridge/pair", {{"member", "Tolvane"}}), "De lokale brug start nog; probeer opnieuw");
  EXPECT_EQ((**server::lock(inner().pairing))->token_hash, first);
  EXPECT_FAILS_WITH(service->api("bridge/nope", json::object()), "Onbekende webbrugfunctie");
}

TEST_F(CommandsTest, PairWithoutCertificateAsksForTheOnlineSetUp) {
  Config bare;
  // An identity without a bundle stands for an app that has no certificate yet.
  bare.identity = *identity::Identity::create("mix");
  start(bare);
  EXPECT_FAILS_WITH(service->api("bridge/pair", {{"member", "Velko"}}),
                    "Verbind deze app thuis eenmaal met de online bibliotheek om de webbrug in te richten");
}

TEST_F(CommandsTest, OnlyLiveGrantsCountAgainstTheLimit) {
  // With 127 live grants one more still fits, with 128 none does. The rows with dead grants hold
  // 128 and 167 entries, so a limit on the plain size of the table would wrongly refuse them.
  const struct {
    std::size_t alive;
    std::size_t dead;
    bool pairs;
  } cases[] = {{127, 0, true}, {128, 0, false}, {0, 128, true}, {127, 40, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.alive) + " live, " + std::to_string(c.dead) + " dead");
    Config with = config_with_bundle("admin");
    fill(with, c.alive, c.dead);
    // The old service must go before start rewrites the file. Left to emplace, it would be
    // destroyed only after the new one had been opened on the same path.
    service.reset();
    start(with);
    auto answer = service->api("bridge/pair", {{"member", "Velko"}});
    if (c.pairs) {
      EXPECT_OK(answer);
    } else {
      EXPECT_FAILS_WITH(answer, kLimit);
    }
    // The pairing just made takes no place itself, so with 127 live grants this onboarding still
    // fits as the 128th.
    auto onboarded = service->onboard_browser(veltra_support::uuid_v4(), browser_key(), "Zaaltablet", "Velko");
    if (c.pairs) {
      EXPECT_OK(onboarded);
    } else {
      EXPECT_FAILS_WITH(onboarded, "Maximaal 128 webkoppelingen");
    }
  }
}

TEST_F(CommandsTest, RecordingAGrantDropsExpiredEntries) {
  Config with = config_with_bundle("admin");
  fill(with, 2, 6);  // three expired, three revoked but unexpired
  start(with);
  ASSERT_OK(service->onboard_browser(veltra_support::uuid_v4(), browser_key(), "Zaaltablet", "Velko"));
  const Config saved = *server::read_config(file());
  // Two live grants, three revoked but unexpired ones and the new one. A revoked entry stays until
  // it expires; the three expired ones are gone.
  EXPECT_EQ(saved.issued.size(), 2u + 3u + 1u);
  for (const auto& [id, entry] : saved.issued) EXPECT_GT(entry.expires, now) << id;
  EXPECT_EQ(saved.revoked.size(), 3u);  // revocations are never dropped
  EXPECT_EQ(live(), saved);
}

TEST_F(CommandsTest, EnableSavesAndStopsOrResumes) {
  start(config_with_bundle("admin"));
  int online_stops = 0;
  int local_stops = 0;
  **server::lock(inner().online_handle) = [&] { ++online_stops; };
  **server::lock(inner().local_handle) = [&] { ++local_stops; };

  // Only a JSON boolean counts; the word "true" as a string is refused like a missing value.
  EXPECT_FAILS_WITH(service->api("bridge/enable", {{"enabled", "true"}}), "Kies aan of uit");
  EXPECT_FAILS_WITH(service->api("bridge/enable", json::object()), "Kies aan of uit");
  EXPECT_TRUE(handler->take().empty());

  auto off = service->api("bridge/enable", {{"enabled", false}});
  ASSERT_OK(off);
  EXPECT_EQ((*off)["enabled"], false);
  EXPECT_FALSE(server::read_config(file())->enabled);
  EXPECT_EQ(online_stops, 1);
  EXPECT_EQ(local_stops, 1);
  EXPECT_EQ(handler->take(), (std::vector<std::string>{"ruvo_pause true"}));

  // Switched on while the app sleeps, the relay stays paused.
  service->suspend(true);
  // Suspending tells the app to pause as well. That call is dropped here so the list below starts
  // with the enable.
  handler->take();
  ASSERT_OK(service->api("bridge/enable", {{"enabled", true}}));
  EXPECT_TRUE(server::read_config(file())->enabled);
  service->suspend(false);
  ASSERT_OK(service->api("bridge/enable", {{"enabled", true}}));
  // In order: enabling during sleep keeps the pause, waking lifts it, and enabling while awake
  // reports the lifted pause again.
  EXPECT_EQ(handler->take(), (std::vector<std::string>{"ruvo_pause true", "ruvo_pause false", "ruvo_pause false"}));

  // A poisoned stop handle is reported, and the saved change stays.
  inner().online_handle.poison();
  // The save comes before the stop, so the command can fail here and still have switched the
  // bridge off in the file and in memory.
  EXPECT_FAILS_WITH(service->api("bridge/enable", {{"enabled", false}}), "Herstart de lokale brug");
  EXPECT_FALSE(server::read_config(file())->enabled);
  EXPECT_FALSE(live().enabled);
}

TEST_F(CommandsTest, FailedSaveChangesNeitherFileNorMemory) {
  start(config_with_bundle("admin"));
  const std::string before = file();
  // A directory with something in it occupies the temporary file's path. It can neither be opened
  // for writing nor be removed like an empty one, so the save has to fail.
  std::filesystem::create_directories(path.parent_path() / "browser-bridge.tmp" / "x");
  EXPECT_FAILS_WITH(service->api("bridge/enable", {{"enabled", false}}), "Bruggegevens niet bewaard");
  EXPECT_EQ(file(), before);
  // Memory follows only a successful save; otherwise the running bridge and its file would
  // disagree until a restart.
  EXPECT_TRUE(live().enabled);
  EXPECT_TRUE(handler->take().empty());
}

TEST_F(CommandsTest, RevokeStoresOneSignedRecordAndTellsTheAppEachTime) {
  Config with = config_with_bundle("admin");
  const std::string grant = veltra_support::uuid_v4();
  with.issued[grant] = Issued{"b", "Zaaltablet", "Velko", now + 3600};
  start(with);

  EXPECT_FAILS_WITH(service->api("bridge/revoke", json::object()), "Koppeling ontbreekt");
  EXPECT_FAILS_WITH(service->api("bridge/revoke", {{"id", 5}}), "Koppeling ontbreekt");
  EXPECT_FAILS_WITH(service->api("bridge/revoke", {{"id", veltra_support::uuid_v4()}}), "Onbekende webkoppeling");

  auto first = service->api("bridge/revoke", {{"id", grant}});
  ASSERT_OK(first);
  // With the clock moved, a second or rewritten record would carry now + 5. The check on r.at
  // below shows that the first one was kept.
  clock->advance(std::chrono::seconds(5));
  ASSERT_OK(service->api("bridge/revoke", {{"id", grant}}));
  const Config saved = *server::read_config(file());
  ASSERT_EQ(saved.revoked.size(), 1u);
  const server::Revocation& r = saved.revoked[0];
  EXPECT_EQ(r.id, grant);
  EXPECT_EQ(r.issuer, with.identity.id);
  EXPECT_EQ(r.at, now);
  EXPECT_EQ(r.certificate, with.identity.bundle->certificate);
  EXPECT_EQ(r.intermediate, with.identity.bundle->intermediate);
  // The signed text is four fields with a zero byte between them: label, issuer, grant and time in
  // decimal. The zeros are appended as single characters, since a zero inside a C string literal
  // would end it early.
  const std::string text = std::string("VELTRA-REVOKE-1") + '\0' + with.identity.id + '\0' + grant + '\0' + std::to_string(now);
  EXPECT_OK(identity::verify_signature(with.identity.signer()->public_point(), text, r.signature));
  // The grant stays in the issued table, which lets the device list go on showing it as revoked.
  EXPECT_EQ(saved.issued.count(grant), 1u);
  EXPECT_EQ(handler->take(), (std::vector<std::string>{"ruvo_revoke " + with.identity.id + " " + grant,
                                                       "ruvo_revoke " + with.identity.id + " " + grant}));
  const json devices = (*first)["devices"];
  ASSERT_EQ(devices.size(), 1u);
  // The whole object is compared, so the browser's id, which the stored entry does hold, must not
  // turn up in the list.
  EXPECT_EQ(devices[0], (json{{"expires", now + 3600}, {"id", grant}, {"member", "Velko"}, {"name", "Zaaltablet"}, {"revoked", true}}));

  // Sessions of the grant fail their next check.
  grants::Claims claims;
  claims.id = grant;
  claims.issuer = with.identity.id;
  // Still in the future after the clock's five seconds, so the check below fails because of the
  // revocation and not because of age.
  claims.expires = now + 3600;
  EXPECT_FAILS_WITH(server::ensure_connection(inner(), claims), server::kStopped);
}

// Eight revocations and eight onboardings run at once. Each must build on the config the previous
// one left; two changes starting from the same copy would let the later save wipe out the earlier.
TEST_F(CommandsTest, ConcurrentChangesAreNeitherLostNorInterleaved) {
  Config with = config_with_bundle("admin");
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) {
    ids.push_back(veltra_support::uuid_v4());
    with.issued[ids.back()] = Issued{"b", "n", "Velko", now + 3600};
  }
  start(with);
  std::vector<std::thread> threads;
  for (const std::string& id : ids) {
    threads.emplace_back([&, id] { EXPECT_OK(service->api("bridge/revoke", {{"id", id}})); });
    threads.emplace_back([&] { EXPECT_OK(service->onboard_browser(veltra_support::uuid_v4(), browser_key(), "Tablet", "Velko")); });
  }
  for (auto& thread : threads) thread.join();
  const Config saved = *server::read_config(file());
  EXPECT_EQ(saved.revoked.size(), ids.size());
  // The eight grants from the start, now revoked but unexpired, plus eight new ones: 16.
  EXPECT_EQ(saved.issued.size(), 2 * ids.size());
  for (const std::string& id : ids) EXPECT_TRUE(saved.is_revoked(id, with.identity.id)) << id;
  EXPECT_EQ(live(), saved);
}

TEST_F(CommandsTest, RevokeWithoutCertificateIsRefused) {
  Config bare;
  bare.identity = *identity::Identity::create("mix");
  const std::string grant = veltra_support::uuid_v4();
  bare.issued[grant] = Issued{"b", "n", std::nullopt, now + 60};
  start(bare);
  // The grant is known and unexpired, so only the absent certificate can cause the refusal. The
  // next line checks that no record was stored without one.
  EXPECT_FAILS_WITH(service->api("bridge/revoke", {{"id", grant}}), "Brug niet ingericht");
  EXPECT_TRUE(live().revoked.empty());
}

TEST_F(CommandsTest, NoBridgeLockIsHeldWhileTheAppIsTold) {
  Config with = config_with_bundle("admin");
  const std::string grant = veltra_support::uuid_v4();
  with.issued[grant] = Issued{"b", "n", "Velko", now + 3600};
  start(with);
  int calls = 0;
  std::vector<std::string> held;
  // The hook outlives the service in this test. A shared pointer would keep the state alive past
  // the reset; a weak one lets the hook notice that it is gone.
  std::weak_ptr<server::Inner> weak = service->inner();
  // A lock the calling thread holds stays taken; one that a worker thread of the service holds
  // for a moment comes free again.
  const auto taken = [](auto& guarded) {
    const auto clock = veltra_support::system_clock();
    const auto give_up = clock->steady_now() + std::chrono::seconds(1);
    // Trying instead of waiting matters: if the calling thread held the lock itself, a blocking
    // lock would hang the test. After a second of failed tries the lock counts as held.
    while (!guarded.try_lock()) {
      if (clock->steady_now() > give_up) return true;
      std::this_thread::yield();
    }
    return false;
  };
  handler->set_hook([&] {
    // Counted before the weak pointer is checked, so the call made while the service is dropped is
    // included.
    ++calls;
    auto inner = weak.lock();
    if (!inner) return;  // the service is being dropped: its state is gone from the handle
    if (taken(inner->config)) held.push_back("config");
    if (taken(inner->pairing)) held.push_back("pairing");
    if (taken(inner->online_handle)) held.push_back("online_handle");
    if (taken(inner->local_handle)) held.push_back("local_handle");
  });
  ASSERT_OK(service->api("bridge/revoke", {{"id", grant}}));
  ASSERT_OK(service->api("bridge/revoke", {{"id", grant}}));
  ASSERT_OK(service->api("bridge/enable", {{"enabled", false}}));
  ASSERT_OK(service->api("bridge/enable", {{"enabled", true}}));
  service->suspend(true);
  service->suspend(false);
  service.reset();
  // Two revocations, two enables, two suspends and one call from dropping the service.
  EXPECT_EQ(calls, 7);
  // The message is built only when the check fails, so front is not called on an empty list.
  EXPECT_TRUE(held.empty()) << held.front();
}

TEST_F(CommandsTest, CertificateCommandsRunTheManualPath) {
  start(config_with_bundle("admin"));
  EXPECT_FAILS_WITH(service->api("bridge/install-certificate", {{"protocol", "veltra-browser-tls-1"}}),
                    "Brugcertificaat ongeldig");
  // Installing the bundle the bridge already holds is accepted and answers with its expiry.
  const auto installed =
      service->api("bridge/install-certificate", veltra_support::record::write_value(*config.identity.bundle));
  ASSERT_OK(installed);
  EXPECT_EQ(installed->at("expires_at"), config.identity.bundle->expires_at);
  const auto request = service->api("bridge/certificate-request", json::object());
  ASSERT_OK(request);
  EXPECT_EQ(request->at("id"), config.identity.id);
  EXPECT_EQ(request->at("role"), "admin");
}

TEST_F(CommandsTest, OnboardBrowserRecordsTheGrantAndListsThisBridgeFirst) {
  start(config_with_bundle("admin"));
  const auto& bundle = *config.identity.bundle;
  const std::string other = veltra_support::uuid_v4();
  {
    // The guard lives to the end of this block and must be gone before onboarding reads the table.
    // The bridge's own entry has host "self" and port 1, which the answer must replace with its
    // real name and online port. Entry "z" has a different root hash and must be left out.
    auto table = *server::lock(inner().endpoints);
    (*table)[config.identity.id] = server::Endpoint{config.identity.id, "self", 1, "mix", bundle.root_hash, "band-1", {}};
    // Loopback: the service's revocation worker may ask this bridge for its list.
    (*table)[other] = server::Endpoint{other, other + ".mix.veltra.local", 17772, "mix", bundle.root_hash, "band-1", {0x7F000001u}};
    (*table)["z"] = server::Endpoint{"z", "z", 17772, "mix", std::string(64, 'f'), "band-1", {}};
  }
  const std::string browser = veltra_support::uuid_v4();
  // A name of 80 characters is the longest accepted; 81 is refused further down.
  auto answer = service->onboard_browser(browser, browser_key(), std::string(80, 'x'), "Velko");
  ASSERT_OK(answer);
  EXPECT_EQ((*answer)["root"], bundle.root_hash);
  EXPECT_EQ((*answer)["namespace"], "band-1");
  const json& list = (*answer)["endpoints"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], (json{{"host", config.identity.id + ".mix.veltra.local"}, {"id", config.identity.id},
                           {"namespace", "band-1"}, {"port", 17772}, {"root", bundle.root_hash}, {"service", "mix"}}));
  EXPECT_EQ(list[1]["id"], other);
  // The stored entry has an address, but the browser is given only the host name.
  EXPECT_FALSE(list[1].contains("addresses"));
  auto grant = veltra_support::record::read_value<grants::Grant>((*answer)["grant"]);
  ASSERT_OK(grant);
  auto claims = grant->verify_at(config.identity, now);
  ASSERT_OK(claims);
  EXPECT_EQ(claims->browser, browser);
  // The id inside the signed grant is the key of the stored entry, which is how a later revocation
  // finds it.
  EXPECT_EQ(live().issued.at(claims->id), (Issued{browser, std::string(80, 'x'), "Velko", claims->expires}));

  // One character too long, a tab, a newline, the control character U+0085 in UTF-8, and a byte
  // that cannot occur in UTF-8 at all.
  for (const std::string& name : {std::string(81, 'x'), std::string("Zaal\ttablet"), std::string("Zaal\ntablet"),
                                  std::string("Zaal\xC2\x85tablet"), std::string("\xFF")}) {
    EXPECT_FAILS_WITH(service->onboard_browser(browser, browser_key(), name, "Velko"), "Ongeldige toestelnaam");
  }

  // With the online server down the grant is still recorded.
  inner().online_port = 0;
  const auto before = live().issued.size();
  // Unlike bridge/pair, onboarding notices the missing port only after recording. The browser gets
  // no answer it can use, yet the entry is in memory and on disk.
  EXPECT_FAILS_WITH(service->onboard_browser(veltra_support::uuid_v4(), browser_key(), "Tablet", "Velko"),
                    "Webbrug start nog; probeer opnieuw");
  EXPECT_EQ(live().issued.size(), before + 1);
  EXPECT_EQ(server::read_config(file())->issued.size(), before + 1);
}

TEST_F(CommandsTest, OnboardBrowserWithoutCertificate) {
  Config bare;
  bare.identity = *identity::Identity::create("mix");
  start(bare);
  // Onboarding has its own text for an absent certificate, different from those of pairing and
  // revoking.
  EXPECT_FAILS_WITH(service->onboard_browser(veltra_support::uuid_v4(), browser_key(), "Tablet", "Velko"),
                    "Webbrug nog niet ingericht");
}

}  // namespace
}  // namespace bridge_test
