// Two processes against one data folder, with the test helper program standing in for the app.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>

#include <veltra_network/companion.hpp>
#include <veltra_network/tcp.hpp>
#include <veltra_support/testing/matchers.hpp>

#include "companion_test_support.hpp"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace veltra_network::companion {
namespace {

using testing::EnvGuard;
using veltra_testing::TempDir;

// A helper process with pipes on its standard streams.
class Process {
 public:
  // Starts the helper with the given arguments and this process's environment, changed by the
  // overrides and removals. Failures are recorded as test failures and do not throw.
  Process(const std::vector<std::string>& args, const std::map<std::string, std::string>& env_overrides,
          const std::vector<std::string>& env_removals = {}) {
    int in[2], out[2], err[2];
    // Close-on-exec keeps the original pipe ends out of the helper, while the copies made by dup2
    // stay open there. If the helper inherited the write end of its own input, close_stdin would
    // not bring it an end of file.
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      // Overridden names are left out here and added once below, so that no name occurs twice.
      if (env_overrides.count(name) || std::find(env_removals.begin(), env_removals.end(), name) != env_removals.end()) {
        continue;
      }
      env_text.push_back(entry);
    }
    for (const auto& [name, value] : env_overrides) env_text.push_back(name + "=" + value);
    std::vector<char*> envp;
    // The pointers refer into env_text, so they are taken only after the last string has been
    // added; growth could move the strings.
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_text = args;
    argv_text.insert(argv_text.begin(), VELTRA_INSTANCE_HELPER);
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, VELTRA_INSTANCE_HELPER, &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    stdin_.reset(in[1]);
    stdout_.reset(out[0]);
    stderr_.reset(err[0]);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() {
    // A process already waited for is skipped, since its number may belong to another by now.
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGCONT);
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }

