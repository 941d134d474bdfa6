// Test helper standing in for an app's program.
//   veltra_network_instance entry <app>   the single-instance guard as a program's main runs it;
//       as the instance it starts the companion listener, prints "ready", prints "open" or
//       "wake" for each request, and ends when its standard input closes.
//   veltra_network_instance listen <app>  a started sibling: listens at once, writes
//       "launched.json" (pid, background) into the app's folder and ends when "stop" appears
//       there (or after 30 s).
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>

#include <veltra_network/companion.hpp>

namespace companion = veltra_network::companion;

namespace {

std::mutex output_mutex;

void say(const std::string& line) {
  std::lock_guard lock(output_mutex);
  std::cout << line << std::endl;
}

veltra_support::Result<companion::Server> listen(companion::App app) {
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
      });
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
    std::cerr << "usage: veltra_network_instance entry|listen <app> [--veltra-background]" << std::endl;
    return 2;
  }
  const auto app = companion::app_from_id(argv[2]);
  if (!app) return 2;
  const std::string mode = argv[1];
  if (mode == "entry") return run_entry(*app);
  if (mode == "listen") return run_listen(*app);
  return 2;
}
