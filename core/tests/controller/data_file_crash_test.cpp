// Kills a process many times while it saves the data file in a loop: what is left on disk must
// always be a whole old or new version, never a torn mix of both.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include <gtest/gtest.h>

#include <korvala_core/controller.hpp>
#include <veltra_support/testing/matchers.hpp>

namespace {

// The child: saves two versions in turn until it is killed; tells the parent after the first.
[[noreturn]] void save_forever(const std::filesystem::path& data_file, int ready_fd) {
  auto created = korvala_core::Controller::create(data_file);
  if (!created) ::_exit(3);
  auto controller = std::move(created).value();
  for (int i = 0; i < 20; ++i) {
    controller.data.song_display["Nummer " + std::to_string(i)].next_title = std::string(80, 'x');
  }
  for (unsigned round = 0;; ++round) {
    const std::string song = round % 2 == 0 ? "Versie A" : "Versie B";
    controller.data.song = song;
    controller.data.songs = {song};
    if (!controller.save().ok()) ::_exit(4);
    if (round == 0) {
      const char byte = 1;
      if (::write(ready_fd, &byte, 1) != 1) ::_exit(5);
    }
  }
}

TEST(DataFileCrash, KilledMidSaveLeavesTheOldOrTheNewFile) {
  veltra_testing::TempDir dir;
  const auto data_file = dir.path() / "mixes.json";
  auto clock = veltra_support::system_clock();
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> delay_ms(0, 200);
  for (int round = 0; round < 12; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      save_forever(data_file, ready[1]);
    }
    ::close(ready[1]);
    char byte = 0;
    const bool saved_once = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    clock->sleep_for(std::chrono::milliseconds(delay_ms(random)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(saved_once) << "the saving process ended with " << status;
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    auto loaded = korvala_core::Controller::create(data_file);
    ASSERT_OK(loaded);
    ASSERT_FALSE(loaded->storage_warning.has_value()) << "round " << round << ": " << *loaded->storage_warning;
    EXPECT_TRUE(loaded->data.song == "Versie A" || loaded->data.song == "Versie B") << loaded->data.song;
    auto rewritten = veltra_support::record::write_text(loaded->data, veltra_support::record::Layout::kIndented);
    ASSERT_OK(rewritten);
    EXPECT_EQ(*rewritten, veltra_testing::read_file(data_file));
  }
}

}  // namespace