  // The next line on standard output, or empty after `wait_ms` without one.
  std::string next_line(int wait_ms = 20'000) { return read_line(stdout_, out_buffer_, wait_ms); }
  // The longer default leaves room for the 12 s a second instance waits before it reports.
  std::string error_line(int wait_ms = 30'000) { return read_line(stderr_, err_buffer_, wait_ms); }

  // The helper takes the end of its input as the sign to finish; tests then expect exit status 0.
  void close_stdin() { stdin_.reset(); }
  int input() const { return stdin_.get(); }

  // The exit status, waiting for the end.
  int wait_exit() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Tells the destructor that the process has been reaped.
    exited_ = true;
    // A signal is reported the way shells do it: SIGKILL is 9, so the result is 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  void kill_now() {
    ::kill(pid_, SIGKILL);
    // Reaping at once means the process is really gone when this returns.
    wait_exit();
  }

 private:
  // Returns one line without its newline and keeps the rest in the buffer, so two lines that
  // arrive together serve two calls. Empty means a timeout, a read error or the end of the stream.
  static std::string read_line(veltra_support::UniqueFd& fd, std::string& buffer, int wait_ms) {
    for (int waited = 0;;) {
      const auto newline = buffer.find('\n');
      if (newline != std::string::npos) {
        std::string line = buffer.substr(0, newline);
        buffer.erase(0, newline + 1);
        return line;
      }
      if (waited >= wait_ms) return "";
      pollfd entry{fd.get(), POLLIN, 0};
      if (::poll(&entry, 1, 100) <= 0) {
        // Only polls without data count towards the limit: 20'000 ms is 200 quiet polls of 100 ms.
        waited += 100;
        continue;
      }
      char chunk[256];
      const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
      if (n <= 0) return "";
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  bool exited_ = false;
  veltra_support::UniqueFd stdin_, stdout_, stderr_;
  std::string out_buffer_, err_buffer_;
};

std::map<std::string, std::string> data_env(const TempDir& dir) {
  return {{"KORVALA_NATIVE_DATA", dir.path().string()}};
}

TEST(CompanionInstance, ASecondStartOpensOrWakesTheFirstAndEnds) {
  TempDir dir;
  // An inherited VELTRA_BACKGROUND would turn the expected open into a wake, so it is removed.
  Process first({"entry", "korvala"}, data_env(dir), {"VELTRA_BACKGROUND"});
  ASSERT_EQ(first.next_line(), "ready");

  Process second({"entry", "korvala"}, data_env(dir), {"VELTRA_BACKGROUND"});
  EXPECT_EQ(second.next_line(), "answered");
  EXPECT_EQ(second.wait_exit(), 0);
  // The first instance prints which request reached it: a plain start asks it to open, a
  // background start only to wake.
  EXPECT_EQ(first.next_line(), "open");

  Process background({"entry", "korvala", "--veltra-background"}, data_env(dir), {"VELTRA_BACKGROUND"});
  EXPECT_EQ(background.next_line(), "answered");
  EXPECT_EQ(background.wait_exit(), 0);
  EXPECT_EQ(first.next_line(), "wake");

  auto env = data_env(dir);
  env["VELTRA_BACKGROUND"] = "1";
  // The variable alone must have the same effect as the command-line flag.
  Process by_env({"entry", "korvala"}, env);
  EXPECT_EQ(by_env.next_line(), "answered");
  EXPECT_EQ(by_env.wait_exit(), 0);
  EXPECT_EQ(first.next_line(), "wake");

  first.close_stdin();
  EXPECT_EQ(first.wait_exit(), 0);
}

// The first instance holds the lock but cannot answer: the second gives up after its 12 s window.
TEST(CompanionInstance, AFrozenFirstInstanceMakesTheSecondGiveUp) {
  TempDir dir;
  Process first({"entry", "korvala"}, data_env(dir));
  ASSERT_EQ(first.next_line(), "ready");
  // A stopped process keeps its lock and its listening socket but runs no code, so it looks alive
  // and does not answer.
  ASSERT_EQ(::kill(first.pid(), SIGSTOP), 0);
  Process second({"entry", "korvala"}, data_env(dir));
  EXPECT_EQ(second.error_line(), "De app wordt al gestart of reageert niet; er is geen tweede instantie geopend");
  // Giving up is still a normal end, with status 0.
  EXPECT_EQ(second.wait_exit(), 0);
  ::kill(first.pid(), SIGCONT);
  first.close_stdin();
  EXPECT_EQ(first.wait_exit(), 0);
}

TEST(CompanionInstance, AKilledInstanceLeavesNoLockBehind) {
  TempDir dir;
  {
    Process first({"entry", "korvala"}, data_env(dir));
    ASSERT_EQ(first.next_line(), "ready");
    first.kill_now();
  }
  // SIGKILL leaves no chance to clean up, so the endpoint file remains. The next start must get
  // past this stale record and become the first instance itself.
  EXPECT_TRUE(std::filesystem::exists(dir.path() / kEndpointFile));
  Process second({"entry", "korvala"}, data_env(dir));
  EXPECT_EQ(second.next_line(), "ready");
  second.close_stdin();
  EXPECT_EQ(second.wait_exit(), 0);
}

// With no descriptor left, accepting fails while the connection stays pending, so the listener
// is readable at once again: the accept loop pauses 30 ms after each failure instead of spinning,
// and serves again once descriptors are free.
TEST(CompanionInstance, AListenerWithoutDescriptorsPausesAndServesAgainAfterwards) {
  TempDir dir;
  Process listener({"starve", "korvala"}, data_env(dir));
  ASSERT_EQ(listener.next_line(), "ready");
  EnvGuard env;
  // The test acts as a client too, so its own environment has to point to the listener's folder.
  env.set("KORVALA_NATIVE_DATA", dir.path().string());
  auto target = endpoint(App::kKorvala);
  ASSERT_OK(target);
  // Commands go over the helper's input one line at a time, and the answer is awaited before the
  // next step.
  ASSERT_EQ(::write(listener.input(), "fill\n", 5), 5);
  ASSERT_EQ(listener.next_line(), "full");
  // The kernel completes the connection from the listen queue, so this succeeds although the
  // helper cannot accept it.
  auto pending = TcpStream::connect_loopback(target->port, std::chrono::milliseconds(2000));
  ASSERT_OK(pending);
  ASSERT_EQ(::write(listener.input(), "watch\n", 6), 6);
  // Ten pauses take about 300 ms; a loop that spins instead burns a second of CPU time first.
  const std::string watched = listener.next_line(60'000);
  // Starting at -1 keeps a line that cannot be parsed from looking like a measurement.
  int pauses = -1;
  long cpu_ms = -1;
  ASSERT_EQ(std::sscanf(watched.c_str(), "pauses %d cpu_ms %ld", &pauses, &cpu_ms), 2) << watched;
  EXPECT_GE(pauses, 10) << "the accept loop did not pause after failed accepts";
  EXPECT_LT(cpu_ms, 500) << "the accept loop spun while no descriptor was free";
  ASSERT_EQ(listener.next_line(), "freed");
  pending->close();
  // The same listener must answer after the shortage; it has not been restarted.
  EXPECT_OK(contact(App::kKorvala, *target, Request::kWake));
  EXPECT_EQ(listener.next_line(), "wake");
  listener.close_stdin();
  EXPECT_EQ(listener.wait_exit(), 0);
}

// Outside a test environment `ensure` starts the installed program in the background.
TEST(CompanionInstance, EnsureStartsTheInstalledProgramInTheBackground) {
  TempDir dir;
  EnvGuard env;
  env.clear_app_environment();
  // Both the program and the data folder are looked up under HOME, so everything stays in the
  // temporary folder.
  env.set("HOME", dir.path().string());
  const auto bin = dir.path() / ".local" / "bin";
  std::filesystem::create_directories(bin);
  const auto program = bin / "veltra-quenmar";
  {
    std::ofstream script(program);
    // The script passes its arguments on, so the background request reaches the helper. exec keeps
    // the process number, which makes the recorded pid that of the running helper.
    script << "#!/bin/sh\nexec '" << VELTRA_INSTANCE_HELPER << "' listen quenmar \"$@\"\n";
  }
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);

  ASSERT_OK(ensure(App::kQuenmar));
  auto folder = app_dir(App::kQuenmar);
  ASSERT_OK(folder);
  const auto launched = nlohmann::json::parse(veltra_testing::read_file(*folder / "launched.json"));
  EXPECT_EQ(launched["background"], true);
  const pid_t pid = launched["pid"].get<int>();
  EXPECT_NE(pid, ::getpid());
  // Started once: a further ensure only wakes it.
  ASSERT_OK(ensure(App::kQuenmar));
  // A second start would have written another pid to the file.
  EXPECT_EQ(nlohmann::json::parse(veltra_testing::read_file(*folder / "launched.json"))["pid"], pid);
  // The stop file asks the helper to end. Signal 0 only tests whether the process exists; after 50
  // checks, about 5 s, it is killed so that it does not outlive the test.
  std::ofstream(*folder / "stop") << "";
  for (int i = 0; i < 50 && ::kill(pid, 0) == 0; ++i) veltra_support::system_clock()->sleep_for(std::chrono::milliseconds(100));
  if (::kill(pid, 0) == 0) ::kill(pid, SIGKILL);
}

}  // namespace
}  // namespace veltra_network::companion
