// The "startmix/..." app API paths without a mixer: the settings, their save, generation, the
// member's state with its recovery view, and the entry's own refusals.
#include <gtest/gtest.h>

#include <veltra_support/files.hpp>
#include <veltra_support/random.hpp>

#include "controller/api_fixture.hpp"
#include "startmix/startmix_fixture.hpp"

namespace korvala_core::testing {
namespace {

using nlohmann::json;

// Calls the controller's API in-process and compares answers, refusal texts and files on disk with
// exact values. Calls mostly go through as_role, which switches the shown user and sends the
// single token that SetUp paired. The tests then look at places that have to agree: the JSON
// answer, the startmix folder and controller fields such as startmix_ticket. Some states are
// reached by planting those fields or files directly, so a planted field has to be reset before a
// later call that should get past it.
constexpr const char* kReleaseGate =
    "Adviesmodus verandert geen mixerinstellingen. Automatisch afstellen en startmixen toepassen zijn geblokkeerd "
    "totdat de X32/Reaper-kalibratie en de afzonderlijk toegestane praktijkproeven zijn afgerond.";

// Adds a paired admin device and access to the start-mix folder to the API fixture. No mixer is
// connected in these tests, so a path that needs one ends in a refusal.
class StartmixApi : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // The device role is stored first and the pairing follows. The one token then serves admin and
    // member calls alike, because as_role changes the user and not the token.
    store([](Data& d) { d.device_role = "admin"; });
    token = pair("admin");
  }
  // A call of the role this device now presents (the shown user decides it).
  veltra_support::Result<json> as_role(const std::string& role, const std::string& path, json body = json::object()) {
    // The assignment outlasts the call: nothing restores the earlier user, and the next as_role
    // simply overwrites it.
    c().user = role;
    return as(token, path, std::move(body));
  }
  // Holds settings.json, the libraries per mixer model (x32.json, producer.json, rack.json) and
  // the journal last-run.json.
  std::filesystem::path folder() const { return dir_.path() / "soundcheck-startmixes"; }
  // Goes through the same record writer as the expected file text, so a difference in an answer
  // comes from the values and not from a hand-written copy of the settings.
  json config_json() const { return veltra_support::record::write_value(band_config()); }
  // Plants a file as if an earlier run had left it. The folder is created first, since a test may
  // call this before anything was saved. A failing ASSERT returns from this helper only; the
  // calling test runs on.
  void put(const std::string& name, const std::string& text) {
    std::filesystem::create_directories(folder());
    ASSERT_TRUE(veltra_support::write_atomic(folder() / name, text).ok());
  }

  std::string token;
};

TEST_F(StartmixApi, DefaultSettingsAreAnsweredAndNotWritten) {
  auto answer = as_role("admin", "startmix/config");
  ASSERT_OK(answer);
  // A reference into the answer, valid as long as answer lives.
  const json& config = (*answer)["config"];
  // Asserted rather than expected, because the indexes up to 18 below would reach outside a
  // shorter list.
  ASSERT_EQ(config["sources"].size(), 28u);
  // The advice round's default steps name Zeft for the built-in label "Vocal Zeft" on 25.
  EXPECT_EQ(config["sources"][8], (json{{"enabled", false}, {"group", "guitar"}, {"kind", "ch"}, {"number", 25},
                                        {"owner", "Zeft"}, {"pan", 0.0}}));
  // Numbers are compared as dumped text here, because json treats -50 and -50.0 as equal. The text
  // also pins that the value is sent as a decimal number.
  EXPECT_EQ(config["sources"][9]["pan"].dump(), "-50.0");
  EXPECT_EQ(config["sources"][10]["pan"].dump(), "50.0");
  EXPECT_EQ(config["sources"][11]["pan"].dump(), "50.0");
  EXPECT_EQ(config["sources"][16]["enabled"], false);
  EXPECT_EQ(config["sources"][17]["enabled"], false);
  EXPECT_EQ(config["sources"][18]["enabled"], true);
  EXPECT_EQ(config["master_db"].dump(), "-10.0");
  EXPECT_EQ(config["more_me_db"].dump(), "4.0");
  // The library's default object type sorts its keys, so "bass" comes first and "cymbal" second.
  // The 34 characters end right after "-14", which leaves the rest of that pair open.
  EXPECT_EQ(config["levels"].dump().substr(0, 34), R"({"bass":[-8.0,-10.0],"cymbal":[-14)");
  // The first destination is blocked because it sits on bus 1; its plan carries a destination
  // error for the same reason in StateOfTheOwnStartMixes.
  EXPECT_EQ((*answer)["destinations"][0],
            (json{{"blocked", true}, {"bus", 1}, {"member", "Tolvane"}, {"right_bus", 2}}));
  EXPECT_EQ((*answer)["destinations"][1]["blocked"], false);
  EXPECT_EQ((*answer)["members"], (json{"Tolvane", "Dirvo-Kast", "Velko", "Vrosk", "Zeft"}));
  EXPECT_EQ((*answer)["live_writes"], false);
  EXPECT_TRUE((*answer)["model"].is_null());
  EXPECT_EQ((*answer)["release_gate"], kReleaseGate);
  // Checks the test's own constant. It is joined from three literals, so a space lost at a seam
  // would give 200 bytes instead of 201.
  EXPECT_EQ(std::string(kReleaseGate).size(), 201u);
  // Reading must not create even the folder, otherwise defaults could end up on disk as if someone
  // had chosen them.
  EXPECT_FALSE(std::filesystem::exists(folder()));

  const std::string member = "Velko";
  EXPECT_FAILS_WITH(as_role(member, "startmix/config"), "Deze actie is alleen voor beheer");
}

