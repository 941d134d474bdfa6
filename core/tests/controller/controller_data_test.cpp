// The Controller's band data at start and on save: built-in data, the data file's reading,
// backups, blocked storage and the checks of a whole record.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>

#include <gtest/gtest.h>

#include <korvala_core/controller.hpp>
#include <veltra_support/random.hpp>
#include <veltra_support/testing/matchers.hpp>

namespace {

using korvala_core::Controller;
using nlohmann::ordered_json;
using veltra_testing::read_file;
using veltra_testing::TempDir;

// The stream closes on return, so the bytes are in the file before a controller opens it. An
// existing file is overwritten, and binary mode leaves line ends as given.
void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// Keeps the permission bits only. When stat fails the test is marked as failed and the zeroed
// struct gives mode 0.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// The pattern must match the whole name: "mixes-backup-17.json" counts, "mixes.json" does not.
// Directory order is unspecified, so callers use an entry only after checking that there is
// exactly one.
std::vector<std::filesystem::path> backups_in(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> found;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (std::regex_match(entry.path().filename().string(), std::regex("mixes-backup-[0-9]+\\.json"))) {
      found.push_back(entry.path());
    }
  }
  return found;
}

// Throws when create() itself fails, which gtest reports as a failure of the running test. An
// unusable data file is no such failure: the controller still comes back, with storage_warning
// set.
Controller make(const std::filesystem::path& folder) {
  auto controller = Controller::create(folder / "mixes.json");
  if (!controller.ok()) throw std::runtime_error(controller.error());
  return std::move(controller).value();
}

// What a fresh Controller writes: a valid record to start fixtures from.
ordered_json base_document() {
  TempDir dir;
  auto controller = make(dir.path());
  EXPECT_OK(controller.save());
  // ordered_json keeps the keys in file order, so a changed copy dumps in the same layout. The
  // document also carries the device id of the controller made here, which differs from call to
  // call.
  return ordered_json::parse(read_file(dir.path() / "mixes.json"));
}

TEST(ControllerData, EmptyFolderRunsOnTheBuiltInDataAndTheFirstSaveWritesItInFieldOrder) {
  TempDir dir;
  auto controller = make(dir.path());
  EXPECT_EQ(controller.data.mixes.size(), 5u);
  EXPECT_EQ(controller.data.scene_name, "veltra_onstage_config_master.scn");
  // The built-in set list has one title, and it is the selected one.
  EXPECT_EQ(controller.data.songs, std::vector<std::string>{controller.data.song});
  EXPECT_FALSE(controller.storage_warning.has_value());
  EXPECT_FALSE(controller.storage_blocked);
  EXPECT_TRUE(veltra_support::is_lower_uuid(controller.data.device_id));
  // Creating a controller writes nothing; the file appears with the first save.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "mixes.json"));
  for (const auto member : korvala_core::kRoster) {
    EXPECT_OK(korvala_core::valid_mix(member, controller.data.mixes.at(std::string(member)), controller.data.mixes));
  }

  ASSERT_OK(controller.save());
  const std::string text = read_file(dir.path() / "mixes.json");
  EXPECT_EQ(mode_of(dir.path() / "mixes.json"), 0600u);
  // Saving goes through this temporary file, which must be gone once the save has succeeded.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "mixes.tmp"));
  ASSERT_FALSE(text.empty());
  // The text ends at the closing brace, without a newline.
  EXPECT_EQ(text.back(), '}');
  const auto document = ordered_json::parse(text);
  std::vector<std::string> keys;
  for (auto it = document.begin(); it != document.end(); ++it) keys.push_back(it.key());
  // Compares names and order at once, so adding, removing or moving a field that a fresh save
  // writes fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"song", "songs", "song_display", "mixer_labels", "profiles",
                                             "active_profiles", "mixes", "duck", "scene_name", "device_role",
                                             "device_owner", "bridge_role", "suite_device_id", "online_rights",
                                             "peer", "device_id", "band_lock", "recovery_copy", "recovery_last",
                                             "manager_id", "manager_protocol"}));
  EXPECT_EQ(text.rfind("{\n  \"song\": ", 0), 0u);
  // Dirvo-Kast with bus 3 opens the map although Tolvane has bus 1, so the order does not follow
  // the bus numbers.
  EXPECT_NE(text.find("\n  \"mixes\": {\n    \"Dirvo-Kast\": {\n      \"bus\": 3,\n      \"right_bus\": 4,\n"),
            std::string::npos);
  // Pins how numbers are written: -1.3 without a tail of rounding digits, and whole values such as
  // -6.0 and 0.0 with their decimal.
  EXPECT_NE(text.find("    \"Tolvane\": {\n      \"bus\": 1,\n      \"right_bus\": 2,\n      \"master_db\": -6.0,\n"
                      "      \"on\": true,\n      \"sends\": {\n        \"17\": {\n          \"level_db\": -1.3,\n"
                      "          \"pan\": 0.0,\n          \"on\": true\n        },"),
            std::string::npos);
  EXPECT_NE(text.find("\"master_db\": 3.5,"), std::string::npos);
  EXPECT_NE(text.find("\"manager_protocol\": 0\n}"), std::string::npos);
  // A whole number written without its decimal would parse as an integer and fail here.
  EXPECT_TRUE(document["mixes"]["Zeft"]["master_db"].is_number_float());
}

