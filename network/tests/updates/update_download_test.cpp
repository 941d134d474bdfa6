/*
 * Drives a whole update download against a service double and checks what ends up on disk, in the
 * answer and in the request log. The fixture points HOME at a temporary folder and publishes one
 * korvala release, feed and file alike, from the same bytes. A download test usually gets the
 * release from a forced check and hands it to the download, which refuses a release that differs
 * from the feed, so the check has to come first. The tests after the fixture's own work on plain
 * temporary folders and cover reading receipts, judging file names and pruning the Android cache,
 * with no service involved.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include <veltra_network/testing/update_service.hpp>
#include <veltra_network/updates.hpp>
#include <veltra_support/testing/matchers.hpp>

#include "companion_test_support.hpp"

namespace veltra_network::updates {
namespace {

using nlohmann::json;
using testing::Reply;
using testing::UpdateService;
using veltra_testing::read_file;

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Sets access and modification time alike, in whole seconds. The assertion returns from this
// helper alone, so after a failure the calling test still runs on with the wrong age.
void set_age(const std::filesystem::path& path, std::chrono::hours age) {
  const auto when = std::chrono::system_clock::now() - age;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Sorted because directory_iterator gives no fixed order. Dot files are listed too, so a leftover
// temporary file would show up in a comparison.
std::vector<std::string> folder_names(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class Download : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", home_.path().string());
    // The folder is not created here: the download has to make it itself, and tests that plant
    // something in it create it first.
    folder_ = home_.path() / "Downloads" / "VELTRA Updates" / "korvala";
    service_.set_feed(service_.korvala_feed("0.9.1", bytes_));
    service_.set_file("VELTRA_korvala_0.9.1.zip", Reply{.body = bytes_});
  }
  // EXPECT is used because ASSERT cannot return from a function with a result. After a failed
  // check the caller gets a null json instead of a dereferenced error.
  json confirmed() {
    auto answer = check("korvala", "mac", "0.8.50", true);
    EXPECT_TRUE(answer.ok());
    return answer.ok() ? (*answer)["release"] : json();
  }
  // The installed version is fixed at 0.8.50, below the offered 0.9.1, so an update is on offer
  // here. The last argument is the user's consent.
  veltra_support::Result<json> run(const json& release, bool yes = true) {
    return download("korvala", "mac", "0.8.50", release, folder_, yes);
  }
  std::filesystem::path target() const { return folder_ / "VELTRA_korvala_0.9.1.zip"; }

  testing::EnvGuard env_;
  veltra_testing::TempDir home_;
  UpdateService service_;
  std::filesystem::path folder_;
  // 200,005 bytes in all: a long run of one letter and a five-letter tail, so that a lost ending
  // changes the content as well as the length.
  std::string bytes_ = std::string(200'000, 'k') + "einde";
};

TEST_F(Download, StoresTheVerifiedFileWithItsReceiptAndHandsItBackLater) {
  const json release = confirmed();
  const auto answer = run(release);
  ASSERT_OK(answer);
  // The answer repeats the confirmed release with one addition, the path where the file was
  // stored.
  json expected_release = release;
  expected_release["path"] = target().string();
  EXPECT_EQ(*answer, (json{{"alreadyDownloaded", false},
                           {"path", target().string()},
                           {"release", expected_release},
                           {"size", bytes_.size()},
                           {"version", "0.9.1"}}));
  EXPECT_EQ(read_file(target()), bytes_);
  // Compared as exact text, which pins the compact form, the alphabetical key order and the
  // lower-case digest as well as the values.
  EXPECT_EQ(read_file(folder_ / ".veltra-update-receipts.json"),
            R"({"files":[{"name":"VELTRA_korvala_0.9.1.zip","sha256":")" +
                veltra_support::hex_lower(veltra_support::sha256(bytes_)) + R"(","size":)" +
                std::to_string(bytes_.size()) + R"(,"version":"0.9.1"}],"schema":1})");
  EXPECT_EQ(folder_names(folder_), (std::vector<std::string>{".veltra-update-receipts.json", "VELTRA_korvala_0.9.1.zip"}));
  // The last request so far is the file transfer. It has to be read before the second run below
  // adds to the log.
  const auto file_request = service_.requests().back();
  EXPECT_EQ(file_request.target, "/downloads/VELTRA_korvala_0.9.1.zip");
  EXPECT_EQ(file_request.headers.at("accept"), "application/octet-stream");

  // The count is taken between the two runs: if it stays equal, the second run found the stored
  // file good and did not transfer it again.
  const std::size_t fetched = service_.file_requests();
  const auto again = run(release);
  ASSERT_OK(again);
  EXPECT_EQ((*again)["alreadyDownloaded"], true);
  EXPECT_EQ(service_.file_requests(), fetched);
}

TEST_F(Download, RefusalsBeforeAnyTransfer) {
  const json release = confirmed();
  EXPECT_FAILS_WITH(run(release, false), "Bevestig eerst de update-download");
  json changed = release;
  changed["sha256"] = std::string(64, '0');
  EXPECT_FAILS_WITH(run(changed), "De update is gewijzigd sinds de bevestiging. Controleer opnieuw en bevestig de actuele download.");
  changed = release;
  // The feed says 200005, so 5.0 differs in value and also in number type.
  changed["size"] = 5.0;
  EXPECT_FAILS_WITH(run(changed), "De update is gewijzigd sinds de bevestiging. Controleer opnieuw en bevestig de actuele download.");
  // The installed version now equals the offered 0.9.1, and equal does not count as newer.
  EXPECT_FAILS_WITH(download("korvala", "mac", "0.9.1", release, folder_, true), "Er is geen nieuwere update beschikbaar");
  // Checked once at the end, so the zero covers all four refusals above.
  EXPECT_EQ(service_.file_requests(), 0u);
  EXPECT_FALSE(std::filesystem::exists(target()));
}

TEST_F(Download, FailedTransfersLeaveNoPartialFile) {
  const json release = confirmed();
  std::string wrong = bytes_;
  // One byte changes and the length stays 200,005, so a size check cannot notice it and the digest
  // has to.
  wrong[10] = 'x';
  // With close_delimited the end of the connection ends the body, so no length is known
  // beforehand. Then 200,006 bytes are stopped as too large, while 200,004 stay under the limit
  // and fail on the digest. With a length, 200,006 is refused as a differing size, and 1,000 bytes
  // out of an announced 200,005 count as an interrupted transfer.
  const struct {
    const char* name;
    Reply reply;
    const char* error;
  } cases[] = {
      {"wrong bytes", Reply{.body = wrong}, "Bestandscontrole mislukt; update niet bewaard"},
      {"one byte more without a length", Reply{.body = bytes_ + "!", .close_delimited = true},
       "Download groter dan verwacht; update niet bewaard"},
      {"fewer bytes without a length", Reply{.body = bytes_.substr(1), .close_delimited = true},
       "Bestandscontrole mislukt; update niet bewaard"},
      {"announced length differs", Reply{.body = bytes_ + "!"}, "De ontvangen bestandsgrootte wijkt af; update niet bewaard"},
      {"cut short", Reply{.body = bytes_.substr(0, 1000), .content_length = bytes_.size()}, "Download onderbroken"},
      {"missing", Reply{.status = 404}, "Downloadserver tijdelijk niet beschikbaar"},
      {"redirect", Reply{.status = 302, .headers = {{"Location", "/downloads/x.zip"}}},
       "Downloadserver tijdelijk niet beschikbaar"},
  };
  for (const auto& c : cases) {
    // Replaces the reply of the previous case. The feed stays as it was, so the release confirmed
    // at the start remains valid throughout the loop.
    service_.set_file("VELTRA_korvala_0.9.1.zip", c.reply);
    {
      SCOPED_TRACE(c.name);
      EXPECT_FAILS_WITH(run(release), c.error);
    }
    // A refusal may come before the folder is made, and directory_iterator throws on a missing
    // folder. If it does exist, it must hold neither a partial file nor receipts.
    if (std::filesystem::exists(folder_)) {
      EXPECT_TRUE(folder_names(folder_).empty()) << c.name;
    }
  }
}

TEST_F(Download, NeverOverwritesAFileItCannotVerify) {
  const json release = confirmed();
  std::filesystem::create_directories(folder_);
  write_file(target(), "eigen bestand");
  EXPECT_FAILS_WITH(run(release), "Er staat al een bestand met deze naam maar de controle klopt niet. Hernoem of "
                                  "verplaats het zelf; het is niet overschreven.");
  EXPECT_EQ(read_file(target()), "eigen bestand");
  // Zero transfers shows that the existing file is judged before the download starts, not when the
  // new file is put in place.
  EXPECT_EQ(service_.file_requests(), 0u);

}

// What may already lie under the release's file name: a link that points nowhere is replaced by
// the verified file (nothing is written where it points); a pipe, a device or a folder is
// refused at once, before any transfer, and stays as it was.
TEST_F(Download, WhatLiesUnderTheFinalName) {
  const json release = confirmed();
  // Where the dangling link points. It lies outside the download folder, and its absence is
  // checked after every case.
  const auto elders = home_.path() / "elders.zip";
  const struct {
    const char* name;
    // Run inside the loop, once the folder has been emptied. A failed assertion in the pipe case
    // leaves just the lambda.
    std::function<void()> make;
    bool downloads;
  } cases[] = {
      {"link to a missing file", [&] { std::filesystem::create_symlink(elders, target()); }, true},
      {"link to itself", [&] { std::filesystem::create_symlink(target().filename(), target()); }, true},
      {"named pipe", [&] { ASSERT_EQ(::mkfifo(target().c_str(), 0600), 0); }, false},
      {"link to a device that never ends", [&] { std::filesystem::create_symlink("/dev/zero", target()); }, false},
      {"folder", [&] { std::filesystem::create_directory(target()); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all deletes a link itself and does not follow it, so the device behind the link is
    // not touched when the next case starts.
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    c.make();
    // symlink_status looks at the name itself. Plain status would report a device for the
    // /dev/zero link and miss that the link had been replaced.
    const auto before = std::filesystem::symlink_status(target()).type();
    const std::size_t fetched = service_.file_requests();
    const auto answer = run(release);
    if (c.downloads) {
      ASSERT_OK(answer);
      EXPECT_EQ((*answer)["alreadyDownloaded"], false);
      // Again without following links: the name must now be a regular file, not a link leading to
      // one.
      EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(target())));
      EXPECT_EQ(read_file(target()), bytes_);
      EXPECT_EQ(receipt_entries(folder_, "korvala").size(), 1u);
      EXPECT_EQ(folder_names(folder_),
                (std::vector<std::string>{".veltra-update-receipts.json", "VELTRA_korvala_0.9.1.zip"}));
    } else {
      EXPECT_FAILS_WITH(answer, "Er staat al een bestand met deze naam maar de controle klopt niet. Hernoem of "
                                "verplaats het zelf; het is niet overschreven.");
      EXPECT_EQ(service_.file_requests(), fetched);
      EXPECT_EQ(std::filesystem::symlink_status(target()).type(), before);
      // No receipts file either: a refused download leaves no record behind.
      EXPECT_EQ(folder_names(folder_), (std::vector<std::string>{"VELTRA_korvala_0.9.1.zip"}));
    }
    EXPECT_FALSE(std::filesystem::exists(elders));
  }
}

// A verified file reached through a link is handed back as it is.
TEST_F(Download, AVerifiedFileBehindALinkIsAlreadyThere) {
  const json release = confirmed();
  std::filesystem::create_directories(folder_);
  // The good bytes lie outside the download folder, so they can be found just by following the
  // link.
  write_file(home_.path() / "bewaard.zip", bytes_);
  std::filesystem::create_symlink(home_.path() / "bewaard.zip", target());
  const auto answer = run(release);
  ASSERT_OK(answer);
  EXPECT_EQ((*answer)["alreadyDownloaded"], true);
  EXPECT_EQ(service_.file_requests(), 0u);
}

// A pipe in the receipts file's place holds nothing up: the verified file is stored and the
// receipt is reported as not saved.
TEST_F(Download, APipeForTheReceiptsFileIsNotWaitedFor) {
  const json release = confirmed();
  std::filesystem::create_directories(folder_);
  // A plain open for reading on a pipe waits until someone opens it for writing, and nobody does
  // here. Code that waited would hang this test instead of failing it.
  ASSERT_EQ(::mkfifo((folder_ / ".veltra-update-receipts.json").c_str(), 0600), 0);
  // The run reports an error although the file is in place. The receipt is written after the file,
  // and its failure does not undo the download.
  EXPECT_FAILS_WITH(run(release), "Downloadbewijs kon niet worden opgeslagen");
  EXPECT_EQ(read_file(target()), bytes_);
  EXPECT_TRUE(receipt_entries(folder_, "korvala").empty());
  // The pipe must still be there, so saving the receipt may not rename a new file over it.
  EXPECT_EQ(std::filesystem::symlink_status(folder_ / ".veltra-update-receipts.json").type(),
            std::filesystem::file_type::fifo);
}

TEST_F(Download, PrunesOnlyOldUnchangedReceiptListedFiles) {
  std::filesystem::create_directories(folder_);
  // The first file is the one to go: 31 days old, listed and unchanged. The others each miss one
  // condition, by being 29 days old, edited or not listed. The age limit thus lies between 29 and
  // 31 days.
  const struct {
    std::string name;
    std::string bytes;
    std::chrono::hours age;
    bool listed;
    bool edited;
    bool stays;
  } files[] = {
      {"VELTRA_korvala_0.8.1.zip", "oud", std::chrono::hours(31 * 24), true, false, false},
      {"VELTRA_korvala_0.8.2.zip", "recent", std::chrono::hours(29 * 24), true, false, true},
      {"VELTRA_korvala_0.8.3.zip", "bewerkt", std::chrono::hours(31 * 24), true, true, true},
      {"VELTRA_korvala_0.8.4.zip", "niet vermeld", std::chrono::hours(31 * 24), false, false, true},
  };
  json entries = json::array();
  for (const auto& f : files) {
    // An edited file gets extra text on disk, while its receipt below is made from the original
    // bytes, so size and digest both disagree.
    write_file(folder_ / f.name, f.edited ? f.bytes + " en meer" : f.bytes);
    // Has to follow the write, which would set the modification time back to now.
    set_age(folder_ / f.name, f.age);
    if (f.listed) {
      entries.push_back({{"name", f.name},
                         {"sha256", veltra_support::hex_lower(veltra_support::sha256(f.bytes))},
                         {"size", f.bytes.size()},
                         {"version", "0.8.0"}});
    }
  }
  // A receipt whose file is not on disk. It is expected to survive the pruning.
  const json gone = {{"name", "VELTRA_korvala_0.7.0.zip"}, {"sha256", std::string(64, 'b')}, {"size", 4}, {"version", "0.7.0"}};
  entries.push_back(gone);
  // An entry for another app. It is ignored on reading and therefore disappears when the list is
  // written anew.
  entries.push_back({{"name", "VELTRA_quenmar_1.0.0.zip"}, {"sha256", std::string(64, 'b')}, {"size", 4}, {"version", "1.0.0"}});
  write_file(folder_ / ".veltra-update-receipts.json", json{{"files", entries}, {"schema", 1}}.dump());

  // Pruning is not called separately; it takes place as part of a successful download.
  ASSERT_OK(run(confirmed()));
  for (const auto& f : files) EXPECT_EQ(std::filesystem::exists(folder_ / f.name), f.stays) << f.name;
  const auto kept = receipt_entries(folder_, "korvala");
  std::vector<std::string> names;
  for (const auto& entry : kept) names.push_back(entry["name"]);
  // Surviving entries keep their order and the new one is added at the end. The entry for 0.8.1
  // goes together with its file.
  EXPECT_EQ(names, (std::vector<std::string>{"VELTRA_korvala_0.8.2.zip", "VELTRA_korvala_0.8.3.zip",
                                             "VELTRA_korvala_0.7.0.zip", "VELTRA_korvala_0.9.1.zip"}));
  EXPECT_EQ(read_file(folder_ / ".veltra-update-receipts.json").find("quenmar"), std::string::npos);
}

TEST(UpdateReceipts, IgnoresForeignOrInvalidReceipts) {
  veltra_testing::TempDir dir;
  // The digest is in capitals, and the version "1" differs from the 1.0.0 in the name. The entry
  // still counts as valid.
  const json good = {{"name", "VELTRA_korvala_1.0.0.zip"}, {"sha256", std::string(64, 'C')}, {"size", 4}, {"version", "1"}};
  // Unusable receipts give an empty list, not an error. In the first two cases the braces around
  // good make an array of one, while the third passes the bare object.
  const struct {
    const char* name;
    std::string text;
    std::size_t count;
  } cases[] = {
      {"valid", json{{"files", {good}}, {"schema", 1}}.dump(), 1},
      {"schema 2", json{{"files", {good}}, {"schema", 2}}.dump(), 0},
      {"files not an array", json{{"files", good}, {"schema", 1}}.dump(), 0},
      {"not JSON", "{", 0},
      {"other app, bad size, bad name",
       json{{"files",
             {json{{"name", "VELTRA_tavendro_1.zip"}, {"sha256", std::string(64, 'c')}, {"size", 4}},
              json{{"name", "VELTRA_korvala_1.zip"}, {"sha256", std::string(64, 'c')}, {"size", 0}},
              json{{"name", "VELTRA_korvala_1.apk"}, {"sha256", std::string(64, 'c')}, {"size", 4}},
              json{{"name", "VELTRA_korvala_/1.zip"}, {"sha256", std::string(64, 'c')}, {"size", 4}}}},
             {"schema", 1}}
           .dump(),
       0},
  };
  for (const auto& c : cases) {
    write_file(dir.path() / ".veltra-update-receipts.json", c.text);
    EXPECT_EQ(receipt_entries(dir.path(), "korvala").size(), c.count) << c.name;
  }
  EXPECT_FAILS_WITH(record_owned_download(dir.path(), "korvala", dir.path() / "update.apk", good),
                    "Updatebestand buiten de beheerde downloadmap");
  // The byte 0xff cannot occur in UTF-8, and the receipts are JSON text, so such a name could not
  // be recorded. The escape ends at the dot, which is no hex digit.
  EXPECT_FAILS_WITH(record_owned_download(dir.path(), "korvala", dir.path() / "VELTRA_korvala_\xff.zip", good),
                    "Updatebestandsnaam ongeldig");
}

TEST(UpdateNames, ExpectedFilenames) {
  EXPECT_EQ(*expected_filename("korvala", "0.9.1", "mac"), "VELTRA_korvala_0.9.1.zip");
  EXPECT_EQ(*expected_filename("tavendro", "2.0.0", "windows"), "VELTRA_tavendro_2.0.0.exe");
  // The Android name carries neither app nor version, unlike the other two.
  EXPECT_EQ(*expected_filename("stavlo", "3.0.0", "android"), "update.apk");
  EXPECT_FAILS_WITH(expected_filename("korvala", "0.9.1", "linux"), "Geen download voor dit apparaat");
  // A version of two parts is refused with the same message as an unknown app.
  EXPECT_FAILS_WITH(expected_filename("korvala", "0.9", "mac"), "App-update niet herkend");
  EXPECT_FAILS_WITH(expected_filename("onbekend", "0.9.1", "mac"), "App-update niet herkend");
  // No platform is passed, so both .zip and .exe are accepted for an app; the Android extension is
  // not.
  EXPECT_TRUE(managed_name("korvala", "VELTRA_korvala_0.9.1.exe"));
  EXPECT_FALSE(managed_name("korvala", "VELTRA_korvala_0.9.1.apk"));
  EXPECT_FALSE(managed_name("korvala", "VELTRA_quenmar_0.9.1.zip"));
  EXPECT_FALSE(managed_name("korvala", "VELTRA_korvala_x\\y.zip"));
}

TEST(UpdateAndroid, KeepsTheNewFolderAndTheTwoNewestOthers) {
  veltra_testing::TempDir dir;
  // The age is set last, because adding files to a folder renews its modification time.
  const auto make = [&](const std::string& name, std::chrono::hours age, bool extra = false) {
    const auto folder = dir.path() / name;
    std::filesystem::create_directories(folder);
    write_file(folder / "update.apk", "apk");
    if (extra) write_file(folder / "notes.txt", "x");
    set_age(folder, age);
    return folder;
  };
  const std::string u = "update-";
  // At 100 hours this is the oldest folder, so it can survive only as the one named in the call,
  // not by its age.
  const auto fresh = make(u + veltra_support::uuid_v4(), std::chrono::hours(100));
  const auto newest = make(u + veltra_support::uuid_v4(), std::chrono::hours(1));
  const auto second = make(u + veltra_support::uuid_v4(), std::chrono::hours(2));
  const auto third = make(u + veltra_support::uuid_v4(), std::chrono::hours(3));
  const auto fourth = make(u + veltra_support::uuid_v4(), std::chrono::hours(4));
  // Too old for the two places, but it holds a file besides the package, and that keeps it.
  const auto busy = make(u + veltra_support::uuid_v4(), std::chrono::hours(50), true);
  const auto not_uuid = make("update-oud", std::chrono::hours(60));
  // The link has a well-formed name and leads to the fourth folder. It must not take one of the
  // two places from newest or second.
  std::filesystem::create_directory_symlink(fourth, dir.path() / (u + veltra_support::uuid_v4()));

  prune_android_cache(dir.path(), fresh / "update.apk");
  EXPECT_TRUE(std::filesystem::exists(fresh / "update.apk"));
  EXPECT_TRUE(std::filesystem::exists(newest / "update.apk"));
  EXPECT_TRUE(std::filesystem::exists(second / "update.apk"));
  // The folders of 3 and 4 hours are the ones to go: they have a valid name and no extra file, and
  // the 1 and 2 hour folders fill both places.
  EXPECT_FALSE(std::filesystem::exists(third));
  EXPECT_FALSE(std::filesystem::exists(fourth));
  EXPECT_TRUE(std::filesystem::exists(busy / "update.apk"));
  EXPECT_TRUE(std::filesystem::exists(not_uuid / "update.apk"));
}

}  // namespace
}  // namespace veltra_network::updates
