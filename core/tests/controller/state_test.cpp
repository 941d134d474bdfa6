// The state snapshot and the diagnostic record without a mixer, through the app API.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <korvala_core/controller.hpp>
#include <veltra_network/testing/online_doubles.hpp>
#include <veltra_network/testing/update_service.hpp>
#include <veltra_network/updates.hpp>

#include "controller/api_fixture.hpp"

namespace korvala_core::testing {
namespace {

using json = nlohmann::json;

// These tests work in two ways. state_as goes through the app API with a paired token, and direct
// calls to c().state show changes made in memory just before them.
class StateTest : public ApiTest {
 protected:
  // Gives the stored device role and the paired token the same role, so the answer is what a
  // device of that role gets for itself. A failed call fails the test with its error text and
  // yields a null json instead of reading a missing answer.
  json state_as(const std::string& role, std::optional<std::string> member = std::nullopt) {
    store([&](Data& d) { d.device_role = role; });
    const std::string token = pair(role);
    auto answer = call("state", json::object(), token, std::move(member));
    EXPECT_TRUE(answer.ok()) << (answer.ok() ? "" : answer.error());
    return answer.ok() ? *answer : json();
  }
};

// Checks the whole silenced form: master and sends at -90 dB, pans centred and everything off. The
// size check stops only this helper, not the calling test, and keeps an empty send list from
// passing the loop unseen.
void expect_silenced(const json& mix) {
  EXPECT_EQ(mix["master_db"], -90.0);
  EXPECT_EQ(mix["on"], false);
  ASSERT_EQ(mix["sends"].size(), 16u);
  for (const auto& [key, send] : mix["sends"].items()) {
    EXPECT_EQ(send["level_db"], -90.0) << key;
    EXPECT_EQ(send["pan"], 0.0) << key;
    EXPECT_EQ(send["on"], false) << key;
  }
}

TEST_F(StateTest, BeheerWithoutMixerSeesEveryKeyAndSilencedMixes) {
  // Velko gets values that are clearly not silent (-6 dB, pan 20, on, master -3 dB), so a snapshot
  // that let stored values through would fail the silenced check.
  store([](Data& d) {
    d.mixes.at("Velko").sends.at("17") = Send{-6.0, 20.0, true};
    d.mixes.at("Velko").master_db = -3.0;
  });
  // Taken before the snapshot and limited to the mixes, because state_as itself changes the stored
  // device role.
  const json stored = file_json()["mixes"];
  const json answer = state_as("admin");

  // The list is exact, so a key added to or dropped from the snapshot must be changed here too. A
  // json object iterates in key order, so a new name belongs at its sorted place: can_manage, for
  // instance, comes before can_manage_song.
  const std::vector<std::string> expected_keys = {
      "active_slot",    "band_lock",      "beheer_device",    "bridge_role",    "can_connect",
      "can_manage",     "can_manage_song", "checked_recovery_available",      "connected",
      "device_owner",   "duck_active",    "duck_pending",     "emulator",       "fixture_controls",
      "fx",             "global_listen_available",            "idle_recovery",  "iem",
      "iem_mix_editable", "live_error",   "live_info",        "member",         "members",
      "mix",            "mixes",          "mode",             "peer",           "profile_dirty",
      "profile_slots",  "recovery",       "role",             "ruvo_notice",    "ruvodezoru",
      "scene",          "song",           "song_display",     "songs",          "soundcheck",
      "storage_warning", "temporary_view", "undo_available"};
  std::vector<std::string> keys;
  for (const auto& [key, value] : answer.items()) keys.push_back(key);
  EXPECT_EQ(keys, expected_keys);
  // Guards the list above against a name inserted out of order.
  EXPECT_TRUE(std::is_sorted(expected_keys.begin(), expected_keys.end()));
  // The serialised text keeps the same byte order.
  EXPECT_LT(answer.dump().find("\"active_slot\""), answer.dump().find("\"band_lock\""));

  EXPECT_EQ(answer["mode"], "disconnected");
  EXPECT_EQ(answer["connected"], false);
  EXPECT_EQ(answer["emulator"], false);
  EXPECT_TRUE(answer["live_info"].is_null());
  EXPECT_EQ(answer["global_listen_available"], true);
  // No member was asked for: an admin then gets Vrosk, and this counts as a temporary view since
  // the device is not Vrosk's own.
  EXPECT_EQ(answer["member"], "Vrosk");
  EXPECT_EQ(answer["temporary_view"], true);
  EXPECT_EQ(answer["can_manage"], true);
  EXPECT_EQ(answer["members"], json({"Tolvane", "Dirvo-Kast", "Velko", "Vrosk", "Zeft"}));
  expect_silenced(answer["mix"]);
  // All five members' mixes are silenced, not just the shown one.
  ASSERT_EQ(answer["mixes"].size(), 5u);
  for (const auto& [name, mix] : answer["mixes"].items()) expect_silenced(mix);
  EXPECT_EQ(answer["scene"]["mixes"], answer["mixes"]);

  // The band data and the data file keep the stored values.
  EXPECT_EQ(c().data.mixes.at("Velko").sends.at("17"), (Send{-6.0, 20.0, true}));
  // Silencing happens in the answer alone; if it reached the Controller's data, a later save could
  // overwrite the band's real levels.
  EXPECT_EQ(c().data.mixes.at("Velko").master_db, -3.0);
  EXPECT_EQ(file_json()["mixes"], stored);
}

TEST_F(StateTest, MemberSeesOnlyTheOwnMixAndNoSceneMixes) {
  const json answer = state_as("Velko");
  EXPECT_EQ(answer["member"], "Velko");
  EXPECT_EQ(answer["members"], json({"Velko"}));
  // A member gets null here, while in the scene the mixes key is left out altogether.
  EXPECT_TRUE(answer["mixes"].is_null());
  EXPECT_EQ(answer["can_manage"], false);
  EXPECT_FALSE(answer["scene"].contains("mixes"));
  EXPECT_EQ(answer["temporary_view"], false);
  EXPECT_EQ(answer["device_owner"], "Velko");
  expect_silenced(answer["mix"]);
}

// Each snapshot shows the labels, configuration and mixes as they are when it is asked, also
// right after one that showed them otherwise.
TEST_F(StateTest, EachSnapshotShowsWhatChangedSinceTheLastOne) {
  // One change between two snapshots of the same Controller. The first snapshot must show before
  // and the second after, which fails if the second reuses a part built for the first.
  struct Case {
    std::string role;
    std::string what;
    std::function<void(Controller&)> change;
    std::function<json(const json&)> shown;
    json before;
    json after;
  };
  // Index 1 holds channel 18, the channel whose label the cases change.
  const auto channel_18 = [](const json& answer) { return answer["scene"]["channels"][1]["display_name"]; };
  // Gives null when the configuration names no variant, which is what the cases expect before the
  // change.
  const auto variant = [](const json& answer) { return answer["scene"].value("variant", json()); };
  const auto velko_bus = [](const json& answer) { return answer["mix"]["right_bus"]; };
  // Edits a copy and hands the whole configuration back through replace_config, rather than
  // changing it in place.
  const auto another_band = [](Controller& c) {
    json other = c.config();
    other["variant"] = "another band";
    c.replace_config(std::move(other));
  };
  // A label of only spaces counts as no name: with two spaces stored, channel 18 shows as CH 18,
  // not as a blank.
  const std::vector<Case> cases = {
      {"admin", "a label", [](Controller& c) { c.data.mixer_labels.channels[18] = {"Snare top", 4}; }, channel_18,
       "Snare", "Snare top"},
      {"Velko", "a label", [](Controller& c) { c.data.mixer_labels.channels[18] = {"  ", 4}; }, channel_18, "Snare",
       "CH 18"},
      {"admin", "the configuration", another_band, variant, nullptr,
       "another band"},
      {"Velko", "the configuration", another_band, variant, nullptr,
       "another band"},
      {"Velko", "a mix", [](Controller& c) { c.data.mixes.at("Velko").right_bus = 7; }, velko_bus, 6, 7},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.role + ", " + test.what);
    // state_as stores data in each round, so the file is removed before the restart to keep one
    // case from starting with what another left.
    std::filesystem::remove(data_file());
    start();
    // An admin must name Velko, or the snapshot would show Vrosk. A member device needs no name,
    // as it gets its own mix.
    const std::optional<std::string> shown_member =
        test.role == "admin" ? std::optional<std::string>("Velko") : std::nullopt;
    EXPECT_EQ(test.shown(state_as(test.role, shown_member)), test.before);
    test.change(c());
    // Asked directly, because going through state_as would store and pair again between the two
    // snapshots.
    auto answer = c().state(test.role, shown_member);
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(test.shown(*answer), test.after);
  }
}

// An admin may view any known member; an unknown name and a member asking for someone else's mix
// fail with different errors.
TEST_F(StateTest, ViewMemberRulesAndTheirErrors) {
  EXPECT_EQ(state_as("admin", "Velko")["temporary_view"], true);
  EXPECT_EQ(state_as("admin", "Zeft")["member"], "Zeft");
  EXPECT_FAILS_WITH(c().state("admin", std::string("Bob")), "Onbekend bandlid");
  EXPECT_FAILS_WITH(c().state("Velko", std::string("Zeft")), "Je kunt alleen je eigen monitormix bedienen");
}

TEST_F(StateTest, DuckAndBandLockFlags) {
  c().data.duck = Duck{};
  // The undo entry is there from the start, so undo_available being false below comes from the
  // duck and not from an empty list. Once the duck is cleared, the same entry makes it true.
  c().undo.push_back(Undo{"Vrosk", c().data.song, std::nullopt, c().data.mixes.at("Vrosk")});
  auto ducked = c().state("admin", std::nullopt);
  ASSERT_OK(ducked);
  EXPECT_EQ((*ducked)["duck_active"], true);
  EXPECT_EQ((*ducked)["duck_pending"], false);
  EXPECT_EQ((*ducked)["can_manage_song"], false);
  EXPECT_EQ((*ducked)["undo_available"], false);

  c().data.duck.reset();
  auto free = c().state("admin", std::nullopt);
  ASSERT_OK(free);
  EXPECT_EQ((*free)["undo_available"], true);
  EXPECT_EQ((*free)["can_manage_song"], true);

  global::Lock lock;
  // The lock's phase decides the flags: writing counts as pending, active as ducked and no longer
  // pending.
  lock.phase = "writing";
  c().data.band_lock = lock;
  auto writing = c().state("admin", std::nullopt);
  ASSERT_OK(writing);
  EXPECT_EQ((*writing)["duck_pending"], true);
  EXPECT_EQ((*writing)["band_lock"]["phase"], "writing");
  // The stored duck was cleared above, so duck_active now comes from the lock alone.
  c().data.band_lock->phase = "active";
  auto active = c().state("admin", std::nullopt);
  ASSERT_OK(active);
  EXPECT_EQ((*active)["duck_pending"], false);
  EXPECT_EQ((*active)["duck_active"], true);
}

TEST_F(StateTest, SongDisplayNamesTheNextTitleOnly) {
  c().data.songs = {"Een", "Twee", "Drie"};
  c().data.song = "Twee";
  auto middle = c().state("admin", std::nullopt);
  ASSERT_OK(middle);
  EXPECT_EQ((*middle)["song_display"]["next_title"], "Drie");
  EXPECT_EQ((*middle)["song_display"]["color"], "");
  c().data.song = "Drie";
  auto last = c().state("admin", std::nullopt);
  ASSERT_OK(last);
  // The last song has an empty next title, not null, and the list does not wrap round to the
  // first.
  EXPECT_EQ((*last)["song_display"]["next_title"], "");
}

TEST_F(StateTest, ProfileDirtyComparesAtTheWrittenResolution) {
  const std::string song = c().data.song;
  // Three situations count as not dirty because there is nothing to compare with: no slots, no
  // active slot, and an active slot that was never stored.
  EXPECT_FALSE(c().profile_dirty("Vrosk"));  // no slots at all

  // The copy and the current mix both get pan 10 on channel 17, so they are equal until the cases
  // below move one value.
  Mix saved = c().data.mixes.at("Vrosk");
  saved.sends.at("17").pan = 10.0;
  c().data.mixes.at("Vrosk").sends.at("17").pan = 10.0;
  c().data.profiles[song]["Vrosk"]["A"] = saved;
  EXPECT_FALSE(c().profile_dirty("Vrosk"));  // no active slot
  c().set_active("Vrosk", std::string("B"));
  EXPECT_FALSE(c().profile_dirty("Vrosk"));  // the active slot is not stored
  c().set_active("Vrosk", std::string("A"));
  EXPECT_FALSE(c().profile_dirty("Vrosk"));

  // Each case gives the current mix's master and pan, compared with slot A, which holds the
  // original master and pan 10.
  struct Case {
    const char* what;
    double master_db;
    double pan;
    bool dirty;
  };
  const double master = saved.master_db;
  // Small differences are not edits: pan 11 against the saved 10 stays clean while 12 is dirty,
  // and 0.001 dB on the master is clean while a whole dB is dirty.
  for (const Case& k : {Case{"master below one fader step", master + 0.001, 10.0, false},
                        Case{"pan differs by one", master, 11.0, false}, Case{"pan differs by two", master, 12.0, true},
                        Case{"master a whole dB off", master - 1.0, 10.0, true}}) {
    c().data.mixes.at("Vrosk").master_db = k.master_db;
    c().data.mixes.at("Vrosk").sends.at("17").pan = k.pan;
    EXPECT_EQ(c().profile_dirty("Vrosk"), k.dirty) << k.what;
  }
  // Puts the master back, so the last check depends on the pan alone.
  c().data.mixes.at("Vrosk").master_db = master;
  c().data.mixes.at("Vrosk").sends.at("17").pan = 10.0;
  c().data.profiles[song]["Vrosk"]["A"].sends.at("17").pan = 0.0;
  // Just over one apart is already dirty: 1.1 against the slot's 0, although 11 against 10 was
  // clean.
  c().data.mixes.at("Vrosk").sends.at("17").pan = 1.1;
  EXPECT_TRUE(c().profile_dirty("Vrosk"));

  auto answer = c().state("admin", std::nullopt);
  ASSERT_OK(answer);
  EXPECT_EQ((*answer)["profile_dirty"], true);
  EXPECT_EQ((*answer)["active_slot"], "A");
  EXPECT_TRUE((*answer)["profile_slots"].contains("A"));
}

TEST_F(StateTest, PausedAppRefusesTheSnapshot) {
  store([](Data& d) { d.device_role = "admin"; });
  // Paired before the pause, and the same token must work again after it without pairing anew.
  const std::string token = pair("admin");
  c().suspend(true);
  EXPECT_FAILS_WITH(call("state", json::object(), token), "App gepauzeerd na zes uur; open de app opnieuw");
  c().suspend(false);
  EXPECT_OK(call("state", json::object(), token));
}

// HOME moved to a fresh folder for one test.
struct TempHome {
  veltra_testing::TempDir dir;
  // Stays empty when HOME was not set at all, so the destructor can unset it instead of leaving an
  // empty value.
  std::optional<std::string> saved;
  TempHome() {
    // Copied into a string at once, because the setenv call that follows may invalidate the
    // pointer from getenv.
    if (const char* old = ::getenv("HOME")) saved = old;
    ::setenv("HOME", dir.path().c_str(), 1);
  }
  // Runs also when an ASSERT leaves the test early. HOME belongs to the whole process, so without
  // this later tests would see the temporary folder. The folder member is destroyed only after
  // this body, when HOME no longer points to it.
  ~TempHome() {
    if (saved) {
      ::setenv("HOME", saved->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
};

TEST_F(StateTest, DiagnosticSnapshotWithoutMixer) {
  // Must come before the first diagnostic_snapshot: the bridge is looked up through a gateway file
  // under HOME, and one on the developer's own machine would change the network part.
  TempHome home;
  const json record = c().diagnostic_snapshot("0.8.50");
  EXPECT_EQ(record["network"], json::parse(R"({"bridge_active":null,"bridge_available":false,"bytes_today":null,
    "direct_internet":null,"requests_today":null,"wifi":null})"));
  EXPECT_EQ(record["app"], "korvala");
  EXPECT_EQ(record["version"], "0.8.50");
  EXPECT_EQ(record["platform"], "mac");
  EXPECT_EQ(record["available"], true);
  EXPECT_TRUE(record["latest_version"].is_null());
  EXPECT_EQ(record["mixer"],
            (json{{"connected", false}, {"firmware", nullptr}, {"last_error", nullptr}, {"model", nullptr}}));
  EXPECT_EQ(record["logs"], json::array());
  EXPECT_EQ(record["ruvo"], (json{{"role", "member"}, {"status", "beschikbaar"}}));
  EXPECT_EQ(record["recorder"], c().recorder.diagnostic_status());
  EXPECT_EQ(record["recorder"]["connected"], false);
  EXPECT_EQ(record["recorder"]["prepared"], false);

  // One stored error shows up in two places, as the mixer's last_error and as the only log entry.
  c().live_error = "Verbinding geblokkeerd: weg. Verbind opnieuw voor actuele standen.";
  c().suspend(true);
  const json paused = c().diagnostic_snapshot("0.8.50");
  EXPECT_EQ(paused["mixer"]["last_error"], *c().live_error);
  EXPECT_EQ(paused["logs"], json::array({*c().live_error}));
  EXPECT_EQ(paused["ruvo"]["status"], "gepauzeerd");

  // The app is still paused here, so this also shows that a fresh soundcheck fence takes
  // precedence over the pause in the status.
  c().soundcheck_view = soundcheck::View{json{{"fence", true}}, std::nullopt, c().clock->steady_now()};
  EXPECT_EQ(c().diagnostic_snapshot("0.8.50")["ruvo"]["status"], "soundcheck_vergrendeld");
}

TEST_F(StateTest, DiagnosticSnapshotShowsTheBridgeAndTheCachedLatestVersion) {
  TempHome home;
  // The answer gives only some of the fields. mobile_tunnel_active becomes bridge_active and the
  // request count passes through, while bytes_today, direct_internet and wifi stay null in the
  // record.
  veltra_network::testing::FakeProxy proxy(
      "HTTP/1.1 200 OK\r\n\r\n{\"available\":true,\"mobile_tunnel_active\":false,\"requests_today\":3}");
  veltra_network::testing::write_gateway_file(home.dir.path(),
                                              veltra_network::testing::gateway_json(proxy.port(), std::string(64, 'e')));
  veltra_network::testing::UpdateService service;
  service.set_feed(service.korvala_feed("0.9.1", "bytes"));
  // The feed already offers 0.9.1, yet the snapshot shows null: it does not ask the update service
  // itself and only reports what an earlier check found.
  EXPECT_TRUE(c().diagnostic_snapshot("0.8.50")["latest_version"].is_null());
  ASSERT_TRUE(veltra_network::updates::check("korvala", "mac", "0.8.50", false).ok());

  const json record = c().diagnostic_snapshot("0.8.50");
  EXPECT_EQ(record["latest_version"], "0.9.1");
  EXPECT_EQ(record["network"], json::parse(R"({"bridge_active":false,"bridge_available":true,"bytes_today":null,
    "direct_internet":null,"requests_today":3,"wifi":null})"));
}

}  // namespace
}  // namespace korvala_core::testing