TEST(ControllerData, AnUnusableFileIsCopiedAsideByteForByte) {
  TempDir dir;
  auto document = base_document();
  // The file stays valid JSON but lacks a required field, so it is the reading of the record that
  // fails.
  document.erase("song");
  // save() writes no newline at the end, so a backup that has one must be a copy of the bytes and
  // not JSON written anew.
  const std::string original = document.dump(2) + "\n";
  write_file(dir.path() / "mixes.json", original);

  auto controller = make(dir.path());
  ASSERT_TRUE(controller.storage_warning.has_value());
  const std::string& warning = *controller.storage_warning;
  // rfind with position 0 can match only at the start, so this is a prefix check; the line number
  // that follows is left open.
  EXPECT_EQ(warning.rfind("Opgeslagen gegevens niet geladen: missing field `song` at line ", 0), 0u) << warning;
  EXPECT_TRUE(warning.ends_with(". Een kopie is bewaard.")) << warning;
  // The copy was made, so saving stays allowed. The read-only test further down has the opposite
  // case.
  EXPECT_FALSE(controller.storage_blocked);
  const auto backups = backups_in(dir.path());
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(read_file(backups[0]), original);
  EXPECT_EQ(mode_of(backups[0]), 0600u);

  // The app runs on the built-in data and the next save replaces the file.
  EXPECT_EQ(controller.data.songs.size(), 1u);
  ASSERT_OK(controller.save());
  EXPECT_NE(read_file(dir.path() / "mixes.json"), original);
  EXPECT_EQ(read_file(backups[0]), original);
}

TEST(ControllerData, RepeatedMembersDoNotLoadUnknownOnesAreDropped) {
  const auto base = base_document();
  {
    TempDir dir;
    std::string text = base.dump(2);
    // Position 1 is just after the opening brace. The text is edited because a JSON object in
    // memory cannot hold one key twice; the record's own scene_name then becomes the repeated one.
    text.insert(1, "\n  \"scene_name\": \"veltra_onstage_config_master.scn\",");
    write_file(dir.path() / "mixes.json", text);
    auto controller = make(dir.path());
    ASSERT_TRUE(controller.storage_warning.has_value());
    EXPECT_EQ(controller.storage_warning->rfind("Opgeslagen gegevens niet geladen: duplicate field `scene_name` at line ", 0),
              0u)
        << *controller.storage_warning;
  }
  {
    TempDir dir;
    auto document = base;
    document["extra"] = {{"kept", false}};
    // Unlike "song", a missing device_id is no error: the controller makes a new one and the next
    // save stores it.
    document.erase("device_id");
    // A fresh save does not write this key, yet it is a known field: it survives the save below,
    // while "extra" is dropped.
    document["local_song_link"] = false;
    write_file(dir.path() / "mixes.json", document.dump(2));
    auto controller = make(dir.path());
    // The streamed text is evaluated only when the check fails, so the optional is dereferenced
    // only when it holds a warning.
    EXPECT_FALSE(controller.storage_warning.has_value()) << *controller.storage_warning;
    EXPECT_TRUE(veltra_support::is_lower_uuid(controller.data.device_id));
    EXPECT_NE(controller.data.device_id, base["device_id"].get<std::string>());
    ASSERT_OK(controller.save());
    const auto saved = ordered_json::parse(read_file(dir.path() / "mixes.json"));
    EXPECT_FALSE(saved.contains("extra"));
    EXPECT_EQ(saved["device_id"], controller.data.device_id);
    EXPECT_EQ(saved["local_song_link"], false);
    EXPECT_EQ(backups_in(dir.path()).size(), 0u);
  }
}

