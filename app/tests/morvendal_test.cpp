/*
 * Runs the open_morvendal command against a fake xdg-open placed first on PATH. The fake writes
 * its arguments to a file and holds on until the test creates a release file, which the test does
 * only after the command has returned. The last word in the record then tells whether the command
 * waited. A second test leaves PATH without an opener and expects the error text.
 */
#include <korvala_app_lib/morvendal.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fakes.hpp"
#include <korvala_app_lib/commands.hpp>
#include <korvala_app_lib/context.hpp>
#include <veltra_support/clock.hpp>
#include <veltra_support/testing/matchers.hpp>

namespace {

namespace fs = std::filesystem;

// A stand-in opener on PATH: it records its arguments, one per line, then stays until the test
// releases it and appends "released" (or "timeout" after 30 s). A command that waited for the
// opener would return only after the timeout.
void install_opener(const fs::path& bin, const fs::path& record, const fs::path& release) {
  fs::create_directories(bin);
  const fs::path opener = bin / "xdg-open";
  const std::string r = record.string();
  // The arguments collect in a ".args" file that is renamed at the end, so once the record exists
  // it is complete.
  std::ofstream(opener) << "#!/bin/sh\n"
                        << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >'" << r << ".args'\n"
                        << "i=0; while [ ! -e '" << release.string() << "' ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done\n"
                        << "if [ -e '" << release.string() << "' ]; then echo released; else echo timeout; fi >>'" << r
                        << ".args'\nmv '" << r << ".args' '" << r << "'\n";
  fs::permissions(opener, fs::perms::owner_all);
}

bool wait_for(const fs::path& file) {
  // Up to 40 seconds, longer than the opener's 30, so a "timeout" record is still seen.
  for (int i = 0; i < 400 && !fs::exists(file); ++i) veltra_support::system_clock()->sleep_for(std::chrono::milliseconds(100));
  return fs::exists(file);
}

TEST(OpenMorvendal, StartsTheOpenerWithTheAddressAsItsOneArgumentAndDoesNotWait) {
  veltra_testing::TempDir temp;
  korvala_app_tests::Env env;
  const fs::path record = temp.path() / "args.txt";
  const fs::path release = temp.path() / "release";
  install_opener(temp.path() / "bin", record, release);
  // The script needs the system folders for sleep and mv.
  env.set("PATH", (temp.path() / "bin").string() + ":/usr/bin:/bin");

  korvala_app_lib::CallContext context{};
  auto answer = korvala_app_tests::call(context, "open_morvendal", "{}");
  ASSERT_OK(answer);
  EXPECT_EQ(*answer, nlohmann::json(nullptr));
  std::ofstream(release) << "go";
  ASSERT_TRUE(wait_for(record));
  EXPECT_EQ(veltra_testing::read_file(record), std::string(korvala_app_lib::context::kHelpPortal) + "\nreleased\n");

  // Twice is twice: nothing is deduplicated.
  fs::remove(record);
  // The release file is still there, so this opener finishes at once.
  EXPECT_OK(korvala_app_lib::morvendal::open_morvendal());
  EXPECT_TRUE(wait_for(record));
}

TEST(OpenMorvendal, NoOpenerAnswersItsText) {
  veltra_testing::TempDir temp;
  korvala_app_tests::Env env;
  env.set("PATH", temp.path().string());
  korvala_app_lib::CallContext context{};
  EXPECT_FAILS_WITH(korvala_app_tests::call(context, "open_morvendal", "{}"), "Browser kon niet openen");
}

}  // namespace
