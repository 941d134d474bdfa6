#include <gtest/gtest.h>

#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>

#include <veltra_network/companion.hpp>
#include <veltra_support/testing/matchers.hpp>

#include "companion_test_support.hpp"

namespace veltra_network::companion {
namespace {

using testing::EnvGuard;
using veltra_support::ManualClock;
using veltra_support::Status;
using veltra_testing::TempDir;

struct Calls {
  std::atomic<int> wakes{0};
  std::atomic<int> opens{0};
};

veltra_support::Result<Server> listen_in(const std::filesystem::path& folder, App app, Calls& calls) {
  return Server::start_with_query(
      folder, app,
      [&calls] {
        ++calls.wakes;
        return Status();
      },
      [&calls] {
        ++calls.opens;
        return Status();
      },
      [](const Query&) -> veltra_support::Result<nlohmann::json> { return nlohmann::json(1); });
}

// A manual clock that runs a step of the test at a given sleep.
class SteppingClock : public veltra_support::Clock {
 public:
  SteadyPoint steady_now() const override { return inner_.steady_now(); }
  SystemPoint system_now() const override { return inner_.system_now(); }
  bool is_manual() const override { return true; }
  void sleep_for(std::chrono::nanoseconds duration) override {
    ++sleeps;
    inner_.advance(duration);
    if (on_sleep) on_sleep(sleeps);
  }
  int sleeps = 0;
  std::function<void(int)> on_sleep;