// One fixture per check: the base record with one change, and the exact text it gives.
TEST(ControllerData, ValidationChecksGiveTheirTexts) {
  using Change = std::function<void(ordered_json&)>;
  struct Case {
    const char* name;
    Change change;
    const char* error;  // null: the record loads
  };
  // Each "é" takes two bytes in UTF-8, so this title has 80 characters in 160 bytes. That it loads
  // shows that the limit counts characters; one more "e" makes 81 and is refused.
  const std::string accents80 = [] {
    std::string title;
    for (int i = 0; i < 80; ++i) title += "é";
    return title;
  }();
  // Valid in itself, so the case that uses it unchanged fails only for the missing peer. The case
  // with the wrong phase has no peer either and still gets the text about the lock's data, so the
  // lock's content is checked first.
  const auto lock = ordered_json{{"id", "67e55044-10b1-426f-9247-bb680e5fe0c8"},
                                 {"coordinator", "67e55044-10b1-426f-9247-bb680e5fe0c9"},
                                 {"phase", "active"},
                                 {"live", false},
                                 {"host", nullptr},
                                 {"started_ms", 1},
                                 {"attenuation", -26.0}};
  // Titles count from 0, so "Nummer 0" is in any list that is not empty. The cases select it to
  // leave the number of songs as the only thing under test.
  const auto songs = [](int count) {
    auto list = ordered_json::array();
    for (int i = 0; i < count; ++i) list.push_back("Nummer " + std::to_string(i));
    return list;
  };
  // Limits are tried on both sides where the record allows it: 300 songs load and 301 do not,
  // -90.0 dB loads and -90.5 does not. Several causes share one text, so the case name in the
  // trace tells them apart. Adding a sixth mix gives the set list text, while swapping Zeft for an
  // unknown name keeps five mixes and so reaches the check on members.
  const Case cases[] = {
      {"300 songs", [&](auto& d) { d["songs"] = songs(300); d["song"] = "Nummer 0"; }, nullptr},
      {"301 songs", [&](auto& d) { d["songs"] = songs(301); d["song"] = "Nummer 0"; },
       "Opgeslagen scène of setlijst komt niet overeen"},
      {"no songs", [](auto& d) { d["songs"] = ordered_json::array(); }, "Opgeslagen scène of setlijst komt niet overeen"},
      {"song not listed", [](auto& d) { d["song"] = "Elders"; }, "Opgeslagen scène of setlijst komt niet overeen"},
      {"blank title", [](auto& d) { d["songs"].push_back(" \t"); }, "Opgeslagen scène of setlijst komt niet overeen"},
      {"80 accented characters", [&](auto& d) { d["songs"].push_back(accents80); }, nullptr},
      {"81 characters", [&](auto& d) { d["songs"].push_back(accents80 + "e"); },
       "Opgeslagen scène of setlijst komt niet overeen"},
      {"other scene", [](auto& d) { d["scene_name"] = "other.scn"; }, "Opgeslagen scène of setlijst komt niet overeen"},
      {"six mixes", [](auto& d) { d["mixes"]["Gast"] = d["mixes"]["Zeft"]; },
       "Opgeslagen scène of setlijst komt niet overeen"},
      {"unknown member", [](auto& d) { d["mixes"]["Gast"] = d["mixes"]["Zeft"]; d["mixes"].erase("Zeft"); },
       "Onbekend bandlid"},
      {"301 song displays",
       [](auto& d) {
         // Runs from 0 to 300, which adds 301 different titles.
         for (int i = 0; i < 301; ++i) d["song_display"]["Titel " + std::to_string(i)] = ordered_json::object();
       },
       "Te veel nummerweergaven"},
      {"display title with a tab", [](auto& d) { d["song_display"]["A\tB"] = ordered_json::object(); },
       "Ongeldige nummertitel"},
      {"display colour", [](auto& d) { d["song_display"]["Intro"] = {{"color", "red"}}; }, "Ongeldige nummerweergave"},
      {"label channel 16",
       [](auto& d) { d["mixer_labels"]["channels"]["16"] = {{"name", "x"}, {"color", 1}}; }, "Ongeldige mixerlabels"},
      {"manager id", [](auto& d) { d["manager_id"] = "beheer"; }, "Beheeridentiteit ongeldig"},
      {"manager protocol 2", [](auto& d) { d["manager_protocol"] = 2; }, "Beheeridentiteit ongeldig"},
      {"band lock without peer", [&](auto& d) { d["band_lock"] = lock; }, "Gezamenlijke herstelkoppeling ontbreekt"},
      {"band lock invalid", [&](auto& d) { d["band_lock"] = lock; d["band_lock"]["phase"] = "klaar"; },
       "Gezamenlijke herstelgegevens ongeldig"},
      {"peer invalid",
       [](auto& d) { d["peer"] = {{"mode", "follow"}, {"host", "8.8.8.8"}, {"port", 17765}, {"code", std::string(32, 'a')}}; },
       "Ongeldige bandkoppeling"},
      {"device id", [](auto& d) { d["device_id"] = "apparaat"; }, "Apparaatcode ongeldig"},
      {"device role", [](auto& d) { d["device_role"] = "gast"; }, "App-gebruiker ongeldig"},
      {"device owner admin", [](auto& d) { d["device_owner"] = "admin"; }, "Vaste apparaat-gebruiker ongeldig"},
      {"bridge role", [](auto& d) { d["bridge_role"] = "tolvane"; }, "Webbrugrol ongeldig"},
      {"online role", [](auto& d) { d["online_rights"] = {{"device_id", d["device_id"]}, {"role", "eigenaar"}}; },
       "Online apparaatbevoegdheid ongeldig"},
      {"suite device id", [](auto& d) { d["suite_device_id"] = "mac"; }, "Online apparaatbevoegdheid ongeldig"},
      {"master -90", [](auto& d) { d["mixes"]["Velko"]["master_db"] = -90.0; }, nullptr},
      {"master +10", [](auto& d) { d["mixes"]["Velko"]["master_db"] = 10; }, nullptr},
      {"master -90.5", [](auto& d) { d["mixes"]["Velko"]["master_db"] = -90.5; }, "Opgeslagen mixwaarden ongeldig"},
      {"master +10.5", [](auto& d) { d["mixes"]["Velko"]["master_db"] = 10.5; }, "Opgeslagen mixwaarden ongeldig"},
      {"pan -100", [](auto& d) { d["mixes"]["Velko"]["sends"]["20"]["pan"] = -100.0; }, nullptr},
      {"pan 100.5", [](auto& d) { d["mixes"]["Velko"]["sends"]["20"]["pan"] = 100.5; }, "Opgeslagen mixwaarden ongeldig"},
      {"send key 16",
       [](auto& d) {
         // Send 17 moves to key 16, so the number of sends stays the same and the key itself is
         // what gets refused.
         d["mixes"]["Vrosk"]["sends"]["16"] = d["mixes"]["Vrosk"]["sends"]["17"];
         d["mixes"]["Vrosk"]["sends"].erase("17");
       },
       "Monitorbussen of kanalen komen niet overeen"},
      {"other bus pair", [](auto& d) { d["mixes"]["Vrosk"]["bus"] = 7; }, "Monitorbussen of kanalen komen niet overeen"},
      {"profile slot C", [](auto& d) { d["profiles"]["Intro"]["Zeft"]["C"] = d["mixes"]["Zeft"]; }, "Profielslot ongeldig"},
      {"profile slot A", [](auto& d) { d["profiles"]["Intro"]["Zeft"]["A"] = d["mixes"]["Zeft"]; }, nullptr},
      {"active profile C", [](auto& d) { d["active_profiles"]["Intro"]["Zeft"] = "C"; }, "Actief profiel ongeldig"},
      {"active profile null", [](auto& d) { d["active_profiles"]["Intro"]["Zeft"] = nullptr; }, nullptr},
      {"duck before incomplete",
       [](auto& d) {
         // The stored mixes must cover every member; one missing name is enough to refuse the
         // record.
         d["duck"] = {{"before", d["mixes"]}, {"pending", false}};
         d["duck"]["before"].erase("Zeft");
       },
       "Herstelgegevens onvolledig"},
      {"duck target levels only",
       [](auto& d) {
         d["duck"] = {{"before", d["mixes"]}, {"target", d["mixes"]}, {"pending", true}};
         // A target may differ from the stored mixes in its levels, so this change alone still
         // loads.
         d["duck"]["target"]["Zeft"]["sends"]["29"]["level_db"] = -43.5;
       },
       nullptr},
      {"duck target changes a pan",
       [](auto& d) {
         d["duck"] = {{"before", d["mixes"]}, {"target", d["mixes"]}, {"pending", true}};
         d["duck"]["target"]["Zeft"]["sends"]["29"]["level_db"] = -43.5;
         // The level change is the one accepted in the case above, so the pan is what causes the
         // refusal.
         d["duck"]["target"]["Zeft"]["sends"]["29"]["pan"] = 10.0;
       },
       "Hersteldoel bevat onverwachte wijzigingen"},
      {"duck target incomplete",
       [](auto& d) {
         // "before" is complete here, so the error concerns the target, which has its own text.
         d["duck"] = {{"before", d["mixes"]}, {"target", d["mixes"]}, {"pending", true}};
         d["duck"]["target"].erase("Tolvane");
       },
       "Hersteldoel onvolledig"},
  };
  const auto base = base_document();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Each case changes its own copy, in its own folder, so no change carries over to the next.
    auto document = base;
    c.change(document);
    write_file(dir.path() / "mixes.json", document.dump(2));
    auto controller = make(dir.path());
    if (c.error == nullptr) {
      EXPECT_FALSE(controller.storage_warning.has_value()) << *controller.storage_warning;
    } else {
      // Compares the whole text. A record that loads against expectation shows up as "(none)" and
      // not as an access to an empty optional.
      EXPECT_EQ(controller.storage_warning.value_or("(none)"),
                std::string("Opgeslagen gegevens niet geladen: ") + c.error + ". Een kopie is bewaard.");
    }
  }

  // A value out of the reader's range never reaches the checks.
  TempDir dir;
  auto document = base;
  // The protocol value 2 in the table is read and then refused by the identity check; 256 is
  // refused while reading, with the reader's own text.
  document["manager_protocol"] = 256;
  write_file(dir.path() / "mixes.json", document.dump(2));
  auto controller = make(dir.path());
  EXPECT_EQ(controller.storage_warning.value_or("").rfind("Opgeslagen gegevens niet geladen: invalid value: integer `256`", 0),
            0u);
}

