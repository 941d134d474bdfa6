// The hand-over of the lead: exporting and importing the hand-over packet, the recovery share
// and its fetch, and, after the leading app is lost during a lock, a replacement leading app
// that restores the mixes and members that release themselves.
#include <gtest/gtest.h>

#include <cctype>

#include "global/live_band.hpp"

#include <korvala_core/osc/message.hpp>
#include <korvala_core/peer/wire.hpp>

namespace korvala_core::testing {
namespace {

using nlohmann::json;

constexpr const char* kImportConfirm =
    "Bevestig dat de oude beheerapp gesloten is en de gegevens uit een vertrouwde app komen";
constexpr const char* kNotYet =
    "Je monitor is nog niet op het oorspronkelijke herstelpunt. Laat het vervangende beheertoestel eerst de vijf "
    "mixen herstellen.";

// The type is tested first because get_ref throws on a value that is not a string. Uppercase
// digits do not count as valid.
bool lower_hex(const json& value, std::size_t size) {
  return value.is_string() && value.get_ref<const std::string&>().size() == size &&
         value.get_ref<const std::string&>().find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The same JSON value with the keys of every object in reverse order, written indented.
std::string reordered_text(const json& value) {
  // A std::function, because the lambda has to call itself for nested values.
  const std::function<nlohmann::ordered_json(const json&)> reorder = [&](const json& v) {
    if (v.is_object()) {
      // A plain json object keeps its keys sorted, so only ordered_json can hold the reversed
      // order: keys a and b are written as b, a. Arrays below keep their order, since there it is
      // part of the value.
      nlohmann::ordered_json out = nlohmann::ordered_json::object();
      std::vector<std::string> keys;
      for (const auto& item : v.items()) keys.push_back(item.key());
      for (auto key = keys.rbegin(); key != keys.rend(); ++key) out[*key] = reorder(v.at(*key));
      return out;
    }
    if (v.is_array()) {
      nlohmann::ordered_json out = nlohmann::ordered_json::array();
      for (const auto& item : v) out.push_back(reorder(item));
      return out;
    }
    return nlohmann::ordered_json(v);
  };
  return reorder(value).dump(3);
}

// Finds the copies of the old mixes that an import leaves in the app's directory; rfind at
// position 0 tests for the prefix. The tests use the count to see whether an import really
// replaced data.
std::vector<std::filesystem::path> takeover_copies(const App& app) {
  std::vector<std::filesystem::path> out;
  for (const auto& entry : std::filesystem::directory_iterator(app.dir.path())) {
    if (entry.path().filename().string().rfind("mixes-before-takeover-", 0) == 0) out.push_back(entry.path());
  }
  return out;
}

class HandOver : public BandTest {};

TEST_F(HandOver, PlainPacketExportsImportsAndTravelsOverTheShare) {
  if (outer()) return;
  auto leader = make_app("admin");
  auto hosted = leader->call("peer/host");
  ASSERT_OK(hosted);
  ASSERT_OK(leader->call("song/list", json{{"songs", {"Intro", "Vuur"}}}));
  // Has to keep running to the end of the test: the share is withdrawn by a tick, and the wait
  // loop below depends on one coming.
  keep_ticking(*leader);

  auto blank = make_app("admin");
  // The data is unusable too, yet the answer asks for the confirmation, so that is checked before
  // the packet is looked at.
  EXPECT_FAILS_WITH(blank->call("recovery/import", json{{"data", "kapot"}}), kImportConfirm);

  auto exported = leader->call("recovery/export");
  ASSERT_OK(exported);
  EXPECT_EQ((*exported)["format"], "korvala-recovery-1");
  EXPECT_TRUE(lower_hex((*exported)["digest"], 64));
  EXPECT_EQ((*exported)["payload"]["mixes"].size(), 5u);
  // There is no lock, so the packet carries no recovery point. That is why the import below
  // answers with needs_restoration false.
  EXPECT_TRUE((*exported)["payload"]["checkpoint"].is_null());
  EXPECT_EQ((*exported)["payload"]["songs"], json({"Intro", "Vuur"}));

  // Parsing sorts the keys again, so this has the same value as the export after a trip through
  // text with another key order and other spacing. The digest has to survive that trip.
  const json reread = json::parse(reordered_text(*exported));
  json changed = reread;
  // One field is changed and the digest is left as it was, so the two no longer agree.
  changed["payload"]["song"] = "Anders";
  EXPECT_FAILS_WITH(blank->call("recovery/import", json{{"confirm", true}, {"data", changed}}),
                    "Herstelpakket onvolledig of gewijzigd");
  EXPECT_FAILS_WITH(blank->call("recovery/import", json{{"confirm", true}, {"data", reread}, {"band_port", 0}}),
                    "Herstelpoort ongeldig");
  // The old leading app still holds the default band port.
  EXPECT_FAILS_WITH(blank->call("recovery/import", json{{"confirm", true}, {"data", reread}}),
                    "Bandpoort is al in gebruik");
  // None of the refused imports so far got as far as setting the old mixes aside.
  EXPECT_TRUE(takeover_copies(*blank).empty());
  auto member_app = make_app("Velko");
  EXPECT_FAILS_WITH(member_app->call("recovery/import", json{{"confirm", true}, {"data", reread}}),
                    "Deze actie is alleen voor beheer");

  // Both apps run on one machine and the old one still holds the default port, so the new lead
  // needs a port of its own.
  auto imported = blank->call("recovery/import", json{{"confirm", true}, {"data", reread}, {"band_port", 17865}});
  ASSERT_OK(imported);
  EXPECT_EQ(*imported, (json{{"imported", true}, {"needs_restoration", false}, {"simulated", true}}));
  const json status = *blank->call("peer/status");
  EXPECT_EQ(status["mode"], "host");
  EXPECT_EQ(status["port"], 17865);
  ASSERT_EQ(status["codes"].size(), 5u);
  for (const auto& [name, code] : status["codes"].items()) {
    EXPECT_TRUE(lower_hex(code, 32));
    // The replacement makes new codes for all five members; those of the old leading app are not
    // carried over.
    EXPECT_NE(code, (*hosted)["codes"][name]);
  }
  EXPECT_EQ(takeover_copies(*blank).size(), 1u);
  EXPECT_EQ(blank->file_json()["songs"], json({"Intro", "Vuur"}));
  // The same packet is refused now, because the first import made this app the band's host.
  EXPECT_FAILS_WITH(blank->call("recovery/import", json{{"confirm", true}, {"data", reread}}),
                    "Begin op vervangend beheer in simulatie, zonder bestaande bandkoppeling of luisterstand");

  // The share: one code for as long as it is open, fetched as typed.
  EXPECT_FAILS_WITH(leader->call("recovery/share"), "Bevestig dat de oude beheerapp is afgesloten");
  auto shared = leader->call("recovery/share", json{{"confirm", true}});
  ASSERT_OK(shared);
  EXPECT_EQ((*shared)["sharing"], true);
  EXPECT_EQ((*shared)["share_port"], 17766);
  ASSERT_TRUE(lower_hex((*shared)["share_code"], 32));
  // Sharing again while the share is open returns the same code, so a code that was already passed
  // on keeps working.
  EXPECT_EQ((*leader->call("recovery/share", json{{"confirm", true}}))["share_code"], (*shared)["share_code"]);
  const std::string code = (*shared)["share_code"];

  auto fetcher = make_app("admin");
  // A host name, a public address and a value that is not text are each refused with a message of
  // their own.
  EXPECT_FAILS_WITH(fetcher->call("recovery/fetch", json{{"confirm", true}, {"host", "beheer.local"}, {"code", code}}),
                    "Gebruik een lokaal IPv4-adres");
  EXPECT_FAILS_WITH(fetcher->call("recovery/fetch", json{{"confirm", true}, {"host", "8.8.8.8"}, {"code", code}}),
                    "Ongeldige bandkoppeling");
  EXPECT_FAILS_WITH(fetcher->call("recovery/fetch", json{{"confirm", true}, {"host", 7}, {"code", code}}),
                    "Herstel-IP moet tekst zijn");
  // The spaces around the address are accepted. The port differs from 17865, which the first
  // replacement is using.
  auto fetched = fetcher->call("recovery/fetch", json{{"confirm", true},
                                                      {"host", " 127.0.0.1 "},
                                                      {"code", typed(code)},
                                                      {"band_port", 17866}});
  ASSERT_OK(fetched);
  EXPECT_EQ(*fetched, (json{{"imported", true}, {"needs_restoration", false}, {"simulated", true}}));
  EXPECT_EQ((*fetcher->call("peer/status"))["port"], 17866);

  // Open for 600 s; the first tick after that withdraws it and closes the port.
  clock->advance(std::chrono::seconds(600));
  auto still = leader->call("state");
  ASSERT_OK(still);
  EXPECT_EQ((*still)["recovery"]["sharing"], true);
  clock->advance(std::chrono::seconds(1));
  // The wait needs real time, because the test clock stands still between calls to advance. 2000
  // rounds of 5 ms give the tick about ten seconds.
  const auto real = veltra_support::system_clock();
  bool gone = false;
  for (int i = 0; i < 2000 && !gone; ++i) {
    gone = !leader->with([](Controller& c) { return c.recovery_share.has_value(); });
    if (!gone) real->sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(gone);
  EXPECT_FALSE(peer::connect(0x7F000001u, 17766).ok());
  // Stopping a share that has already ended is not an error.
  EXPECT_EQ(*leader->call("recovery/stop-sharing"), (json{{"sharing", false}}));
  EXPECT_FAILS_WITH(leader->with([](Controller& c) { return c.takeover_api("admin", "recovery/undo", json::object()); }),
                    "Onbekende herstelactie");
}

// The leading app is lost in `GetParam()`; the band recovers through a replacement.
class LeaderLost : public LiveBand, public ::testing::WithParamInterface<std::string> {};

TEST_P(LeaderLost, ReplacementRestoresAndMembersRelease) {
  if (outer()) return;
  const std::string phase = GetParam();
  ASSERT_NO_FATAL_FAILURE(form_band());
  ASSERT_OK(leader->call("mix/duck", json{{"active", true}, {"duck_db", -20}}));
  ASSERT_TRUE(seconds_until_phase(phase, 6)) << leader_phase();
  // Copied while the leading app still exists; after it is gone, this is the reference for the
  // replacement's restore and for Dirvo-Kast's release.
  const Mixes before = leader->with([](Controller& c) { return c.data.duck->before; });
  if (phase == "securing") {
    // The members take the checkpoint of the next reply; the leading app goes before their acks.
    clock->advance(std::chrono::seconds(1));
    for (App* app : members()) peer_tick(*app->handle);
  }
  // Everything after this relies on the members' own copies, so all of them must have one before
  // the leading app disappears.
  for (App* app : members()) ASSERT_TRUE(app->with([](Controller& c) { return c.data.recovery_copy.has_value(); }));
  // Ticking ends before the leading app is destroyed, so that no tick can reach it halfway.
  stop_ticking();
  leader.reset();

  App& dirvo = member("Dirvo-Kast");
  // A release needs the confirmation, the original mixer address and the confirmed scene. The
  // first call below leaves out the last two and is refused.
  const json release{{"confirm", true}, {"host", kBandMixer}, {"confirm_scene", true}};
  EXPECT_FAILS_WITH(dirvo.call("recovery/release", json{{"confirm", true}}),
                    "Bevestig de scène en hetzelfde oorspronkelijke mixer-IP");
  // In this phase the lock has already lowered the mixes on the mixer, so a complete request is
  // refused as well until they have been restored.
  if (phase == "active") {
    EXPECT_FAILS_WITH(dirvo.call("recovery/release", release), kNotYet);
  }

  // Velko offers its copy; a blank Beheer app takes over the lead from it.
  App& velko = member("Velko");
  auto shared = velko.call("recovery/share", json{{"confirm", true}});
  ASSERT_OK(shared);
  keep_ticking(velko);
  auto replacement = make_app("admin");
  // No band_port is given here: the old leading app is gone and the default port is free again.
  auto fetched = replacement->call("recovery/fetch", json{{"confirm", true},
                                                          {"host", "127.0.0.1"},
                                                          {"code", (*shared)["share_code"]}});
  ASSERT_OK(fetched);
  // This packet does carry a recovery point, so the import reports that the mixes still have to be
  // restored.
  EXPECT_EQ(*fetched, (json{{"imported", true}, {"needs_restoration", true}, {"simulated", true}}));
  replacement->with([](Controller& c) {
    // The replacement takes the lock over instead of dropping it: the phase becomes recovery, its
    // own device id becomes the coordinator, and it hosts the band.
    EXPECT_EQ(c.data.band_lock->phase, "recovery");
    EXPECT_EQ(c.data.band_lock->coordinator, c.data.device_id);
    EXPECT_TRUE(c.data.peer && c.data.peer->is_host());
    return 0;
  });
  EXPECT_EQ((*replacement->call("state"))["recovery"]["imported"], true);
  stop_ticking();

  // The checked restore of the replacement puts the mixes from before the lock back.
  ASSERT_OK(replacement->call("live/recover", json{{"confirm", true}, {"host", kBandMixer}}));
  replacement->with([&](Controller& c) {
    // The restore ends the lock on the replacement only. Dirvo-Kast still has its own lock and
    // copy until it releases itself below.
    EXPECT_FALSE(c.data.band_lock);
    for (const auto& [name, mix] : before) {
      EXPECT_NEAR(c.data.mixes.at(name).sends.at("17").level_db, mix.sends.at("17").level_db, 0.05) << name;
    }
    return 0;
  });

  // Dirvo-Kast proves its monitor is back: 1 dB off is refused, the exact point releases.
  const Mix own = before.at("Dirvo-Kast");
  // Bus numbers have two digits in the address, so bus 5 becomes /bus/05/mix/fader.
  const auto fader = [](unsigned bus) {
    return "/bus/" + std::string(bus < 10 ? "0" : "") + std::to_string(bus) + "/mix/fader";
  };
  // The raw fader values are saved, so that putting them back gives exactly the restored state,
  // with no rounding from a conversion through dB.
  const auto left = sim->get(fader(own.bus));
  const auto right = sim->get(fader(own.right_bus));
  ASSERT_TRUE(left && right);
  // The master level plus 1 dB is converted to the position that the fader address takes. Left and
  // right are both moved.
  const osc::Arg louder = osc::Arg::Float(static_cast<float>(osc::master_position(own.master_db + 1.0)));
  sim->set(fader(own.bus), {louder});
  sim->set(fader(own.right_bus), {louder});
  EXPECT_FAILS_WITH(dirvo.call("recovery/release", release), kNotYet);
  sim->set(fader(own.bus), *left);
  sim->set(fader(own.right_bus), *right);
  // The test's own fader changes are in the log too. Clearing it here means the count below covers
  // the release alone, which must read the mixer without writing to it.
  sim->clear_log();
  auto released = dirvo.call("recovery/release", release);
  ASSERT_OK(released);
  EXPECT_EQ(*released, (json{{"released", true}, {"simulated", true}, {"mixer_written", false}}));
  EXPECT_EQ(mixer_writes(), 0u);
  dirvo.with([](Controller& c) {
    // A release drops the lock, the band link, the copy and the mixer connection. recovery_last
    // stays behind, and the state then reports that history is available.
    EXPECT_FALSE(c.data.band_lock);
    EXPECT_FALSE(c.data.peer);
    EXPECT_FALSE(c.data.recovery_copy);
    EXPECT_TRUE(c.data.recovery_last);
    EXPECT_FALSE(c.mixer_connected());
    return 0;
  });
  EXPECT_EQ((*dirvo.call("state"))["recovery"]["history_available"], true);
  // The identical request now fails because the lock it would release is gone.
  EXPECT_FAILS_WITH(dirvo.call("recovery/release", release), "Geen bandvergrendeling om te herstellen");
}

// The leading app is lost once while the points are still being handed out and once with the lock
// in full effect.
INSTANTIATE_TEST_SUITE_P(Phases, LeaderLost, ::testing::Values("securing", "active"));

}  // namespace
}  // namespace korvala_core::testing
