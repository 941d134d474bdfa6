// The "scene/" paths through the app API on a Beheer device, beside the simulated mixer.
#include <gtest/gtest.h>

#include <korvala_core/scenes/catalog.hpp>
#include <veltra_network/mixer_model.hpp>
#include <veltra_support/testing/matchers.hpp>

#include "controller/live_fixture.hpp"
#include "scenes/scene_samples.hpp"

namespace korvala_core::testing {
namespace {

using nlohmann::json;
using scenes::testing::sample_backup;
using veltra_testing::read_file;

// The same text serves as the listing's "error", as the refusal of an import, and as the reason
// with which a test blocks the catalog by hand.
constexpr const char* kUnreadable = "Back-uparchief onleesbaar; originele bestanden behouden";

// Gives every test a controller with the admin role and a paired token. No mixer connection is
// made here, so tests that need one call connect() themselves.
class SceneApiTest : public LiveTest {
 protected:
  void SetUp() override {
    LiveTest::SetUp();
    c().data.device_role = "admin";
    ASSERT_OK(c().save());
    auto paired = c().api("pair", json{{"pin", "admin"}}, std::nullopt, std::nullopt);
    ASSERT_OK(paired);
    token = (*paired)["token"].get<std::string>();
  }

  // Sends the token of the current pairing along. The body defaults to an empty object, which lets
  // tests check what a path answers when its fields are missing.
  veltra_support::Result<json> call(const std::string& path, json body = json::object()) {
    return c().api(path, std::move(body), token, std::nullopt);
  }
  std::filesystem::path folder() const { return dir.path() / "scene-backups"; }
  json journal() const { return json::parse(read_file(folder() / "restore-journal.json")); }
  // Counts messages to "/", the address on which a restore sends node lines, since the log was
  // last cleared. Node reads go to "/node" and don't count, so a safety capture adds nothing here.
  std::size_t scene_writes() const {
    std::size_t n = 0;
    for (const auto& entry : sim->log()) n += entry.address == "/";
    return n;
  }
  // Captures through the API and answers the new backup's id.
  std::string capture(const std::string& name = "Zondag") {
    auto saved = call("scene/capture", json{{"name", name}});
    // A fatal ASSERT can't be used in a function that returns a value, so a failed capture is
    // recorded as a test failure and answered with an empty id.
    EXPECT_TRUE(saved.ok()) << (saved.ok() ? "" : saved.error());
    return saved.ok() ? (*saved)["id"].get<std::string>() : std::string();
  }
  // Goes through the backup's written text, so the API gets the same JSON a saved file would hold.
  // Tests add "version" or "protected" beside "backup", not inside it.
  json import_body(const scenes::Backup& backup) const {
    return json{{"backup", json::parse(scenes::write_backup(backup).dump())}};
  }