TEST(ControllerData, AFailedSaveKeepsTheFile) {
  TempDir dir;
  auto controller = make(dir.path());
  ASSERT_OK(controller.save());
  const std::string before = read_file(dir.path() / "mixes.json");
  // A directory on the temporary file's path keeps the save from opening it for writing, also for
  // root, for whom permission bits would not help.
  std::filesystem::create_directory(dir.path() / "mixes.tmp");
  // A record whose song is not in its list does not load, so both get the new title.
  controller.data.song = controller.data.songs[0] = "Ander nummer";
  EXPECT_FALSE(controller.save().ok());
  EXPECT_EQ(read_file(dir.path() / "mixes.json"), before);

  // A stale temporary file of an earlier failed save is simply replaced.
  std::filesystem::remove(dir.path() / "mixes.tmp");
  // The remains are not even valid JSON, so the save has to replace them and may not read them or
  // add to them.
  write_file(dir.path() / "mixes.tmp", "{\"half\":");
  ASSERT_OK(controller.save());
  EXPECT_NE(read_file(dir.path() / "mixes.json").find("Ander nummer"), std::string::npos);
}

TEST(ControllerData, PathWithoutAFolderAndFreshKeys) {
  // A bare file name has no parent folder, and create() refuses it instead of falling back on the
  // working directory.
  EXPECT_FAILS_WITH(Controller::create("mixes.json"), "Appopslag ontbreekt");
  TempDir dir;
  auto first = make(dir.path());
  // Nothing has been saved, so the second controller finds no file and makes its own device id.
  // After a save it would have loaded the id of the first.
  auto second = make(dir.path());
  const std::regex hex64("^[0-9a-f]{64}$");
  EXPECT_TRUE(std::regex_match(first.context_key, hex64));
  EXPECT_TRUE(std::regex_match(second.context_key, hex64));
  EXPECT_NE(first.context_key, second.context_key);
  EXPECT_NE(first.connection_id, second.connection_id);
  EXPECT_NE(first.data.device_id, second.data.device_id);
  EXPECT_TRUE(veltra_support::is_lower_uuid(first.connection_id));
}

