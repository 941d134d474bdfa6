/*
 * Runs the current test case again inside a new user and network namespace and passes back how it
 * ended. A shell started through unshare lays out the network, then turns into the test binary.
 * The marker variable in the child's environment lets the test tell the inner run from the outer
 * one, so that it does not start itself over and over.
 */
#include <veltra_support/testing/network_namespace.hpp>

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <vector>

extern char** environ;

namespace veltra_testing {

// Only the presence of the variable counts; an empty value is enough.
bool in_network_namespace(const char* marker) { return std::getenv(marker) != nullptr; }

int rerun_in_network_namespace(const char* marker, const std::string& address) {
  return rerun_in_laid_out_namespace(marker, "ip link set lo up && ip addr add " + address + "/32 dev lo");
}

int rerun_in_laid_out_namespace(const char* marker, const std::string& setup) {
  // There is a current test only while one is running, so this must be called from inside a test
  // body or fixture.
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // The words after the script become $0 (the binary) and $1 (the filter). The && skips the test
  // when the setup fails, and exec makes the test's exit status the shell's own.
  const std::string script = setup + " && exec \"$0\" \"$1\"";
  std::vector<std::string> words{"unshare", "-rn", "sh", "-c", script, self, filter};
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  // The rerun runs exactly the one case its filter names: a shard setting passed on from a
  // sharded run would leave that case out of the rerun's shard, so it would pass unchecked.
  std::vector<std::string> environment{std::string(marker) + "=1"};
  for (char** entry = environ; *entry; ++entry) {
    const std::string_view text(*entry);
    const auto name = text.substr(0, text.find('='));
    if (name == marker || name == "GTEST_TOTAL_SHARDS" || name == "GTEST_SHARD_INDEX") continue;
    environment.emplace_back(text);
  }
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, "unshare", nullptr, nullptr, argv.data(), envp.data());
  if (spawned != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  // A child ended by a signal has no exit status and is reported as -1, so it cannot look like a
  // pass.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace veltra_testing
