// The Controller a fuzz target works on: a fresh data folder under /tmp named after the target,
// started headless so that the recording link never starts a worker for a fuzzed address.
// Aborts when it cannot be made; a fuzz run without its Controller would test nothing.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <korvala_core/controller.hpp>

namespace korvala_core::fuzzing {

inline std::unique_ptr<Controller> headless_controller(
    const std::string& name, std::shared_ptr<veltra_support::Clock> clock = veltra_support::system_clock()) {
  std::string pattern = "/tmp/korvala-" + name + "-fuzz-XXXXXX";
  std::vector<char> writable(pattern.begin(), pattern.end());
  writable.push_back('\0');
  const char* folder = mkdtemp(writable.data());
  if (folder == nullptr) std::abort();
  setenv("KORVALA_HEADLESS", "1", 1);
  auto created = Controller::create(std::filesystem::path(folder) / "mixes.json", std::move(clock));
  if (!created.ok()) std::abort();
  return std::make_unique<Controller>(std::move(*created));
}

}  // namespace korvala_core::fuzzing