TEST(ControllerData, TakenBandPortDoesNotStopTheStart) {
  TempDir dir;
  auto document = base_document();
  // Must stay open until the end of the test, since it is what keeps the port taken while the
  // controller starts.
  veltra_support::UniqueFd holder(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The port is still 0 here, so the system picks a free one; getsockname below then fills in
  // which one it was.
  ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder.get(), 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(holder.get(), reinterpret_cast<sockaddr*>(&address), &length);
  ordered_json codes;
  // One code of 32 characters for each member on the roster; the record loads although they are
  // all the same.
  for (const auto member : korvala_core::kRoster) codes[std::string(member)] = std::string(32, 'b');
  // The socket address holds the port in network byte order, while the file needs the plain
  // number.
  document["peer"] = {{"mode", "host"}, {"port", ntohs(address.sin_port)}, {"codes", codes}};
  write_file(dir.path() / "mixes.json", document.dump(2));
  auto controller = make(dir.path());
  EXPECT_FALSE(controller.storage_warning.has_value());
  EXPECT_TRUE(controller.data.peer.has_value());
  // The failure to listen is kept with the peer and not as a storage warning, and the stored peer
  // settings stay in the data.
  EXPECT_EQ(controller.peer.last_error, std::optional<std::string>("Bandpoort is al in gebruik"));
  EXPECT_FALSE(controller.peer.listening());
}

TEST(ControllerData, UnreadableSceneArchiveOnlyBlocksTheCatalog) {
  TempDir dir;
  // Makes a directory where the index file belongs, which cannot be read as a file by any user.
  // The error stays with the scenes, and the data file's own state is not affected.
  std::filesystem::create_directories(dir.path() / "scene-backups" / "index.json");
  auto controller = make(dir.path());
  EXPECT_TRUE(controller.scenes.load_error().has_value());
  EXPECT_FALSE(controller.storage_warning.has_value());
}

// Runs the rest of the test in a mount namespace where the data folder is a read-only tmpfs
// holding an unusable "mixes.json": root ignores permission bits, a read-only mount it cannot.
TEST(ControllerData, ReadOnlyFolderBlocksStorageAndKeepsTheFile) {
  // The test runs twice. Without the variable it prepares the folder and starts this same program
  // again for this one test; with the variable set, that second run skips ahead to the real
  // checks.
  const char* folder = std::getenv("VELTRA_READ_ONLY_DATA");
  if (folder == nullptr) {
    // Tries the namespace first, because some systems and containers do not let an ordinary user
    // make one; the test is then skipped and not failed.
    if (std::system("unshare -rm true >/dev/null 2>&1") != 0) GTEST_SKIP() << "unshare -rm is not available";
    TempDir staging;
    // Valid JSON without the required "song", so the controller would want to copy it aside.
    write_file(staging.path() / "mixes.json", "{\"songs\": []}\n");
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    // The file is copied in before the remount, since nothing can be written after it. "set -e"
    // stops at the first failing step, and exec puts the test program in place of the shell, so
    // its exit status becomes that of the command.
    const std::string script =
        "set -e; d=$(mktemp -d); mount -t tmpfs tmpfs \"$d\"; cp '" + (staging.path() / "mixes.json").string() +
        "' \"$d/\"; mount -o remount,ro \"$d\"; VELTRA_READ_ONLY_DATA=\"$d\" exec '" + self.string() +
        "' --gtest_filter=ControllerData.ReadOnlyFolderBlocksStorageAndKeepsTheFile";
    // The script passes through an outer shell inside double quotes, so quotes, dollar signs and
    // backslashes each get a backslash. "$d" thus reaches the inner shell unexpanded, where d has
    // its value.
    const std::string command = "unshare -rm sh -c \"" + std::regex_replace(script, std::regex("[\"$\\\\]"), "\\$&") +
                                "\" > '" + (staging.path() / "out.txt").string() + "' 2>&1";
    const int status = std::system(command.c_str());
    EXPECT_EQ(status, 0) << read_file(staging.path() / "out.txt");
    // Status 0 alone is not enough: gtest also returns it when the filter matches nothing or the
    // test is skipped.
    EXPECT_NE(read_file(staging.path() / "out.txt").find("[  PASSED  ] 1 test"), std::string::npos)
        << read_file(staging.path() / "out.txt");
    // The checks below need the read-only folder, which only the inner run has.
    return;
  }
  const std::filesystem::path dir(folder);
  const std::string original = read_file(dir / "mixes.json");
  auto controller = make(dir);
  // No copy can be made here, so the controller blocks storage where it would otherwise leave a
  // backup and go on.
  EXPECT_EQ(controller.storage_warning, std::optional<std::string>("Opslag geblokkeerd om het oorspronkelijke bestand te behouden"));
  EXPECT_TRUE(controller.storage_blocked);
  EXPECT_FAILS_WITH(controller.save(), "Opslag geblokkeerd");
  // The refusal does not depend on the data: the save fails both before and after a change.
  controller.data.mixes["Zeft"].master_db = 0.0;
  EXPECT_FAILS_WITH(controller.save(), "Opslag geblokkeerd");
  EXPECT_EQ(read_file(dir / "mixes.json"), original);
  EXPECT_TRUE(backups_in(dir).empty());
}

}  // namespace