TEST_F(StartmixApi, SavingSettings) {
  // Starts from valid, confirmed settings and applies one change, so a refusal can be traced to
  // that change alone.
  const auto body = [&](const std::function<void(json&)>& change) {
    json config = config_json();
    change(config);
    return json{{"confirm", true}, {"config", config}};
  };
  // An unknown key and a step outside its range make the whole record invalid, while a level out
  // of range has its own message. The confirmation has to be the JSON value true: the text "true"
  // and the number 1 are both refused. Without "config" nothing is filled in from the defaults.
  const std::pair<json, const char*> cases[] = {
      {body([](json& c) { c["comment"] = "x"; }), "Ongeldige startmixinstellingen"},
      {body([](json& c) { c["more_me_db"] = 6.5; }), "Ongeldige startmixinstellingen"},
      {body([](json& c) { c["levels"]["tom"] = {-12, 7}; }), "Startmixniveau buiten bereik"},
      {json{{"confirm", "true"}, {"config", config_json()}}, "Rond de check af en bevestig de startmixinstellingen"},
      {json{{"confirm", 1}, {"config", config_json()}}, "Rond de check af en bevestig de startmixinstellingen"},
      {json{{"confirm", true}}, "Ongeldige startmixinstellingen"},
  };
  for (const auto& [request, message] : cases) {
    SCOPED_TRACE(request.dump());
    EXPECT_FAILS_WITH(as_role("admin", "startmix/config/save", request), message);
  }
  // Checked after the whole series: none of the refused requests may have left a file behind.
  EXPECT_FALSE(std::filesystem::exists(folder() / "settings.json"));

  // A soundcheck that holds the fence blocks a save that is otherwise valid and confirmed. The
  // answer is the same text as for a missing confirmation.
  c().soundcheck_view = soundcheck::View{json{{"fence", true}}, std::nullopt, c().clock->steady_now()};
  EXPECT_FAILS_WITH(as_role("admin", "startmix/config/save", json({{"confirm", true}, {"config", config_json()}})),
                    "Rond de check af en bevestig de startmixinstellingen");
  // Lifts the fence again, or the save below would be refused as well.
  c().soundcheck_view.reset();

  // An empty ticket is enough here: what counts is that it is gone after the save, since a load
  // prepared under the old settings must not go through.
  c().startmix_ticket = startmix_api::Ticket{};
  auto saved = as_role("admin", "startmix/config/save", json({{"confirm", true}, {"config", config_json()}}));
  ASSERT_OK(saved);
  EXPECT_EQ(*saved, (json{{"config", config_json()}, {"saved", true}}));
  EXPECT_FALSE(c().startmix_ticket);
  const std::string text = veltra_testing::read_file(folder() / "settings.json");
  EXPECT_EQ(text, *veltra_support::record::write_text(band_config()));
  // The file keeps the record's own field order, starting with "version". A sorted dump, as in the
  // API answer, would start with "levels".
  EXPECT_EQ(text.find(R"({"version":1,"sources":[)"), 0u);
  EXPECT_NE(text.find(R"(],"roles":{"Dirvo-Kast":{"drummer":false,"bassist":false},)"), std::string::npos);
  EXPECT_NE(text.find(R"(},"levels":{"bass":[-8.0,-10.0],)"), std::string::npos);
  EXPECT_NE(text.find(R"(]},"master_db":-10.0,"more_me_db":4.0})"), std::string::npos);

  // Reads back through the API, so the saved file has to parse into the same settings that were
  // written.
  auto read = as_role("admin", "startmix/config");
  ASSERT_OK(read);
  EXPECT_EQ((*read)["config"], config_json());
}

