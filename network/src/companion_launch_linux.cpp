// Starting an installed sibling program in the background on Linux. The program
// "veltra-<id>" is looked for in "$HOME/.local/bin", then in "/usr/bin". It is started through
// "/usr/bin/setsid --fork" with an argument vector (never a shell string), so it runs in its own
// session, outlives this process and is not our child; only the launcher is waited for.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <veltra_support/files.hpp>

#include "companion_internal.hpp"

extern char** environ;

namespace veltra_network::companion::detail {

namespace {

constexpr const char* kLauncher = "/usr/bin/setsid";

bool is_executable_file(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

veltra_support::Status launch_installed(App app) {
  auto home = veltra_support::env("HOME");
  if (!home || home->empty()) return veltra_support::fail("Appinstallatie ontbreekt");
  const std::string program_name = "veltra-" + std::string(app_id(app));
  const std::filesystem::path places[] = {std::filesystem::path(*home) / ".local" / "bin" / program_name,
                                          std::filesystem::path("/usr/bin") / program_name};
  const std::filesystem::path* found = nullptr;
  for (const auto& place : places) {
    if (is_executable_file(place)) {
      found = &place;
      break;
    }
  }
  if (found == nullptr) {
    return veltra_support::fail(with_app("VELTRA ", app, ".app is niet geïnstalleerd op deze Mac"));
  }

  std::string launcher_arg0 = "setsid";
  std::string fork_flag = "--fork";
  std::string program = found->string();
  std::string background = kBackgroundArgument;
  std::vector<char*> argv = {launcher_arg0.data(), fork_flag.data(), program.data(), background.data(), nullptr};

  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return veltra_support::fail("App kon niet starten");
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, kLauncher, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return veltra_support::fail("App kon niet starten");
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return veltra_support::fail("App kon niet starten");
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return veltra_support::fail("App kon niet starten");
  return {};
}

}  // namespace veltra_network::companion::detail