  // Belongs to the running controller; a test that calls open() again pairs anew and replaces it.
  std::string token;
};

TEST_F(SceneApiTest, EmptyDataFolderListsTheFixedFigures) {
  auto listing = call("scene/list");
  ASSERT_OK(listing);
  // Compares the whole object, so a key added to the listing or dropped from it fails here as well
  // as a changed value.
  EXPECT_EQ(*listing, (json{{"cycle", 5},
                            {"deletions", json::object()},
                            {"error", nullptr},
                            {"flags", json::object()},
                            {"items", json::array()},
                            {"model_names", veltra_network::mixer_model::names()},
                            {"node_count", 2117},
                            {"pending_uploads", 0}}));
  // Listing is a pure read: it must not create the backup folder.
  EXPECT_FALSE(std::filesystem::exists(folder()));
  // Paths match exactly. Other letter case, a trailing slash and an empty function name all get
  // the same answer as an unknown function.
  for (const char* path : {"scene/LIST", "scene/list/", "scene/", "scene/cloud"}) {
    EXPECT_FAILS_WITH(call(path), "Onbekende back-upfunctie");
  }
}

TEST_F(SceneApiTest, CaptureStoresATrimmedNameWaitingForUpload) {
  ASSERT_OK(connect());
  auto saved = call("scene/capture", json{{"name", "  Zondag  "}});
  ASSERT_OK(saved);
  EXPECT_EQ((*saved)["saved"], true);
  const std::string id = (*saved)["id"];
  const json item = (*saved)["catalog"]["items"][0];
  EXPECT_EQ(item["name"], "Zondag");
  EXPECT_EQ(item["model_name"], "X32 Rack");
  EXPECT_EQ(item["protected"], false);
  EXPECT_EQ(item["cloud_seen"], false);
  const std::string scn = read_file(folder() / (id + ".scn"));
  EXPECT_TRUE(scn.starts_with("#4.0# \"Korvala backup\" \"\" %000000000 1\n"));
  const auto lines = scenes::scene_lines(scn);
  // 2118 lines are the header plus 2117 nodes, the listing's "node_count".
  ASSERT_EQ(lines.size(), 2118u);
  EXPECT_TRUE(lines[1].starts_with("/config/chlink "));
  EXPECT_TRUE(lines.back().starts_with("/headamp/127 "));
  // The text ends in exactly one newline; a second one would add an empty line and change the
  // checksum.
  EXPECT_TRUE(scn.ends_with("\n") && !scn.ends_with("\n\n"));

  auto unnamed = call("scene/capture");
  ASSERT_OK(unnamed);
  // Without a name the capture gets a default one. Being the newer of the two, it now stands
  // first, where "Zondag" stood before.
  EXPECT_EQ((*unnamed)["catalog"]["items"][0]["name"], "X32 scène");
}

TEST_F(SceneApiTest, CaptureNeedsAMixerAndBeheer) {
  ASSERT_OK(call("live/disconnect"));
  EXPECT_FAILS_WITH(call("scene/capture"), "Verbind eerst met de X32; back-up leest alleen");
  // The token stays the same, so the changed role alone causes the refusals. The mixer is still
  // disconnected and the bodies lack ids and backups, yet the role message comes back: that check
  // runs before the others. Sending "confirm" rules out a missing confirmation as the cause.
  c().data.device_role = "Velko";
  for (const char* path : {"scene/capture", "scene/import", "scene/remove", "scene/protect", "scene/remove-online",
                           "scene/restore-preview", "scene/restore", "scene/restore-cancel"}) {
    EXPECT_FAILS_WITH(call(path, json{{"confirm", true}}), "Deze actie is alleen voor Beheer op een beheertoestel");
  }
}

TEST_F(SceneApiTest, CaptureFailuresStoreNothing) {
  ASSERT_OK(connect());
  // One silent node out of 2117 is enough to refuse the whole capture; no partial backup is kept.
  sim->update_faults([](x32sim::Faults& f) { f.scene.silent_nodes.insert("/bus/07/eq/3"); });
  EXPECT_FAILS_WITH(call("scene/capture"),
                    "Geen scène-teruglezing van /bus/07/eq/3; onvolledige back-up wordt niet opgeslagen");
  // Clears the silent node first, otherwise the next capture could stop on it and never show the
  // identity change.
  sim->set_faults({});
  // The mixer becomes another one after 50 nodes. The capture has to notice this by itself, since
  // the nodes still answer.
  sim->update_faults([](x32sim::Faults& f) { f.scene.identity_change_after_nodes = 50; });
  EXPECT_FAILS_WITH(call("scene/capture"), "Mixeridentiteit veranderde tijdens de back-up; niets opgeslagen");
  EXPECT_EQ((*call("scene/list"))["items"], json::array());
  // Not even the folder exists, so neither failed capture left a scene file or an index behind.
  EXPECT_FALSE(std::filesystem::exists(folder()));
}

TEST_F(SceneApiTest, InspectAndImportChecks) {
  const scenes::Backup backup = sample_backup();
  auto summary = call("scene/inspect", import_body(backup));
  ASSERT_OK(summary);
  EXPECT_EQ(*summary, (json{{"firmware", "4.06"}, {"id", backup.id}, {"model", "X32RACK"}, {"model_name", "X32 Rack"},
                            {"name", "Zondag"}, {"nodes", 2117}, {"sha256", backup.sha256}}));
  // The digest is compared as text: the same hash in upper case is refused, although it stands for
  // the same bytes.
  json upper = import_body(backup);
  std::string digest = backup.sha256;
  std::transform(digest.begin(), digest.end(), digest.begin(), ::toupper);
  upper["backup"]["sha256"] = digest;
  EXPECT_FAILS_WITH(call("scene/inspect", upper), "Scènebestand of controlegetal ongeldig");
  // The same empty body gets a different message from each of these two paths, so the text tells
  // which one refused.
  EXPECT_FAILS_WITH(call("scene/inspect"), "Open een volledige VELTRA-scèneback-up (.json)");
  EXPECT_FAILS_WITH(call("scene/import"), "Ongeldig scènebestand");

  json fourth = import_body(backup);
  // A "version" in the import body says that the backup is already online: the entry takes that
  // version and counts as seen in the cloud. Without it, the entry waits for upload.
  fourth["version"] = 4;
  auto imported = call("scene/import", fourth);
  ASSERT_OK(imported);
  EXPECT_EQ((*imported)["items"][0]["cloud_version"], 4);
  EXPECT_EQ((*imported)["items"][0]["cloud_seen"], true);

  // A loose scene text finds its description in the catalog first, then in the metadata.
  auto rebuilt = call("scene/inspect-scn", json{{"scn", backup.scn}});
  ASSERT_OK(rebuilt);
  EXPECT_EQ((*rebuilt)["backup"]["id"], backup.id);
  const scenes::Backup loose = sample_backup(scenes::testing::sample_scn() + "");
  json metadata = json::array();
  // Builds 513 entries with the match in last place, where it is not found. Erasing one filler
  // below leaves 512, and the same match, now the 512th, is found.
  for (int i = 0; i < 512; ++i) metadata.push_back(json{{"sha256", "x"}});
  metadata.push_back(json{{"sha256", loose.sha256}, {"id", loose.id}, {"name", "Los"}, {"model", "X32"},
                          {"firmware", "4.06"}, {"created_at", 5}});
  const std::string missing =
      "Dit .scn-bestand mist de oorspronkelijke mixer- en firmwaregegevens. Download de volledige BACK-UP (.json) voor "
      "Korvala; het losse .scn-bestand blijft bruikbaar in X32-Edit.";
  std::string other_scn = loose.scn;
  // Changes one value without changing the length, so the catalog holds no scene with this
  // checksum and the search must go on to the metadata. The last entry's digest is then recomputed
  // to fit the altered text.
  other_scn.replace(other_scn.find(" ON 1"), 5, " ON 3");
  metadata.back()["sha256"] = scenes::checksum(other_scn);
  EXPECT_FAILS_WITH(call("scene/inspect-scn", json{{"scn", other_scn}, {"metadata", metadata}}), missing);
  metadata.erase(metadata.begin());
  auto found = call("scene/inspect-scn", json{{"scn", other_scn}, {"metadata", metadata}});
  ASSERT_OK(found);
  EXPECT_EQ((*found)["backup"]["name"], "Los");
  // 2097153 is 2 * 1024 * 1024 + 1, one byte more than 2 MiB.
  EXPECT_FAILS_WITH(call("scene/inspect-scn", json{{"scn", std::string(2097153, 'x')}}),
                    "Ongeldig of te groot scènebestand");
}

TEST_F(SceneApiTest, BodyRules) {
  const scenes::Backup backup = sample_backup();
  ASSERT_OK(call("scene/import", import_body(backup)));
  // The confirmation must be the JSON boolean true; the text "true" does not count.
  EXPECT_FAILS_WITH(call("scene/remove", json{{"id", backup.id}, {"confirm", "true"}}),
                    "Bevestig verwijderen van deze back-up");
  // One character short, the id fails the check on its form and is never looked up.
  EXPECT_FAILS_WITH(call("scene/get", json{{"id", backup.id.substr(1)}}), "Back-upidentiteit ontbreekt");
  std::string plain = backup.id;
  std::erase(plain, '-');
  // Without hyphens the id passes the check on its form but matches no entry, because the catalog
  // looks for the id as it was stored. The braces below end the same way, with the message of
  // "scene/protect".
  EXPECT_FAILS_WITH(call("scene/get", json{{"id", plain}}), "Back-up staat niet op dit apparaat");
  EXPECT_FAILS_WITH(call("scene/protect", json{{"id", "{" + backup.id + "}"}, {"protected", true}}),
                    "Back-up ontbreekt");
  // The number 1 is no boolean, so it is refused and not read as "on".
  EXPECT_FAILS_WITH(call("scene/protect", json{{"id", backup.id}, {"protected", 1}}), "Kies bewaren aan/uit");
  // The version must be a JSON integer: 3.0 and "3" count as absent. The 0 below has the right
  // type but is out of range, and so gets another message.
  EXPECT_FAILS_WITH(call("scene/cloud-ack", json{{"id", backup.id}, {"version", 3.0}}), "Online versie ontbreekt");
  EXPECT_FAILS_WITH(call("scene/cloud-ack", json{{"id", backup.id}, {"version", "3"}}), "Online versie ontbreekt");
  EXPECT_FAILS_WITH(call("scene/cloud-ack", json{{"id", backup.id}, {"version", 0}}), "Cloudversie ontbreekt");
  auto got = call("scene/get", json{{"id", backup.id}});
  ASSERT_OK(got);
  EXPECT_EQ((*got)["backup"]["scn"], backup.scn);
  EXPECT_EQ((*got)["can_manage_online"], true);
  // Sent with just an id, this call takes away the right to manage the backup online, which the
  // import had given.
  auto owner = call("scene/cloud-owner", json{{"id", backup.id}});
  ASSERT_OK(owner);
  EXPECT_EQ((*owner)["items"][0]["can_manage_online"], false);
  auto removed = call("scene/remove", json{{"id", backup.id}, {"confirm", true}});
  ASSERT_OK(removed);
  EXPECT_EQ((*removed)["items"], json::array());
}

TEST_F(SceneApiTest, PruningAndABlockedArchive) {
  std::vector<scenes::Backup> backups;
  // The versions mark all seven as uploaded, and the creation times rise with them, so backups[0]
  // is the oldest.
  for (int version = 1; version <= 7; ++version) {
    backups.push_back(sample_backup(scenes::testing::sample_scn(), 1765000000000 + version));
    json body = import_body(backups.back());
    body["version"] = version;
    ASSERT_OK(call("scene/import", body));
  }
  // Older than all seven and uploaded too, so its protection alone keeps it from being pruned. The
  // next import is nearly as old but has no version, and stays because it still waits for upload.
  const scenes::Backup kept = sample_backup(scenes::testing::sample_scn(), 1);
  json body = import_body(kept);
  body["protected"] = true;
  body["version"] = 1;
  ASSERT_OK(call("scene/import", body));
  ASSERT_OK(call("scene/import", import_body(sample_backup(scenes::testing::sample_scn(), 2))));
  auto listing = call("scene/list");
  ASSERT_OK(listing);
  // Seven remain: the five newest of the uploaded series, as the "cycle" of 5 allows, plus the
  // protected one and the one waiting for upload.
  EXPECT_EQ((*listing)["items"].size(), 7u);
  EXPECT_EQ((*listing)["pending_uploads"], 1);
  for (int i = 0; i < 7; ++i) {
    // Pruning also removes the scene files: those of versions 1 and 2 (i = 0 and 1) are gone,
    // those of 3 to 7 remain.
    EXPECT_EQ(std::filesystem::exists(folder() / (backups[i].id + ".scn")), i >= 2) << i;
  }

  // An index of {} blocks the catalog: the listing reports it, imports are refused, the file stays.
  scenes::testing::write_text(folder() / "index.json", "{}");
  // The damaged index is met when the catalog is opened again, and the new controller needs a new
  // pairing before the calls below.
  open();
  auto paired = c().api("pair", json{{"pin", "admin"}}, std::nullopt, std::nullopt);
  ASSERT_OK(paired);
  token = (*paired)["token"];
  auto blocked = call("scene/list");
  // The call itself succeeds and carries the problem in "error", so a caller must look at that
  // field before it takes the empty list for an empty archive.
  ASSERT_OK(blocked);
  EXPECT_EQ((*blocked)["error"], kUnreadable);
  EXPECT_EQ((*blocked)["items"], json::array());
  EXPECT_FAILS_WITH(call("scene/import", import_body(sample_backup())), kUnreadable);
  EXPECT_EQ(read_file(folder() / "index.json"), "{}");
}

// The catalog folder cannot be flushed after "index.json" was replaced: every change is kept,
// so the answer, the listing, the file and the next start all agree.
TEST_F(SceneApiTest, AFolderFlushFailingAfterTheIndexWasReplacedKeepsEveryChange) {
  const scenes::Backup backup = sample_backup();
  // Opens a second catalog from the folder, so the answer comes from the disk and not from the
  // controller's memory. An id that isn't in the index gives null.
  const auto stored = [this](const std::string& id) -> json {
    auto reopened = scenes::Catalog::open(folder());
    EXPECT_TRUE(reopened.ok());
    const auto& entries = reopened->index().entries;
    const auto found = entries.find(id);
    return found == entries.end() ? json(nullptr) : scenes::entry_value(found->second);
  };
  // Lives until the end of the test, so the import, both changes and the removal all run with a
  // failing folder flush.
  veltra_testing::FailingFolderFlush failing;

  auto imported = call("scene/import", import_body(backup));
  ASSERT_OK(imported);
  ASSERT_EQ((*imported)["items"].size(), 1u);
  EXPECT_EQ(read_file(folder() / (backup.id + ".scn")), backup.scn);
  EXPECT_EQ(stored(backup.id)["protected"], false);

  auto protected_ = call("scene/protect", json{{"id", backup.id}, {"protected", true}});
  ASSERT_OK(protected_);
  // The change must show in four places: this answer, the listing, the single entry and the
  // catalog read back from disk. A controller that undid it in memory after the failed flush would
  // differ from the disk here.
  EXPECT_EQ((*protected_)["items"][0]["protected"], true);
  EXPECT_EQ((*call("scene/list"))["items"][0]["protected"], true);
  EXPECT_EQ((*call("scene/get", json{{"id", backup.id}}))["protected"], true);
  EXPECT_EQ(stored(backup.id)["protected"], true);

  auto acknowledged = call("scene/cloud-ack", json{{"id", backup.id}, {"version", 3}, {"protected", true}});
  ASSERT_OK(acknowledged);
  EXPECT_EQ((*acknowledged)["items"][0]["cloud_version"], 3);
  EXPECT_EQ(stored(backup.id)["cloud_version"], 3);

  auto removed = call("scene/remove", json{{"id", backup.id}, {"confirm", true}});
  ASSERT_OK(removed);
  EXPECT_EQ((*removed)["items"], json::array());
  EXPECT_TRUE(stored(backup.id).is_null());
  EXPECT_FALSE(std::filesystem::exists(folder() / (backup.id + ".scn")));
}

// Starts each test with a live connection and one backup captured from that same simulated mixer,
// so model and firmware match until a test changes them.
class SceneRestoreTest : public SceneApiTest {
 protected:
  void SetUp() override {
    SceneApiTest::SetUp();
    // Must come before the capture, which is refused without a connection.
    ASSERT_OK(connect());
    id = capture();
  }
  // Success opens a ticket that blocks further previews until it is cancelled, used in a restore
  // attempt or expired.
  veltra_support::Result<json> preview() { return call("scene/restore-preview", json{{"id", id}}); }
  // The confirmation is a JSON value and not a bool, so that a test can also send a wrong type.
  veltra_support::Result<json> restore(const json& ticket, json confirm = true) {
    return call("scene/restore", json{{"id", id}, {"ticket", ticket}, {"confirm", confirm}});
  }