// The start-mix files go through the crash-safe write: a folder flush failing after the rename
// keeps what was written (the answer and the dropped ticket agree with the file) and is
// reported; a write that fails before it names the platform's error and keeps its temporary file.
TEST_F(StartmixApi, WritesFollowTheCrashSafeWrite) {
  {
    // Lives until the end of this block, so the rack case below meets a working folder flush and
    // fails for its own reason.
    veltra_testing::FailingFolderFlush failing;
    c().startmix_ticket = startmix_api::Ticket{};
    ::testing::internal::CaptureStderr();
    auto saved = as_role("admin", "startmix/config/save", json({{"confirm", true}, {"config", config_json()}}));
    auto generated = as_role("admin", "startmix/generate", json({{"confirm", true}, {"model", "X32"}}));
    // Fetched before the first ASSERT: a failing assert leaves the test at once, and stderr would
    // otherwise stay captured.
    const std::string reported = ::testing::internal::GetCapturedStderr();
    ASSERT_OK(saved);
    ASSERT_OK(generated);
    EXPECT_FALSE(c().startmix_ticket);
    EXPECT_EQ(veltra_testing::read_file(folder() / "settings.json"), *veltra_support::record::write_text(band_config()));
    EXPECT_NE(reported.find("korvala: settings.json bewaard, map niet weggeschreven: Input/output error (os error 5)\n"),
              std::string::npos)
        << reported;
    EXPECT_NE(reported.find("korvala: x32.json bewaard, map niet weggeschreven: Input/output error (os error 5)\n"),
              std::string::npos)
        << reported;
    // Reads the library back from disk. The same generation id proves that the renamed file is the
    // new one, although the flush after it failed.
    auto state = as_role("admin", "startmix/state", json({{"member", "Velko"}, {"model", "X32"}}));
    ASSERT_OK(state);
    EXPECT_EQ((*state)["plans"][0]["generation"], (*generated)["generation"]);
  }

  // A folder in the library's place: the rename fails and the whole new library stays beside it.
  std::filesystem::create_directories(folder() / "rack.json" / "x");
  EXPECT_FAILS_WITH(as_role("admin", "startmix/generate", json({{"confirm", true}, {"model", "X32RACK"}})),
                    "Is a directory (os error 21)");
  std::vector<std::string> temporary;
  for (const auto& entry : std::filesystem::directory_iterator(folder())) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("rack.") && name.ends_with(".tmp")) temporary.push_back(name);
  }
  ASSERT_EQ(temporary.size(), 1u);
  // The name is "rack." plus 32 characters plus ".tmp", 41 in total.
  EXPECT_EQ(temporary[0].size(), std::string("rack.").size() + 32 + std::string(".tmp").size());
  // Finding the model in the leftover file shows that the content was written before the rename
  // was tried.
  EXPECT_NE(veltra_testing::read_file(folder() / temporary[0]).find(R"("model":"X32RACK")"), std::string::npos);
}

