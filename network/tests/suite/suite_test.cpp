/*
 * Checks how a device keeps its fixed band identity in a folder: a current copy, the copy before
 * it, and a lock file used while a member is replaced. Loading prefers the current copy and falls
 * back to the previous one. Saving creates a copy but does not change an existing identity;
 * changing the member needs a higher revision and moves the old copy aside. Refusals must leave
 * the folder as it was, so many tests compare its whole content before and after. The last test
 * covers where the Tavendro copy is looked for.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include <veltra_network/suite.hpp>
#include <veltra_network/testing/companion_doubles.hpp>
#include <veltra_support/files.hpp>
#include <veltra_support/testing/matchers.hpp>

namespace veltra_network::suite {
namespace {

const std::string kInstallation = "0b8a3c1e-7d2f-4e5a-9b6c-1d2e3f4a5b6c";
// The device id is in upper case with braces and the installation id is plain, so both notations
// have to be accepted.
const std::string kDevice = "{0B8A3C1E-7D2F-4E5A-9B6C-1D2E3F4A5B6D}";

// The extra text is pasted in just before the closing brace, so it must bring its own leading
// comma. That also allows repeated keys, which a JSON object in memory could not hold.
std::string profile_text(const std::string& extra = "", int version = 1, const std::string& member = "Velko") {
  return R"({"version":)" + std::to_string(version) + R"(,"namespace":"veltra","member":")" + member +
         R"(","installation_id":")" + kInstallation + R"(","device_id":")" + kDevice + "\"" + extra + "}";
}

TEST(BandIdentity, LoadsTheCopyOrItsPredecessor) {
  veltra_testing::TempDir dir;
  auto none = load(dir.path());
  ASSERT_OK(none);
  // No copy at all is a normal result without a value, not an error.
  EXPECT_FALSE(none->has_value());

  // With just the previous copy present, that one is in force.
  std::ofstream(dir.path() / "suite-profile.previous") << profile_text(R"(,"revision":4)");
  auto previous = load(dir.path());
  ASSERT_OK(previous);
  ASSERT_TRUE(previous->has_value());
  EXPECT_EQ((*previous)->revision, 4u);

  std::ofstream(dir.path() / "suite-profile.json") << profile_text();
  auto current = load(dir.path());
  ASSERT_OK(current);
  EXPECT_EQ((*current)->member, "Velko");
  // The current copy wins although its revision is lower: it has no revision key and so counts as
  // 0, against 4 in the previous copy. The choice goes by file, not by number.
  EXPECT_EQ((*current)->revision, 0u);
  // The id comes back as written, with its braces and capitals.
  EXPECT_EQ((*current)->device_id, kDevice);
}

TEST(BandIdentity, RefusesWhatItCannotUse) {
  veltra_testing::TempDir dir;
  // Two kinds of refusal are kept apart. A text with the wrong size or keys is an invalid file; a
  // well-formed one with values outside the rules does not belong to a valid user. The 4,097-byte
  // text is a valid profile padded with spaces, so its length is the sole reason to refuse it. A
  // repeated member key must be noticed, since a plain JSON parse would quietly keep one of the
  // two.
  const struct {
    const char* name;
    std::string text;
    const char* error;
  } cases[] = {
      {"4,097 bytes", profile_text() + std::string(4097 - profile_text().size(), ' '),
       "Bandidentiteit ongeldig; niets vervangen"},
      {"seventh key", profile_text(R"(,"extra":1)"), "Bandidentiteit ongeldig; niets vervangen"},
      {"repeated key", profile_text(R"(,"member":"Zeft")"), "Bandidentiteit ongeldig; niets vervangen"},
      {"version 2", profile_text("", 2), "De bandtoegang hoort niet bij een geldige vaste gebruiker"},
      {"member in lower case", profile_text("", 1, "velko"), "De bandtoegang hoort niet bij een geldige vaste gebruiker"},
      {"revision 2^53", profile_text(R"(,"revision":9007199254740992)"),
       "De bandtoegang hoort niet bij een geldige vaste gebruiker"},
  };
  for (const auto& c : cases) {
    // Each case replaces the whole file, so nothing of a longer earlier text stays behind.
    std::ofstream(dir.path() / "suite-profile.json", std::ios::trunc) << c.text;
    SCOPED_TRACE(c.name);
    EXPECT_FAILS_WITH(load(dir.path()), c.error);
  }
  std::filesystem::remove(dir.path() / "suite-profile.json");
  // A directory under the file's name exists but cannot be read as a file. It must not pass for a
  // missing copy, because a new identity could then be created.
  std::filesystem::create_directory(dir.path() / "suite-profile.json");
  EXPECT_FAILS_WITH(load(dir.path()), "Bestaande bandidentiteit niet leesbaar; niets vervangen");
}


// The defaults give the Velko identity at revision 0, which matches kVelkoText byte for byte once
// saved.
Profile identity(const std::string& member = "Velko", std::uint64_t revision = 0) {
  return Profile{.version = 1,
                 .revision = revision,
                 .namespace_name = "veltra",
                 .member = member,
                 .installation_id = kInstallation,
                 .device_id = kDevice};
}

std::string bytes_of(const std::filesystem::path& path) { return veltra_testing::read_file(path); }

// Every name in the folder but the lock file, with its bytes.
std::map<std::string, std::string> contents(const std::filesystem::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const auto name = entry.path().filename().string();
    // The lock file stays behind after a replacement. Leaving it out lets a comparison say whether
    // the identity files themselves changed.
    if (name != ".suite-edit.lock") out[name] = bytes_of(entry.path());
  }
  return out;
}

// Built from the two id constants above, which have to be defined earlier in this file to be
// initialised first.
const std::string kVelkoText = R"({"version":1,"namespace":"veltra","member":"Velko","installation_id":")" +
                               kInstallation + R"(","device_id":")" + kDevice + R"("})";

TEST(BandIdentity, SaveCreatesTheCopyOnceAndKeepsIt) {
  veltra_testing::TempDir dir;
  // Neither "a" nor "b" exists yet, so save has to create the whole path.
  const auto folder = dir.path() / "a" / "b";
  ASSERT_OK(save(folder, identity()));
  // Revision 0 is written without the key.
  EXPECT_EQ(bytes_of(folder / "suite-profile.json"), kVelkoText);
  struct stat st {};
  ASSERT_EQ(::stat((folder / "suite-profile.json").c_str(), &st), 0);
  // The file may be read and written by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(contents(folder).size(), 1u) << "no temporary file left";

  // Saving the same identity again succeeds and changes nothing, so callers can repeat it.
  EXPECT_OK(save(folder, identity()));
  EXPECT_FAILS_WITH(save(folder, identity("Zeft")),
                    "Dit toestel heeft al een andere vaste bandidentiteit. Bestaande gegevens blijven behouden.");
  // An invalid member is refused for its own sake, before the clash with the existing copy is
  // reported.
  EXPECT_FAILS_WITH(save(folder, identity("admin")), "De bandtoegang hoort niet bij een geldige vaste gebruiker");
  EXPECT_EQ(contents(folder), (std::map<std::string, std::string>{{"suite-profile.json", kVelkoText}}));

  // A file that is not a profile stops the save and stays as it was.
  std::ofstream(folder / "suite-profile.json", std::ios::trunc) << profile_text(R"(,"extra":1)");
  EXPECT_FAILS_WITH(save(folder, identity()), "Bandidentiteit ongeldig; niets vervangen");
  EXPECT_EQ(bytes_of(folder / "suite-profile.json"), profile_text(R"(,"extra":1)"));
}

TEST(BandIdentity, ConcurrentCreatorsEndWithOneCopy) {
  // The outcome depends on how the threads interleave, so the race is run in twenty fresh folders.
  for (int round = 0; round < 20; ++round) {
    veltra_testing::TempDir dir;
    veltra_support::Status first, second;
    std::thread a([&] { first = save(dir.path(), identity("Velko")); });
    std::thread b([&] { second = save(dir.path(), identity("Zeft")); });
    a.join();
    b.join();
    // Exactly one of the two may succeed. Both succeeding would mean that one identity was lost
    // without notice.
    ASSERT_NE(first.ok(), second.ok());
    const auto& refused = first.ok() ? second : first;
    // The loser may find the finished copy at its first look, or see it appear while creating its
    // own. Both texts are correct, depending on timing.
    EXPECT_TRUE(refused.error() == "Bandidentiteit is intussen gewijzigd; niets vervangen" ||
                refused.error() == "Dit toestel heeft al een andere vaste bandidentiteit. Bestaande gegevens blijven behouden.")
        << refused.error();
    auto copy = load(dir.path());
    ASSERT_OK(copy);
    // The copy on disk must belong to the thread that was told it succeeded.
    EXPECT_EQ((*copy)->member, first.ok() ? "Velko" : "Zeft");
    EXPECT_EQ(contents(dir.path()).size(), 1u);
  }
}

TEST(BandIdentity, ReplaceMemberKeepsThePreviousCopy) {
  veltra_testing::TempDir dir;
  ASSERT_OK(save(dir.path(), identity()));
  ASSERT_OK(replace_member(dir.path(), identity(), identity("Zeft", 1)));
  // The old copy moves on byte for byte, so it can still be loaded if the current one is gone.
  EXPECT_EQ(bytes_of(dir.path() / "suite-profile.previous"), kVelkoText);
  const std::string zeft = R"({"version":1,"revision":1,"namespace":"veltra","member":"Zeft","installation_id":")" +
                           kInstallation + R"(","device_id":")" + kDevice + R"("})";
  EXPECT_EQ(bytes_of(dir.path() / "suite-profile.json"), zeft);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / ".suite-edit.lock"));

  const auto before = contents(dir.path());
  Profile other_device = identity("Velko", 2);
  // This id is well formed and the revision is higher, which leaves the changed device as the only
  // reason for refusal.
  other_device.device_id = "0b8a3c1e-7d2f-4e5a-9b6c-1d2e3f4a5b6e";
  // At this point the disk holds Zeft at revision 1. Most rows name that as the current identity
  // and spoil the next one. The stale row does the reverse: Velko 0 to Vrosk 2 would be a proper
  // step, but the disk has moved on since.
  const struct {
    const char* name;
    Profile current;
    Profile next;
    const char* error;
  } refusals[] = {
      {"same revision", identity("Zeft", 1), identity("Velko", 1), "Naamwissel hoort niet bij dezelfde bestaande bandtoegang"},
      {"lower revision", identity("Zeft", 1), identity("Velko", 0), "Naamwissel hoort niet bij dezelfde bestaande bandtoegang"},
      {"another device", identity("Zeft", 1), other_device, "Naamwissel hoort niet bij dezelfde bestaande bandtoegang"},
      {"invalid next", identity("Zeft", 1), identity("Tolvane ", 2), "De bandtoegang hoort niet bij een geldige vaste gebruiker"},
      {"stale current", identity("Velko", 0), identity("Vrosk", 2), "De vaste gebruiker is intussen gewijzigd"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    EXPECT_FAILS_WITH(replace_member(dir.path(), c.current, c.next), c.error);
    // Checked after each refusal, so a half-done replacement cannot be hidden by the next case.
    EXPECT_EQ(contents(dir.path()), before);
  }
}

TEST(BandIdentity, ReplaceMemberRefusesWhileTheLockIsHeldElsewhere) {
  veltra_testing::TempDir dir;
  ASSERT_OK(save(dir.path(), identity()));
  // A lock of its own open file, as another process holds it.
  veltra_support::UniqueFd other(::open((dir.path() / ".suite-edit.lock").c_str(), O_RDWR | O_CREAT, 0666));
  ASSERT_TRUE(other.valid());
  // An flock lock belongs to the open file, not to the process, so the lock taken through this
  // descriptor also blocks the one that replace_member opens in the same process.
  ASSERT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
  const auto before = contents(dir.path());
  EXPECT_FAILS_WITH(replace_member(dir.path(), identity(), identity("Zeft", 1)), "Bandidentiteit wordt al bijgewerkt");
  EXPECT_EQ(contents(dir.path()), before);
  // Closing the descriptor releases the lock. The lock file itself stays, and its mere presence
  // must not block the next replacement.
  other.reset();
  EXPECT_OK(replace_member(dir.path(), identity(), identity("Zeft", 1)));
}

TEST(BandIdentity, ReplaceMemberAfterAStopBetweenTheRenames) {
  // Only the previous copy is left, and it is the identity in force: it stays, and the new copy
  // takes the free name.
  veltra_testing::TempDir dir;
  std::ofstream(dir.path() / "suite-profile.previous") << kVelkoText;
  ASSERT_OK(replace_member(dir.path(), identity(), identity("Zeft", 1)));
  // Moving a current copy aside is impossible here because there is none; the previous copy must
  // not be lost in that step.
  EXPECT_EQ(bytes_of(dir.path() / "suite-profile.previous"), kVelkoText);
  auto copy = load(dir.path());
  ASSERT_OK(copy);
  EXPECT_EQ(**copy, identity("Zeft", 1));
}

TEST(BandIdentity, AdoptRevisionBringsTheCopyToTheIdentity) {
  veltra_testing::TempDir dir;
  // An empty folder takes the identity as it is, even at revision 3; there is no need to start at
  // 0.
  ASSERT_OK(adopt_revision(dir.path(), identity("Vrosk", 3)));
  const auto first = contents(dir.path());
  EXPECT_EQ(first.size(), 1u);
  ASSERT_OK(adopt_revision(dir.path(), identity("Vrosk", 3)));
  EXPECT_EQ(contents(dir.path()), first) << "an identical identity writes nothing";
  // Neither creating the copy nor finding it identical takes the edit lock. The folder listing
  // leaves that file out, so it is checked by itself.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / ".suite-edit.lock"));

  ASSERT_OK(adopt_revision(dir.path(), identity("Zeft", 5)));
  EXPECT_EQ(**load(dir.path()), identity("Zeft", 5));
  // A higher revision follows the same path as a replacement, so the copy of Vrosk becomes the
  // previous one.
  EXPECT_EQ(bytes_of(dir.path() / "suite-profile.previous"), first.at("suite-profile.json"));
  // Revision 4 is behind the 5 on disk, so adopting cannot turn the identity back.
  EXPECT_FAILS_WITH(adopt_revision(dir.path(), identity("Velko", 4)),
                    "Naamwissel hoort niet bij dezelfde bestaande bandtoegang");
}

TEST(BandIdentity, TavendroCopyFollowsTheEnvironmentThenTheHook) {
  veltra_testing::TempDir show, home;
  // Only the show folder gets a copy, while home stays empty. The results below therefore tell
  // which of the two was read.
  ASSERT_OK(save(show.path(), identity("Dirvo-Kast", 7)));
  {
    testing::EnvGuard env;
    env.clear_app_environment();
    env.set("HOME", home.path().string());
    env.set("VELTRA_SHOW_DATA", show.path().string());
    // Both variables are set here, and the show folder wins: a lookup in /nonexistent would not
    // find Dirvo-Kast.
    env.set("KORVALA_NATIVE_DATA", "/nonexistent");
    auto shown = tavendro_profile();
    ASSERT_OK(shown);
    EXPECT_EQ(**shown, identity("Dirvo-Kast", 7));

    env.unset("VELTRA_SHOW_DATA");
    // With a private data folder for Korvala the lookup refuses instead of falling through to
    // HOME, so a test setup does not read the installed app's data.
    EXPECT_FAILS_WITH(tavendro_profile(), "Eigen testomgeving: geen geïnstalleerde Tavendro-gegevens lezen");

    env.unset("KORVALA_NATIVE_DATA");
    auto installed = tavendro_profile();
    ASSERT_OK(installed);
    EXPECT_FALSE(installed->has_value()) << "an empty HOME has no Tavendro copy";
    env.unset("HOME");
    // Without HOME there is no place to look, which is an error and not an empty result.
    EXPECT_FAILS_WITH(tavendro_profile(), "Lokale appopslag niet beschikbaar");
  }

  // A source can be set once. It comes last in this test, as nothing here takes it away again.
  ASSERT_TRUE(set_source([] { return veltra_support::Result<std::optional<Profile>>(std::optional(identity("velko"))); }));
  EXPECT_FALSE(set_source([] { return veltra_support::Result<std::optional<Profile>>(std::nullopt); }));
  // The first source is still in use, as the second would have given no profile and no error. What
  // a source returns is validated like a file, so lower-case "velko" is refused.
  EXPECT_FAILS_WITH(tavendro_profile(), "De bandtoegang hoort niet bij een geldige vaste gebruiker");
}

}  // namespace
}  // namespace veltra_network::suite