  std::string id;
};

TEST_F(SceneRestoreTest, ConfirmedRestoreWritesEveryNodeAndCloses) {
  auto shown = preview();
  ASSERT_OK(shown);
  EXPECT_EQ((*shown)["nodes"], 2117);
  EXPECT_EQ((*shown)["host"], "127.0.0.1");
  EXPECT_EQ((*shown)["target_model"], "X32RACK");
  EXPECT_EQ((*shown)["compatible_model_change"], false);
  EXPECT_TRUE((*shown)["warning"].get<std::string>().starts_with(" Vervangt de volledige actuele scène"));
  EXPECT_FAILS_WITH(preview(), "Er staat al een herstelvoorbeeld open. Annuleer dat eerst; er is niets vervangen.");

  // Drops the traffic of the set-up and the preview, so the count below covers the restore alone.
  sim->clear_log();
  auto restored = restore((*shown)["ticket"]);
  ASSERT_OK(restored);
  // The safety backup's id is new on every run, so it is taken from the answer and put into the
  // expected object; the other fields are still compared exactly.
  const std::string safety = (*restored)["safety_id"];
  EXPECT_EQ(*restored,
            (json{{"reconnect_required", true}, {"restored", true}, {"safety_id", safety}, {"verified", true}}));
  // One write per node and no repeats. The restore also captures a safety backup, but that reads
  // through "/node".
  EXPECT_EQ(scene_writes(), 2117u);
  EXPECT_EQ(journal()["status"], "verified");
  EXPECT_EQ(journal()["error"], nullptr);
  EXPECT_EQ(journal()["id"], id);
  EXPECT_EQ(journal()["safety_id"], safety);
  EXPECT_FALSE(c().mixer_connected());
  EXPECT_EQ(c().live_error, std::optional<std::string>("Scène teruggelezen; verbind opnieuw om de geladen scène te controleren"));
  auto state = call("state");
  ASSERT_OK(state);
  EXPECT_EQ((*state)["live_error"], "Scène teruggelezen; verbind opnieuw om de geladen scène te controleren");
  auto safety_entry = call("scene/get", json{{"id", safety}});
  ASSERT_OK(safety_entry);
  EXPECT_EQ((*safety_entry)["backup"]["name"], "Voor scèneherstel");
  // The protection keeps the safety backup out of the pruning, however many newer uploads follow.
  EXPECT_EQ((*safety_entry)["protected"], true);
  EXPECT_EQ((*safety_entry)["cloud_seen"], false);
  // The closed connection fences the next attempt before it looks for a preview.
  EXPECT_FAILS_WITH(restore((*shown)["ticket"]),
                    "Verbind eerst met de mixer. Bediening staat uit zolang er geen gecontroleerde verbinding is.");
}

TEST_F(SceneRestoreTest, DivergingNodeStopsTheRestore) {
  auto shown = preview();
  ASSERT_OK(shown);
  // Set after the preview, so the fault first shows when the restore reads back what it wrote.
  sim->update_faults([](x32sim::Faults& f) { f.scene.diverging_nodes.insert("/ch/05/eq/2"); });
  sim->clear_log();
  EXPECT_FAILS_WITH(restore((*shown)["ticket"]), "Herstel wijkt af bij /ch/05/eq/2; gestopt zonder automatische herhaling.");
  const auto log = sim->log();
  std::string last_write;
  for (const auto& entry : log) {
    if (entry.address == "/") last_write = entry.args[0].text();
  }
  // The last write is the diverging node itself, so nothing was sent after the mismatch. Written
  // lines carry the path without its leading slash, and the space after it keeps a longer path
  // from matching.
  EXPECT_TRUE(last_write.starts_with("ch/05/eq/2 ")) << last_write;
  EXPECT_EQ(journal()["status"], "interrupted");
  EXPECT_EQ(journal()["error"], "Herstel wijkt af bij /ch/05/eq/2; gestopt zonder automatische herhaling.");
  // The journal keeps the exact cause, while the live error gives the general warning that the
  // mixer may be partly changed.
  EXPECT_EQ(c().live_error,
            std::optional<std::string>("Scèneherstel onderbroken; mixer kan deels gewijzigd zijn. Geen automatische herhaling."));
}

TEST_F(SceneRestoreTest, ConfirmationRules) {
  struct Case {
    const char* what;
    std::function<veltra_support::Result<json>(const json& ticket)> attempt;
  };
  // Each case spoils one condition of an otherwise valid restore; all of them must end in the same
  // message.
  const std::vector<Case> cases = {
      {"wrong ticket", [&](const json&) { return restore("00000000-0000-4000-8000-000000000000"); }},
      {"confirm as text", [&](const json& ticket) { return restore(ticket, "true"); }},
      {"other id", [&](const json& ticket) {
         return call("scene/restore",
                     json{{"id", "00000000-0000-4000-8000-000000000000"}, {"ticket", ticket}, {"confirm", true}});
       }},
      {"91 s later", [&](const json& ticket) {
         // One second past the 90 for which a preview stays open, checked at its edge further
         // down.
         clock->advance(std::chrono::seconds(91));
         return restore(ticket);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto shown = preview();
    ASSERT_OK(shown);
    EXPECT_FAILS_WITH(c.attempt((*shown)["ticket"]), "Herstelbevestiging verlopen of verbinding veranderd");
    // A failed attempt uses up the preview: even the right ticket no longer works. This also lets
    // the next round open a preview without cancelling first.
    EXPECT_FAILS_WITH(restore((*shown)["ticket"]), "Open eerst de herstelcontrole opnieuw");
  }
  EXPECT_EQ(scene_writes(), 0u);

  // 89 s still counts as open; 90 s later a new preview replaces it.
  auto first = preview();
  ASSERT_OK(first);
  clock->advance(std::chrono::seconds(89));
  // At 89 s the first preview still blocks a new one. One more second makes 90, and the second
  // preview gets through with a ticket of its own.
  EXPECT_FALSE(preview().ok());
  clock->advance(std::chrono::seconds(1));
  auto second = preview();
  ASSERT_OK(second);
  EXPECT_NE((*second)["ticket"], (*first)["ticket"]);
  // An unknown ticket is also answered with "cancelled", but the open preview stays, as the
  // refused preview below shows. The real ticket then frees the place for the third one.
  auto cancelled = call("scene/restore-cancel", json{{"ticket", "x"}});
  ASSERT_OK(cancelled);
  EXPECT_EQ(*cancelled, (json{{"cancelled", true}}));
  EXPECT_FALSE(preview().ok());
  ASSERT_OK(call("scene/restore-cancel", json{{"ticket", (*second)["ticket"]}}));

  // Another firmware on the same connection after the preview.
  auto third = preview();
  ASSERT_OK(third);
  x32sim::Identity changed;
  changed.firmware = "4.07";
  // The connection stays up and the ticket is fresh, so the changed firmware alone must stop the
  // restore. The identity is therefore read again after the confirmation.
  sim->set_identity(changed);
  EXPECT_FAILS_WITH(restore((*third)["ticket"]),
                    "Mixer of verbinding veranderde na de bevestiging; open de herstelcontrole opnieuw");
  // The log was never cleared in this test, so this covers every attempt above.
  EXPECT_EQ(scene_writes(), 0u);
}

TEST_F(SceneRestoreTest, ModelAndFirmwareOfTheBackup) {
  auto entry = call("scene/get", json{{"id", id}});
  ASSERT_OK(entry);
  scenes::Backup rack = *scenes::read_backup((*entry)["backup"]);
  x32sim::Identity x32;
  x32.model = "X32";
  sim->set_identity(x32);
  EXPECT_FAILS_WITH(preview(), "Back-up is van een X32 Rack, deze mixer is een X32. Gebruik voor migratie X32-Edit");
  // Back to the default identity, so that the checks below don't fail on the model first.
  sim->set_identity({});

  scenes::Backup other = rack;
  // A backup sent in the body needs no catalog entry, but its id must equal the "id" beside it.
  // The second call below breaks that rule and gets the message about identity, not firmware.
  other.id = veltra_support::uuid_v4();
  other.firmware = "4.6";
  EXPECT_FAILS_WITH(call("scene/restore-preview", json{{"id", other.id}, {"backup", import_body(other)["backup"]}}),
                    "Firmware wijkt af; gebruik voor migratie X32-Edit");
  EXPECT_FAILS_WITH(call("scene/restore-preview", json{{"id", id}, {"backup", import_body(other)["backup"]}}),
                    "Back-upidentiteit wijkt af; kies de scène opnieuw");
  EXPECT_FAILS_WITH(call("scene/restore-preview", json{{"id", id}, {"backup", 5}}), "Ongeldige scèneback-up");

  std::string scn = rack.scn;
  const std::size_t at = scn.find("/config/routing/IN ");
  const std::size_t end = scn.find('\n', at);
  // Swaps the space after the path for a tab. The routing line is still there, but the check wants
  // the path followed by a space and reports it as missing.
  scn.replace(at, end - at, "/config/routing/IN\tAN1-8 AN9-16 CARD17-24 CARD25-32 AUX1-4");
  scenes::Backup tab = scenes::testing::with_scn(rack, scn);
  tab.id = veltra_support::uuid_v4();
  EXPECT_FAILS_WITH(call("scene/restore-preview", json{{"id", tab.id}, {"backup", import_body(tab)["backup"]}}),
                    "Scène mist ingangsrouting");
}

TEST_F(SceneRestoreTest, BlockedCatalogFailsBeforeTheSafetyCapture) {
  auto shown = preview();
  ASSERT_OK(shown);
  // Blocks the catalog between preview and restore, so the ticket is valid and the refusal comes
  // from the archive itself.
  c().scenes = scenes::Catalog::blocked(folder(), kUnreadable);
  sim->clear_log();
  EXPECT_FAILS_WITH(restore((*shown)["ticket"]), kUnreadable);
  for (const auto& entry : sim->log()) {
    if (entry.address == "/node") {
      // "config/chlink" is the first node of a captured scene, so a request for it would mean that
      // the safety capture had begun. Other node reads are allowed.
      EXPECT_NE(entry.args.at(0).text(), "config/chlink");
    }
  }
  // Nothing was written, so the connection stays open, unlike after a completed restore.
  EXPECT_TRUE(c().mixer_connected());
}

}  // namespace
}  // namespace korvala_core::testing