TEST_F(StartmixApi, DamagedOrLargeSettingsAreReportedAndKept) {
  put("settings.json", "{\"version\":1");
  EXPECT_FAILS_WITH(as_role("admin", "startmix/config"), "Startmixinstellingen beschadigd; bewaar het bestand voor herstel");
  std::string exact = *veltra_support::record::write_text(band_config());
  // Trailing spaces are valid JSON whitespace, so the settings still parse at exactly 131072
  // bytes. One more space, 131073, is over the limit, which makes the limit inclusive.
  exact.append(131072 - exact.size(), ' ');
  put("settings.json", exact);
  EXPECT_OK(as_role("admin", "startmix/config"));
  put("settings.json", exact + " ");
  EXPECT_FAILS_WITH(as_role("admin", "startmix/config"), "Startmixinstellingen te groot");
  // A refused file stays byte for byte as it was, so it can still be recovered by hand.
  EXPECT_EQ(veltra_testing::read_file(folder() / "settings.json"), exact + " ");
  // Generation reads the same settings and stops with the same error; it does not fall back to the
  // defaults.
  EXPECT_FAILS_WITH(as_role("admin", "startmix/generate", json({{"confirm", true}, {"model", "X32"}})),
                    "Startmixinstellingen te groot");
}

TEST_F(StartmixApi, GenerateWithoutAMixer) {
  auto first = as_role("admin", "startmix/generate", json({{"confirm", true}, {"model", "X32P"}}));
  ASSERT_OK(first);
  EXPECT_EQ((*first)["mixer_writes"], 0);
  EXPECT_EQ((*first)["model"], "X32P");
  EXPECT_EQ((*first)["saved"], true);
  EXPECT_EQ((*first)["song_profiles_unchanged"], true);
  EXPECT_EQ((*first)["members"].size(), 5u);
  EXPECT_TRUE(veltra_support::is_lower_uuid((*first)["generation"].get<std::string>()));
  EXPECT_TRUE(std::filesystem::exists(folder() / "producer.json"));
  // Generating again with the same input gives a new id, so two generations can be told apart even
  // when their mixes are equal.
  auto second = as_role("admin", "startmix/generate", json({{"confirm", true}, {"model", "X32P"}}));
  ASSERT_OK(second);
  EXPECT_NE((*second)["generation"], (*first)["generation"]);

  // Neither model gives a library, but the refusals differ: "M32" is called unsupported, while
  // "XR18" gets the request to connect a mixer or choose a model.
  EXPECT_FAILS_WITH(as_role("admin", "startmix/generate", json({{"confirm", true}, {"model", "M32"}})),
                    "Geen ondersteund startmixmodel");
  EXPECT_FAILS_WITH(as_role("admin", "startmix/generate", json({{"confirm", true}, {"model", "XR18"}})),
                    "Verbind de mixer of kies bewust het model voor de startmixen");
  EXPECT_FAILS_WITH(as_role("admin", "startmix/generate", json({{"model", "X32"}})),
                    "Rond de check af en bevestig Startmix A/B klaarzetten");
  EXPECT_FAILS_WITH(as_role("Zeft", "startmix/generate", json({{"confirm", true}, {"model", "X32"}})),
                    "Deze actie is alleen voor beheer");

  // Without a chosen model the active soundcheck basis decides.
  c().soundcheck.active_basis = basis_on("X32RACK", "4.06");
  auto from_basis = as_role("admin", "startmix/generate", json({{"confirm", true}}));
  ASSERT_OK(from_basis);
  EXPECT_EQ((*from_basis)["model"], "X32RACK");
  EXPECT_TRUE(std::filesystem::exists(folder() / "rack.json"));
}