 private:
  ManualClock inner_;
};

// Holds the instance lock the way another process would (a separate open file description).
veltra_support::UniqueFd hold_lock(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  veltra_support::UniqueFd fd(::open((folder / kLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  EXPECT_TRUE(fd.valid());
  EXPECT_EQ(::flock(fd.get(), LOCK_EX | LOCK_NB), 0);
  return fd;
}

TEST(CompanionBackground, OnlyTheExactValueOneCounts) {
  EnvGuard env;
  env.unset("VELTRA_BACKGROUND");
  EXPECT_FALSE(background());
  const std::pair<const char*, bool> cases[] = {{"1", true}, {"1 ", false}, {"0", false}, {"", false}, {"true", false}};
  for (const auto& [value, expected] : cases) {
    env.set("VELTRA_BACKGROUND", value);
    EXPECT_EQ(background(), expected) << '"' << value << '"';
  }
}

TEST(CompanionEntry, FirstStartTakesTheLockAndKeepsIt) {
  TempDir dir;
  EnvGuard env;
  const auto folder = dir.path() / "nested" / "korvala";
  env.set("KORVALA_NATIVE_DATA", folder.string());
  auto entry = desktop_entry(App::kKorvala, std::make_shared<ManualClock>());
  ASSERT_OK(entry);
  ASSERT_TRUE(entry->has_value());
  EXPECT_TRUE(std::filesystem::is_regular_file(folder / kLockFile));
  EXPECT_EQ(::fcntl((*entry)->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  veltra_support::UniqueFd other(::open((folder / kLockFile).c_str(), O_RDWR | O_CLOEXEC));
  EXPECT_NE(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
  entry->reset();
  EXPECT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
}

TEST(CompanionEntry, ARunningInstanceIsOpenedOrWoken) {
  TempDir dir;
  EnvGuard env;
  env.set("KORVALA_NATIVE_DATA", dir.path().string());
  env.unset("VELTRA_BACKGROUND");
  auto lock = hold_lock(dir.path());
  Calls calls;
  auto server = listen_in(dir.path(), App::kKorvala, calls);
  ASSERT_OK(server);
  auto entry = desktop_entry(App::kKorvala, std::make_shared<ManualClock>());
  ASSERT_OK(entry);
  EXPECT_FALSE(entry->has_value());
  EXPECT_EQ(calls.opens.load(), 1);
  EXPECT_EQ(calls.wakes.load(), 0);

  env.set("VELTRA_BACKGROUND", "1");
  entry = desktop_entry(App::kKorvala, std::make_shared<ManualClock>());
  ASSERT_OK(entry);
  EXPECT_FALSE(entry->has_value());
  EXPECT_EQ(calls.opens.load(), 1);
  EXPECT_EQ(calls.wakes.load(), 1);
}

TEST(CompanionEntry, GivesUpAfterTwelveSecondsWhileTheLockIsHeldAndNobodyAnswers) {
  TempDir dir;
  EnvGuard env;
  env.set("KORVALA_NATIVE_DATA", dir.path().string());
  auto lock = hold_lock(dir.path());
  auto clock = std::make_shared<SteppingClock>();
  EXPECT_FAILS_WITH(desktop_entry(App::kKorvala, clock),
                    "De app wordt al gestart of reageert niet; er is geen tweede instantie geopend");
  EXPECT_EQ(clock->sleeps, 120);
}

TEST(CompanionEntry, RetriesUntilTheStartingInstanceAnswers) {
  TempDir dir;
  EnvGuard env;
  env.set("KORVALA_NATIVE_DATA", dir.path().string());
  env.unset("VELTRA_BACKGROUND");
  auto lock = hold_lock(dir.path());
  Calls calls;
  std::optional<Server> server;
  auto clock = std::make_shared<SteppingClock>();
  clock->on_sleep = [&](int sleeps) {
    if (sleeps == 5) server.emplace(*listen_in(dir.path(), App::kKorvala, calls));
  };
  auto entry = desktop_entry(App::kKorvala, clock);
  ASSERT_OK(entry);
  EXPECT_FALSE(entry->has_value());
  EXPECT_EQ(clock->sleeps, 5);
  EXPECT_EQ(calls.opens.load(), 1);
}

TEST(CompanionEntry, AStaleEndpointOfACrashedInstanceIsIgnored) {
  TempDir dir;
  EnvGuard env;
  env.set("KORVALA_NATIVE_DATA", dir.path().string());
  Calls calls;
  { auto gone = listen_in(dir.path(), App::kKorvala, calls); }
  // A crash leaves the file behind; write one pointing at a port nobody listens on.
  auto unused = TcpListener::bind_loopback(0);
  Endpoint stale{App::kKorvala, *unused->local_port(), {}};
  { auto drop = std::move(unused).value(); }
  std::ofstream(dir.path() / kEndpointFile) << endpoint_text(stale);
  auto entry = desktop_entry(App::kKorvala, std::make_shared<ManualClock>());
  ASSERT_OK(entry);
  EXPECT_TRUE(entry->has_value());
}

TEST(CompanionEntry, ReportsAnUnusableDataFolder) {
  TempDir dir;
  EnvGuard env;
  std::ofstream(dir.path() / "file") << "x";
  env.set("KORVALA_NATIVE_DATA", (dir.path() / "file" / "korvala").string());
  EXPECT_FAILS_WITH(desktop_entry(App::kKorvala), "Appopslag ontbreekt");
  env.set("KORVALA_NATIVE_DATA", dir.path().string());
  std::filesystem::create_directory(dir.path() / kLockFile);
  EXPECT_FAILS_WITH(desktop_entry(App::kKorvala), "Appstart vergrendeld; controleer je appopslag");
  env.unset("KORVALA_NATIVE_DATA");
  env.unset("HOME");
  EXPECT_FAILS_WITH(desktop_entry(App::kKorvala), "Lokale appopslag niet beschikbaar");
}

TEST(CompanionEnsure, ATestEnvironmentNeverStartsAnInstalledAppAndBacksOff) {
  TempDir dir;
  EnvGuard env;
  env.clear_app_environment();
  env.set("HOME", dir.path().string());
  env.set("KORVALA_NATIVE_DATA", "");
  auto clock = std::make_shared<ManualClock>();
  const char* refusal =
      "VELTRA Quenmar: Testomgeving: gebruik een eigen appstart-fixture; er wordt geen geïnstalleerde app gestart";
  const char* backoff = "Quenmar kon nog niet starten; probeer over enkele seconden opnieuw";
  EXPECT_FAILS_WITH(ensure(App::kQuenmar, clock), refusal);
  EXPECT_FAILS_WITH(ensure(App::kQuenmar, clock), backoff);
  clock->advance(std::chrono::milliseconds(2999));
  EXPECT_FAILS_WITH(ensure(App::kQuenmar, clock), backoff);
  clock->advance(std::chrono::milliseconds(1));
  EXPECT_FAILS_WITH(ensure(App::kQuenmar, clock), refusal);
  EXPECT_FAILS_WITH(open(App::kQuenmar), backoff);
}

TEST(CompanionEnsure, AnAnsweringAppIsNeverStarted) {
  TempDir dir;
  EnvGuard env;
  env.set("VELTRA_QUENMAR_DATA", dir.path().string());
  auto clock = std::make_shared<ManualClock>();
  EXPECT_FALSE(ensure(App::kQuenmar, clock).ok());
  Calls calls;
  auto server = listen_in(dir.path(), App::kQuenmar, calls);
  ASSERT_OK(server);
  // Even right after a failed attempt, an app that answers its wake request is fine.
  EXPECT_OK(ensure(App::kQuenmar, clock));
  EXPECT_EQ(calls.wakes.load(), 1);
  EXPECT_OK(open(App::kQuenmar));
  EXPECT_EQ(calls.wakes.load(), 2);
  EXPECT_EQ(calls.opens.load(), 1);
}

TEST(CompanionEnsure, WithoutAnInstalledProgramNothingStarts) {
  TempDir dir;
  EnvGuard env;
  env.clear_app_environment();
  env.unset("HOME");
  auto clock = std::make_shared<ManualClock>();
  EXPECT_FAILS_WITH(ensure(App::kTavendro, clock), "VELTRA Tavendro: Appinstallatie ontbreekt");
  clock->advance(std::chrono::seconds(3));
  env.set("HOME", dir.path().string());
  if (std::filesystem::exists("/usr/bin/veltra-tavendro")) GTEST_SKIP() << "a Tavendro program is installed here";
  EXPECT_FAILS_WITH(ensure(App::kTavendro, clock), "VELTRA Tavendro: VELTRA Tavendro.app is niet geïnstalleerd op deze Mac");
}

// A launcher's own start replaces the installed one; the back-off and the gate are the launcher's.
TEST(CompanionEnsure, TheLaunchersOwnStartReplacesTheInstalledOne) {
  TempDir dir;
  EnvGuard env;
  env.set("VELTRA_QUENMAR_DATA", dir.path().string());
  std::atomic<int> launches{0};
  std::atomic<bool> refuse{true};
  Calls calls;
  std::optional<Server> server;
  std::mutex mutex;
  auto clock = std::make_shared<ManualClock>();
  Launcher launcher(clock, [&](App app) -> Status {
    ++launches;
    if (refuse.load()) return veltra_support::fail("Fixture weigert");
    std::lock_guard lock(mutex);
    if (!server) server.emplace(*listen_in(dir.path(), app, calls));
    return {};
  });
  EXPECT_FAILS_WITH(launcher.ensure(App::kQuenmar), "VELTRA Quenmar: Fixture weigert");
  EXPECT_FAILS_WITH(launcher.ensure(App::kQuenmar),
                    "Quenmar kon nog niet starten; probeer over enkele seconden opnieuw");
  EXPECT_EQ(launches.load(), 1);
  clock->advance(std::chrono::seconds(3));
  refuse.store(false);
  // Two callers at once start the app once; the second finds it answering.
  auto a = std::async(std::launch::async, [&] { return launcher.ensure(App::kQuenmar); });
  auto b = std::async(std::launch::async, [&] { return launcher.ensure(App::kQuenmar); });
  EXPECT_OK(a.get());
  EXPECT_OK(b.get());
  EXPECT_EQ(launches.load(), 2);
  EXPECT_GE(calls.wakes.load(), 2);
  server.reset();
}


// Runs in a child process: the hook stays set for the rest of the process.
int resolve_hook_child() {
  ::unsetenv("VELTRA_SHOW_DATA");
  ::setenv("HOME", "/nonexistent-home", 1);
  testing::FakeListener fake([](const nlohmann::json&) { return nlohmann::json{{"ready", "tavendro"}}; });
  const bool first = set_resolve_hook([&](App app) -> veltra_support::Result<Endpoint> {
    if (app != App::kTavendro) return veltra_support::fail("Niet in deze proef");
    return fake.endpoint(App::kTavendro);
  });
  const bool second = set_resolve_hook([](App) -> veltra_support::Result<Endpoint> { return Endpoint{}; });
  auto found = endpoint(App::kTavendro);
  auto other = endpoint(App::kQuenmar);
  const bool good = first && !second && found.ok() && found->port == fake.endpoint(App::kTavendro).port &&
                    !other.ok() && other.error() == "Niet in deze proef" && open(App::kTavendro).ok() &&
                    fake.requests().size() == 2 && fake.requests()[1] == nlohmann::json{{"open", "tavendro"}};
  return good ? 0 : 1;
}

TEST(CompanionEnsureDeathTest, TheResolveHookAnswersInPlaceOfTheEndpointFiles) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(resolve_hook_child()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace veltra_network::companion
