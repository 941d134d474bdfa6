/*
 * Runs a test in a network namespace of its own by starting the same binary again for that one
 * test. The outer process takes the inner exit status as its result; the inner one builds the
 * simulated mixer, a controller and a paired admin page. An environment variable tells the two
 * apart.
 */
#include "live/namespace_fixture.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

extern char** environ;

namespace korvala_core::testing {
namespace {

constexpr const char* kInnerFlag = "KORVALA_TEST_IN_NAMESPACE";

// Runs the current test case again in a fresh network namespace; its exit status.
int run_inside_namespace(const std::string& network) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // The words after the script become $0 and $1, so the binary's path and the filter need no
  // escaping. A failed network setup stops before the exec and shows up as a non-zero status.
  const std::string script = network + " && exec \"$0\" \"$1\"";
  std::vector<std::string> words{"unshare", "-rn", "sh", "-c", script, self, filter};
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  ::setenv(kInnerFlag, "1", 1);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, "unshare", nullptr, nullptr, argv.data(), environ);
  ::unsetenv(kInnerFlag);
  if (spawned != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  // A run ended by a signal has no exit status and counts as failed.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

void NamespaceTest::SetUp() {
  if (std::getenv(kInnerFlag) == nullptr) {
    outer_ = true;
    EXPECT_EQ(run_inside_namespace(network_setup()), 0) << "the run inside the network namespace failed (output above)";
    return;
  }
  // The simulator and the controller share this clock, so one advance moves both.
  clock = std::make_shared<veltra_support::ManualClock>();
  x32sim::Options options;
  options.bind = *osc::Ipv4::parse(kMixerHost);
  options.port = 10023;
  options.clock = clock;
  auto started = x32sim::Simulator::start(options);
  ASSERT_TRUE(started.ok()) << started.error().message;
  sim = std::move(*started);

  auto made = Controller::create(data_file(), clock);
  ASSERT_TRUE(made.ok()) << made.error();
  controller = std::make_unique<Controller>(std::move(*made));
  controller->data.device_role = "admin";  // a Beheer device
  ASSERT_OK(controller->save());
  auto paired = controller->api("pair", nlohmann::json{{"pin", "admin"}}, std::nullopt, std::nullopt);
  ASSERT_OK(paired);
  token = (*paired)["token"].get<std::string>();
}

}  // namespace korvala_core::testing