TEST_F(StartmixApi, StateOfTheOwnStartMixes) {
  // Stored before generating, because the plans are built from who owns which channel.
  store_steps(c(), band_steps());
  ASSERT_OK(as_role("admin", "startmix/generate", json({{"confirm", true}, {"model", "X32"}})));
  const std::string member = "Dirvo-Kast";
  auto state = as_role(member, "startmix/state", json({{"model", "X32"}}));
  ASSERT_OK(state);
  EXPECT_EQ((*state)["member"], "Dirvo-Kast");
  EXPECT_EQ((*state)["model"], "X32");
  EXPECT_EQ((*state)["can_apply"], false);
  EXPECT_EQ((*state)["can_undo"], false);
  EXPECT_EQ((*state)["song_profiles_unchanged"], true);
  EXPECT_EQ((*state)["release_gate"], kReleaseGate);
  EXPECT_TRUE((*state)["recovery"].is_null());
  const json& a = (*state)["plans"][0];
  const json& b = (*state)["plans"][1];
  EXPECT_EQ(a["slot"], "A");
  EXPECT_EQ(a["name"], "Balans");
  EXPECT_EQ(b["name"], "Meer mij");
  EXPECT_EQ(a["stored"], true);
  EXPECT_TRUE(a["destination_error"].is_null());
  // The member's own channel 29 goes from -2.0 in A to 2.0 in B, which is the default more_me_db
  // of 4.0.
  EXPECT_EQ(a["plan"]["mix"]["sends"]["29"]["level_db"].dump(), "-2.0");
  EXPECT_EQ(b["plan"]["mix"]["sends"]["29"]["level_db"].dump(), "2.0");
  // In A the other sends stay at least 1 dB under the member's own -2.0. The next loop holds B to
  // the same distance: at most 1.0 against 2.0.
  for (const auto& [key, send] : a["plan"]["mix"]["sends"].items()) {
    if (key != "29") {
      EXPECT_LE(send["level_db"].get<double>(), -3.0) << key;
    }
  }
  for (const auto& [key, send] : b["plan"]["mix"]["sends"].items()) {
    if (key != "29") {
      EXPECT_LE(send["level_db"].get<double>(), 1.0) << key;
    }
  }
  // Channel 25 is disabled in the default settings. It still appears in the plan, switched off and
  // at -90.0, instead of being left out.
  EXPECT_EQ(a["plan"]["mix"]["sends"]["25"], (json{{"level_db", -90.0}, {"on", false}, {"pan", 0.0}}));

  EXPECT_FAILS_WITH(as_role(member, "startmix/state", json({{"member", "Velko"}})), "Je kunt alleen je eigen startmix laden");
  // Beheer may look at another member. The blocked bus is reported inside the plan, so the call
  // itself succeeds and the mix stays visible.
  auto tolvane = as_role("admin", "startmix/state", json({{"member", "Tolvane"}, {"model", "X32"}}));
  ASSERT_OK(tolvane);
  EXPECT_EQ((*tolvane)["plans"][0]["destination_error"],
            "Bus 1 is de ButtKicker. Bevestig eerst de afzonderlijke IEM-bestemming van dit bandlid; bus 1 blijft "
            "ongemoeid.");
  EXPECT_FAILS_WITH(as_role("admin", "startmix/state", json({{"member", "admin"}})), "Onbekend bandlid");
  // Without a member in the body and without a device owner there is nobody to show.
  EXPECT_FAILS_WITH(as_role("admin", "startmix/state"), "Kies je vaste bandlidnaam");

  auto unknown_model = as_role("admin", "startmix/state", json({{"member", "Velko"}, {"model", "XR18"}}));
  ASSERT_OK(unknown_model);
  EXPECT_EQ((*unknown_model)["model"], "");
  // The objects are compared whole, so a failed slot has no "plan" or "name" key that a reader
  // could rely on.
  EXPECT_EQ((*unknown_model)["plans"][1],
            (json{{"error", "Geen ondersteund startmixmodel"}, {"slot", "B"}, {"stored", false}}));
}

TEST_F(StartmixApi, DamagedOrLargeLibraryInThePlanView) {
  ASSERT_OK(as_role("admin", "startmix/generate", json({{"confirm", true}, {"model", "X32P"}})));
  std::string truncated = veltra_testing::read_file(folder() / "producer.json");
  // Seven bytes off the end leave the JSON unclosed.
  truncated.resize(truncated.size() - 7);
  put("producer.json", truncated);
  // Asks for "X32PRODUCER" while the library was generated as "X32P"; both names lead to
  // producer.json. If the call fails, the lambda returns null, so the comparison fails without
  // touching a missing value.
  const auto view = [&] {
    auto state = as_role("Velko", "startmix/state", json({{"model", "X32PRODUCER"}}));
    EXPECT_OK(state);
    return state.ok() ? (*state)["plans"][0] : json();
  };
  EXPECT_EQ(view(), (json{{"error", "Startmixbestand beschadigd; bewaar het voor herstel"}, {"slot", "A"}, {"stored", false}}));
  EXPECT_EQ(veltra_testing::read_file(folder() / "producer.json"), truncated);
  // One byte more than 131072. The size is reported rather than the damage, although spaces alone
  // are no valid JSON either.
  put("producer.json", std::string(131073, ' '));
  EXPECT_EQ(view()["error"], "Startmixbestand te groot");
  EXPECT_EQ(std::filesystem::file_size(folder() / "producer.json"), 131073u);
}

