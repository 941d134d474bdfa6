// A real process running the Controller is killed with SIGKILL at random moments of a scene
// restore and of scene captures; the next start must find an untorn catalog, no scene file that
// differs from its listing, and a journal that never claims a verified restore.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <random>
#include <sstream>

#include <korvala_core/controller.hpp>
#include <veltra_support/files.hpp>
#include <veltra_support/testing/child_process.hpp>
#include <veltra_support/testing/matchers.hpp>
#include <x32sim/simulator.hpp>

namespace korvala_core::testing {
namespace {

using nlohmann::json;
using veltra_testing::read_file;

constexpr const char* kModeVariable = "KORVALA_SCENE_KILL_MODE";

// The child: connects to the simulator at 127.0.0.1:$KORVALA_SCENE_KILL_PORT and restores or
// captures until it is killed. A manual clock makes the pauses free, so the run is fast. Around
// each restore it appends "restore <id>" (before the call) and "verified <id>" (after its answer)
// to "progress" in the folder, one append each.
void run_child(const std::string& mode) {
  const std::filesystem::path folder = std::getenv("KORVALA_SCENE_KILL_DIR");
  veltra_support::UniqueFd progress(
      ::open((folder / "progress").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  ASSERT_TRUE(progress.valid());
  const auto record = [&](const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(::write(progress.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  };
  const auto port = static_cast<std::uint16_t>(std::atoi(std::getenv("KORVALA_SCENE_KILL_PORT")));
  auto clock = std::make_shared<veltra_support::ManualClock>();
  // The restore asks the recording link; kept dark, its worker does not sleep on this clock.
  ::setenv("KORVALA_HEADLESS", "1", 1);
  auto made = Controller::create(folder / "mixes.json", clock);
  ASSERT_OK(made);
  Controller& c = *made;
  c.data.device_role = "admin";
  ASSERT_OK(c.save());
  auto paired = c.api("pair", json{{"pin", "admin"}}, std::nullopt, std::nullopt);
  ASSERT_OK(paired);
  const std::optional<std::string> token = (*paired)["token"].get<std::string>();
  ASSERT_OK(c.connect_target("admin", "127.0.0.1", osc::Ipv4::loopback(), port, false));
  for (;;) {
    auto saved = c.api("scene/capture", json{{"name", "Proef"}}, token, std::nullopt);
    ASSERT_OK(saved);
    if (mode != "restore") continue;
    const json id = (*saved)["id"];
    auto shown = c.api("scene/restore-preview", json{{"id", id}}, token, std::nullopt);
    ASSERT_OK(shown);
    record("restore " + id.get<std::string>());
    auto restored =
        c.api("scene/restore", json{{"id", id}, {"ticket", (*shown)["ticket"]}, {"confirm", true}}, token, std::nullopt);
    ASSERT_OK(restored);
    record("verified " + id.get<std::string>());
    ASSERT_OK(c.connect_target("admin", "127.0.0.1", osc::Ipv4::loopback(), port, false));
  }
}

TEST(SceneKillChild, Run) {
  const char* mode = std::getenv(kModeVariable);
  if (mode == nullptr) GTEST_SKIP() << "runs only as the child of SceneKill";
  run_child(mode);
}

class SceneKill : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = x32sim::Simulator::start();
    ASSERT_TRUE(started.ok()) << started.error().message;
    sim = std::move(*started);
  }

  // Counted under the simulator's lock, without copying its log.
  std::size_t count(std::string_view address) const {
    std::size_t n = 0;
    sim->with_state([&](x32sim::SimState& state) {
      for (const auto& entry : state.log) n += entry.address == address;
    });
    return n;
  }

  // Starts the child and kills it once the simulator saw `at` messages to `address`.
  void run_and_kill(const std::string& mode, std::string_view address, std::size_t at) {
    sim->clear_log();
    const pid_t pid = veltra_testing::spawn_test_case(
        "SceneKillChild.Run", {{kModeVariable, mode},
                               {"KORVALA_SCENE_KILL_DIR", dir.path().string()},
                               {"KORVALA_SCENE_KILL_PORT", std::to_string(sim->port())}});
    ASSERT_GE(pid, 0);
    auto clock = veltra_support::system_clock();
    const auto give_up = clock->steady_now() + std::chrono::seconds(120);
    bool exited = false;
    while (count(address) < at && clock->steady_now() < give_up) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        exited = true;
        break;
      }
      clock->sleep_for(std::chrono::milliseconds(2));
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    if (!exited) ::waitpid(pid, &status, 0);
    ASSERT_FALSE(exited) << "the child ended by itself";
    ASSERT_GE(count(address), at) << "the child did not get that far in time";
  }

  // The state a restart finds: the catalog opens, every listed scene file is whole, and the
  // journal is never left claiming more than happened.
  json restart_and_check() {
    auto made = Controller::create(dir.path() / "mixes.json");
    EXPECT_TRUE(made.ok());
    if (!made.ok()) return json();
    const Controller& c = *made;
    EXPECT_FALSE(c.scenes.load_error().has_value()) << *c.scenes.load_error();
    for (const auto& [id, entry] : c.scenes.index().entries) {
      EXPECT_EQ(read_file(c.scenes.scene_file(id)), entry.backup.scn) << id;
    }
    const auto journal_file = c.scenes.journal_file();
    if (!std::filesystem::exists(journal_file)) return json();
    return json::parse(read_file(journal_file));
  }

  std::mt19937 random{std::random_device{}()};
  veltra_testing::TempDir dir;
  std::unique_ptr<x32sim::Simulator> sim;
};

// The child's last "restore" or "verified" line, split into its word and the backup id, and
// how many restores it began.
struct RestoreRecord {
  std::string word;
  std::string id;
  std::size_t begun = 0;
  std::string verified_before;  // the id of the restore verified before the last one began
};

RestoreRecord last_restore(const std::filesystem::path& progress) {
  RestoreRecord last;
  std::istringstream lines(read_file(progress));
  std::string word, id;
  while (lines >> word >> id) {
    if (word == "restore" && last.word == "verified") last.verified_before = last.id;
    last.word = word;
    last.id = id;
    last.begun += word == "restore";
  }
  return last;
}

TEST_F(SceneKill, RestoreKilledAtRandomMoments) {
  for (int round = 0; round < 3; ++round) {
    const std::size_t at = std::uniform_int_distribution<std::size_t>(1, 2116)(random);
    SCOPED_TRACE("killed after " + std::to_string(at) + " node writes");
    std::filesystem::remove(dir.path() / "progress");
    run_and_kill("restore", "/", at);
    const RestoreRecord last = last_restore(dir.path() / "progress");
    ASSERT_EQ(last.word.empty(), false) << "the child began no restore";
    const json journal = restart_and_check();
    ASSERT_TRUE(journal.is_object());
    if (last.word == "restore" && journal["id"] != last.id) {
      // Killed during the safety capture of a later restore: the journal still tells the one
      // before it, which ended verified.
      EXPECT_EQ(journal["id"], last.verified_before);
      EXPECT_EQ(journal["status"], "verified");
      EXPECT_EQ(count("/"), (last.begun - 1) * 2117);
    } else if (last.word == "verified") {
      // The kill came after the restore answered: the journal says so.
      EXPECT_EQ(journal["id"], last.id);
      EXPECT_EQ(journal["status"], "verified");
      EXPECT_TRUE(journal["error"].is_null());
    } else if (journal["status"] == "verified") {
      // Killed between the journal's last write and the child's record: every node was written.
      EXPECT_EQ(count("/"), last.begun * 2117);
    } else {
      EXPECT_EQ(journal["status"], "interrupted");
      EXPECT_TRUE(journal["error"].is_string());
    }
    EXPECT_TRUE(journal["safety_id"].is_string());
    // The safety backup named by the journal was stored before the first write.
    auto made = Controller::create(dir.path() / "mixes.json");
    ASSERT_OK(made);
    EXPECT_TRUE(made->scenes.get(journal["safety_id"]).ok());
  }
}

TEST_F(SceneKill, CaptureKilledAtRandomMoments) {
  for (int round = 0; round < 3; ++round) {
    const std::size_t at = std::uniform_int_distribution<std::size_t>(1, 3 * 2117)(random);
    SCOPED_TRACE("killed after " + std::to_string(at) + " node reads");
    run_and_kill("capture", "/node", at);
    const json journal = restart_and_check();
    if (journal.is_object()) {
      EXPECT_NE(journal["status"], "verified");
    }
  }
}

}  // namespace
}  // namespace korvala_core::testing
