// The rerun of one case inside a network namespace of its own runs that case, also when the
// outer process is one shard of a sharded run.
#include <veltra_support/testing/network_namespace.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

constexpr const char* kMarker = "VELTRA_SUPPORT_NAMESPACE_RERUN";
constexpr const char* kWitness = "VELTRA_SUPPORT_NAMESPACE_WITNESS";

TEST(NamespaceRerun, RunsTheCaseInsideWhateverShardTheOuterRunIs) {
  if (veltra_testing::in_network_namespace(kMarker)) {
    // Inside: only the loopback device with the test's address, and the case really ran.
    const char* witness = std::getenv(kWitness);
    ASSERT_NE(witness, nullptr);
    std::ofstream(witness) << "ran";
    return;
  }
  const fs::path witness = fs::temp_directory_path() / ("veltra-rerun-" + std::to_string(::getpid()));
  fs::remove(witness);
  // The last of four shards: a filter of one case hands this shard nothing unless the rerun
  // drops the shard setting.
  ::setenv(kWitness, witness.c_str(), 1);
  ::setenv("GTEST_TOTAL_SHARDS", "4", 1);
  ::setenv("GTEST_SHARD_INDEX", "3", 1);
  const int status = veltra_testing::rerun_in_network_namespace(kMarker, "192.168.50.9");
  ::unsetenv("GTEST_TOTAL_SHARDS");
  ::unsetenv("GTEST_SHARD_INDEX");
  ::unsetenv(kWitness);
  EXPECT_EQ(status, 0);
  std::string text;
  std::ifstream(witness) >> text;
  EXPECT_EQ(text, "ran") << "the case did not run inside the namespace";
  fs::remove(witness);
}

}  // namespace
