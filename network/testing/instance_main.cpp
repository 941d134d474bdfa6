// Test helper standing in for an app's program.
//   veltra_network_instance entry <app>   the single-instance guard as a program's main runs it;
//       as the instance it starts the companion listener, prints "ready", prints "open" or
//       "wake" for each request, and ends when its standard input closes.
//   veltra_network_instance listen <app>  a started sibling: listens at once, writes
//       "launched.json" (pid, background) into the app's folder and ends when "stop" appears
//       there (or after 30 s).
//   veltra_network_instance starve <app>  a listener in a process without a free descriptor:
//       prints "ready", then on the input line "fill" takes every descriptor left and prints
//       "full"; on "watch" (a connection is pending by then) it waits until the listener has
//       paused ten times after a failed accept or the process has used a second of CPU time,
//       prints "pauses <n> cpu_ms <ms>", gives the descriptors back and prints "freed"; it
//       prints "wake" for each wake request and ends when its input closes.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include <veltra_network/companion.hpp>

namespace companion = veltra_network::companion;

namespace {

std::mutex output_mutex;

void say(const std::string& line) {
  std::lock_guard lock(output_mutex);
  std::cout << line << std::endl;
}

veltra_support::Result<companion::Server> listen(companion::App app,
                                                 std::shared_ptr<veltra_support::Clock> clock = nullptr) {
  auto folder = companion::app_dir(app);
  if (!folder) return veltra_support::fail(folder.error());
  return companion::Server::start_with_query(
      *folder, app,
      [] {
        say("wake");
        return veltra_support::Status();
      },
      [] {
        say("open");
        return veltra_support::Status();
      },
      [](const companion::Query&) -> veltra_support::Result<nlohmann::json> {
        return nlohmann::json{{"pid", static_cast<int>(::getpid())}};
      },
      std::move(clock));
}

// The real clock, counting its waits.
class CountingClock final : public veltra_support::Clock {
 public:
  SteadyPoint steady_now() const override { return real_->steady_now(); }
  SystemPoint system_now() const override { return real_->system_now(); }
  void sleep_for(std::chrono::nanoseconds duration) override {
    sleeps.fetch_add(1);
    real_->sleep_for(duration);
  }
  std::atomic<int> sleeps{0};

 private:
  std::shared_ptr<veltra_support::Clock> real_ = veltra_support::system_clock();
};

long cpu_ms() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& t) { return t.tv_sec * 1000L + t.tv_usec / 1000L; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

std::string input_line() {
  std::string line;
  char c = 0;
  while (::read(STDIN_FILENO, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

int run_starve(companion::App app) {
  auto clock = std::make_shared<CountingClock>();
  auto server = listen(app, clock);
  if (!server) {
    std::cerr << server.error() << std::endl;
    return 1;
  }
  say("ready");
  if (input_line() != "fill") return 1;
  // The undefined-behaviour checker needs a descriptor to check a virtual call it has not seen
  // before: make both clocks' calls known while descriptors are still free.
  auto real = veltra_support::system_clock();
  static_cast<veltra_support::Clock&>(*clock).sleep_for(std::chrono::nanoseconds(0));
  real->sleep_for(std::chrono::nanoseconds(0));
  // A small table, then every descriptor of it taken.
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  int highest = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  }
  limit.rlim_cur = static_cast<rlim_t>(highest + 8);
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 1;
  std::vector<int> taken;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
  say("full");
  if (input_line() != "watch") return 1;
  const int sleeps_before = clock->sleeps.load();
  const long cpu_before = cpu_ms();
  for (int i = 0; i < 2000 && clock->sleeps.load() - sleeps_before < 10 && cpu_ms() - cpu_before < 1000; ++i) {
    real->sleep_for(std::chrono::milliseconds(10));
  }
  say("pauses " + std::to_string(clock->sleeps.load() - sleeps_before) + " cpu_ms " +
      std::to_string(cpu_ms() - cpu_before));
  for (const int fd : taken) ::close(fd);
  say("freed");
  char buffer[64];
  while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  return 0;
}

int run_entry(companion::App app) {
  auto entry = companion::desktop_entry(app);
  if (!entry) {
    std::cerr << entry.error() << std::endl;
    return 0;
  }
  if (!entry->has_value()) {
    say("answered");
    return 0;
  }
  auto server = listen(app);
  if (!server) {
    std::cerr << server.error() << std::endl;
    return 0;
  }
  say("ready");
  char buffer[64];
  while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  return 0;
}

int run_listen(companion::App app) {
  auto server = listen(app);
  if (!server) {
    std::cerr << server.error() << std::endl;
    return 1;
  }
  const auto folder = server->path().parent_path();
  {
    std::ofstream out(folder / "launched.json");
    out << nlohmann::json{{"pid", static_cast<int>(::getpid())}, {"background", companion::background()}}.dump();
  }
  auto clock = veltra_support::system_clock();
  for (int i = 0; i < 300 && !std::filesystem::exists(folder / "stop"); ++i) {
    clock->sleep_for(std::chrono::milliseconds(100));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: veltra_network_instance entry|listen|starve <app> [--veltra-background]" << std::endl;
    return 2;
  }
  const auto app = companion::app_from_id(argv[2]);
  if (!app) return 2;
  const std::string mode = argv[1];
  if (mode == "entry") return run_entry(*app);
  if (mode == "listen") return run_listen(*app);
  if (mode == "starve") return run_starve(*app);
  return 2;
}