TEST_F(StartmixApi, RecoveryViewOfTheJournal) {
  const std::string member = "Dirvo-Kast";
  // The parameter named token takes a role here and hides the fixture's member of that name;
  // as_role still sends the paired token.
  const auto recovery = [&](const std::string& token) {
    auto state = as_role(token, "startmix/state");
    EXPECT_OK(state);
    return state.ok() ? (*state)["recovery"] : json("failed");
  };
  // A run that stopped halfway: its one entry wanted 0.5 where 0.75 was read before, and it is not
  // marked done.
  json journal = {{"id", veltra_support::uuid_v4()}, {"state", "writing:1"}, {"room", false},
                  {"owners", {"Dirvo-Kast"}},        {"pending", 0},          {"fence", "[]"},
                  {"entries", json::array({{{"command", {{"path", "/bus/03/mix/fader"}, {"value", 0.5}, {"mirrors", json::array()}}},
                                             {"before", json::array({json::array({"/bus/03/mix/fader", 0.75})})},
                                             {"done", false}}})},
                  {"error", "Geen teruglezing van /bus/03/mix/fader"}};
  put("last-run.json", journal.dump());
  const json open = {{"available", true}, {"message", "Geen teruglezing van /bus/03/mix/fader"}, {"state", "writing:1"}};
  EXPECT_EQ(recovery(member), open);
  // Beheer sees the journal through the device's owner; a member who is not among the journal's
  // owners gets null.
  c().data.device_owner = "Dirvo-Kast";
  EXPECT_EQ(recovery("admin"), open);
  EXPECT_TRUE(recovery("Velko").is_null());

  json many = journal;
  // Together with the first one this makes 601 entries. The journal is then refused as a whole,
  // and the view says so instead of showing a part.
  for (int i = 0; i < 600; ++i) many["entries"].push_back(journal["entries"][0]);
  put("last-run.json", many.dump());
  EXPECT_EQ(recovery("admin"),
            (json{{"available", false}, {"message", "Startmixjournaal ongeldig; niets herhaald"}, {"state", "unreadable"}}));
}

TEST_F(StartmixApi, EntryRefusals) {
  // Called directly, so the path can lie outside "startmix/". Both calls use the same unknown
  // path: the array is refused first, so the body is checked before the route.
  EXPECT_FAILS_WITH(c().startmix_api("admin", "iem/x", json::array()), "Ongeldige startmixbediening");
  EXPECT_FAILS_WITH(c().startmix_api("admin", "iem/x", json::object()), "Onbekende startmixroute");
  const char* kNoMixer = "Verbind eerst met de mixer. Bediening staat uit zolang er geen gecontroleerde verbinding is.";
  // The missing connection is reported before the route or the body is looked at: the bare
  // "startmix/" and a load without a ticket get the same answer.
  for (const char* path : {"startmix/", "startmix/stand", "startmix/prepare", "startmix/load", "startmix/undo"}) {
    EXPECT_FAILS_WITH(as_role("admin", path), kNoMixer);
  }
  // With both blocks set, the soundcheck is the one reported, ahead of the read-only storage and
  // the missing mixer. Reading the state works under both.
  c().soundcheck_view = soundcheck::View{json{{"fence", true}}, std::nullopt, c().clock->steady_now()};
  c().storage_blocked = true;
  EXPECT_FAILS_WITH(as_role("admin", "startmix/stand"), "Rond de soundcheck eerst af; gewone mixbediening blijft vergrendeld");
  EXPECT_OK(as_role("admin", "startmix/state", json({{"member", "Velko"}})));
  // With the fence gone, the storage block shows, still ahead of the missing connection.
  c().soundcheck_view.reset();
  EXPECT_FAILS_WITH(as_role("admin", "startmix/undo"), "Mixer staat op alleen lezen");
}

}  // namespace
}  // namespace korvala_core::testing