namespace {

TEST(ControllerNeighbours, TheListenAlongJournalBesideTheDataFileIsOpenedAndLeftAlone) {
  veltra_testing::TempDir dir;
  // Without a journal there is neither an error nor a session.
  auto plain = korvala_core::Controller::create(dir.path() / "mixes.json");
  ASSERT_OK(plain);
  EXPECT_FALSE(plain->iem.load_error.has_value());
  EXPECT_FALSE(plain->iem.session.has_value());
  EXPECT_FALSE(plain->soundcheck.fenced());

  // A journal with a null session counts the same as no journal.
  write_file(dir.path() / "iem-recovery.json", "{\"session\": null}");
  auto empty_journal = korvala_core::Controller::create(dir.path() / "mixes.json");
  ASSERT_OK(empty_journal);
  EXPECT_FALSE(empty_journal->iem.load_error.has_value());
  EXPECT_FALSE(empty_journal->iem.session.has_value());

  // Valid JSON, but 7 is not a session. The error stays with the listen-along, the controller is
  // still created, and the file keeps its bytes.
  write_file(dir.path() / "iem-recovery.json", "{\"session\": 7}");
  auto with_journal = korvala_core::Controller::create(dir.path() / "mixes.json");
  ASSERT_OK(with_journal);
  EXPECT_EQ(with_journal->iem.load_error, "IEM-herstelbestand onleesbaar; origineel behouden");
  EXPECT_EQ(read_file(dir.path() / "iem-recovery.json"), "{\"session\": 7}");
  // The recorder's settings and the soundcheck folder are placed beside the data file, in the same
  // folder.
  EXPECT_EQ(with_journal->recorder.settings(), dir.path() / "recorder-link.json");
  EXPECT_EQ(with_journal->soundcheck.folder(), dir.path() / "soundcheck");
}

TEST(ControllerNeighbours, SharedHandleLocksAndPoisons) {
  veltra_testing::TempDir dir;
  auto handle = korvala_core::Controller::create_shared(dir.path() / "mixes.json");
  ASSERT_OK(handle);
  {
    // The inner block releases this lock before the next one is asked for.
    auto locked = (*handle)->lock();
    ASSERT_TRUE(locked.has_value());
    EXPECT_EQ((*locked)->data.mixes.size(), 5u);
  }
  try {
    // The exception destroys this lock while the stack unwinds, which is how the handle learns
    // that a change may have stopped halfway.
    auto locked = (*handle)->lock();
    throw std::runtime_error("half changed");
  } catch (const std::runtime_error&) {
  }
  // From then on lock() gives no value, so later callers cannot work on data that may be half
  // changed.
  EXPECT_FALSE((*handle)->lock().has_value());
}

}  // namespace
