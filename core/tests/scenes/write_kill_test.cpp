// A child process loops the core's crash-safe writers on growing content (a plain crash-safe
// write, the listen-along journal's commit and the scene catalog's insert) and is killed with
// SIGKILL at random moments, inside a write as often as between two. After every kill each file
// must hold a whole version: the last one the child recorded as written, or the next one.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include <korvala_core/iem/manager.hpp>
#include <korvala_core/scenes/catalog.hpp>
#include <korvala_core/scenes/durable.hpp>
#include <veltra_support/files.hpp>
#include <veltra_support/testing/child_process.hpp>
#include <veltra_support/testing/matchers.hpp>

#include "iem/session_fixture.hpp"
#include "scenes/scene_samples.hpp"

namespace korvala_core::scenes {
namespace {

using veltra_testing::read_file;

constexpr const char* kFolderVariable = "KORVALA_WRITE_KILL_DIR";

// Round n of each writer: content that grows with n and names n, so a whole file tells its round.
std::string plain_content(unsigned round) {
  std::string text = "ronde " + std::to_string(round) + "\n";
  for (unsigned i = 0; i < round; ++i) text += std::string(4095, static_cast<char>('a' + i % 26)) + "\n";
  return text;
}

std::string network_name(unsigned round) { return std::to_string(round) + std::string(round % 90, 'x'); }

iem::Session journal_session(unsigned round) {
  iem::Session session = iem::testing::session_of("Zeft", "Velko", round % 2 == 0 ? "listening" : "switching");
  session.identity[0] = network_name(round);
  return session;
}

Backup round_backup(unsigned round) {
  Backup backup = testing::sample_backup(testing::sample_scn(), 1765000000000 + round);
  backup.name = "Ronde " + std::to_string(round);
  return backup;
}

// The child: writes round 1, 2, ... with each writer in turn and appends "<writer> <round>" to
// "progress" after each write returned (one append each, so a kill never tears a line).
TEST(WriteKillChild, LoopsTheWriters) {
  const char* folder_text = std::getenv(kFolderVariable);
  if (folder_text == nullptr) GTEST_SKIP() << "runs only as the child of WriteKill";
  const std::filesystem::path folder = folder_text;
  veltra_support::UniqueFd progress(
      ::open((folder / "progress").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  ASSERT_TRUE(progress.valid());
  const auto record = [&](const char* writer, unsigned round) {
    const std::string line = std::string(writer) + " " + std::to_string(round) + "\n";
    ASSERT_EQ(::write(progress.get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
  };
  iem::Manager manager = iem::Manager::open(folder / "iem-recovery.json");
  auto opened = Catalog::open(folder / "scene-backups");
  ASSERT_OK(opened);
  Catalog catalog = std::move(opened).value();
  for (unsigned round = 1;; ++round) {
    ASSERT_OK(durable(folder / "plain.txt", plain_content(round)));
    record("plain", round);
    ASSERT_OK(manager.commit(journal_session(round)));
    record("journal", round);
    ASSERT_OK(catalog.insert(round_backup(round), true, 0));
    record("catalog", round);
  }
}

class WriteKill : public ::testing::Test {
 protected:
  // The last round each writer recorded.
  static std::map<std::string, unsigned> recorded(const std::filesystem::path& folder) {
    std::map<std::string, unsigned> last;
    std::istringstream lines(read_file(folder / "progress"));
    std::string writer;
    unsigned round = 0;
    while (lines >> writer >> round) last[writer] = round;
    return last;
  }

  // Starts the child in `folder`, lets it write at least one round of each, then kills it after
  // a random pause.
  void run_and_kill(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    const pid_t pid = veltra_testing::spawn_test_case("WriteKillChild.LoopsTheWriters", {{kFolderVariable, folder.string()}});
    ASSERT_GE(pid, 0);
    auto clock = veltra_support::system_clock();
    const auto give_up = clock->steady_now() + std::chrono::seconds(120);
    bool exited = false;
    while (recorded(folder)["catalog"] == 0 && clock->steady_now() < give_up) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        exited = true;
        break;
      }
      clock->sleep_for(std::chrono::milliseconds(1));
    }
    if (!exited) clock->sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 200)(random)));
    ::kill(pid, SIGKILL);
    int status = 0;
    if (!exited) {
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    }
    ASSERT_FALSE(exited) << "the child ended by itself";
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  }

  std::mt19937 random{std::random_device{}()};
  veltra_testing::TempDir dir;
};

TEST_F(WriteKill, EveryFileHoldsAWholeRecordedOrNextVersion) {
  for (int run = 0; run < 12; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const auto folder = dir.path() / ("run-" + std::to_string(run));
    run_and_kill(folder);
    if (HasFatalFailure()) return;
    auto last = recorded(folder);
    ASSERT_GE(last["catalog"], 1u);
    SCOPED_TRACE("recorded plain " + std::to_string(last["plain"]) + ", journal " + std::to_string(last["journal"]) +
                 ", catalog " + std::to_string(last["catalog"]));

    const std::string plain = read_file(folder / "plain.txt");
    EXPECT_TRUE(plain == plain_content(last["plain"]) || plain == plain_content(last["plain"] + 1))
        << plain.size() << " bytes: " << plain.substr(0, 20);

    const iem::Manager manager = iem::Manager::open(folder / "iem-recovery.json");
    ASSERT_FALSE(manager.load_error) << *manager.load_error;
    ASSERT_TRUE(manager.session);
    const std::string name = manager.session->identity.at(0);
    EXPECT_TRUE(name == network_name(last["journal"]) || name == network_name(last["journal"] + 1)) << name;

    auto catalog = Catalog::open(folder / "scene-backups");
    ASSERT_OK(catalog);
    const auto& entries = catalog->index().entries;
    const std::size_t count = entries.size();
    EXPECT_TRUE(count == last["catalog"] || count == last["catalog"] + 1) << count;
    std::set<std::string> names;
    for (const auto& [id, entry] : entries) {
      names.insert(entry.backup.name);
      EXPECT_EQ(read_file(catalog->scene_file(id)), entry.backup.scn) << entry.backup.name;
    }
    for (unsigned round = 1; round <= count; ++round) {
      EXPECT_EQ(names.count("Ronde " + std::to_string(round)), 1u) << round;
    }
  }
}

}  // namespace
}  // namespace korvala_core::scenes
