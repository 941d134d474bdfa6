// The Tavendro app's copy of the band identity, read only: its data folder (or the folder a test
// environment names), or the test hook in its place.
#include <atomic>
#include <mutex>

#include <veltra_network/companion.hpp>
#include <veltra_network/suite.hpp>
#include <veltra_support/files.hpp>

namespace veltra_network::suite {
namespace {

using veltra_support::fail;

// Set at most once; read without a lock once `g_source_set` is seen.
Source g_source;
std::atomic<bool> g_source_set{false};
std::once_flag g_source_once;

}  // namespace

bool set_source(Source source) {
  bool stored = false;
  std::call_once(g_source_once, [&] {
    g_source = std::move(source);
    g_source_set.store(true, std::memory_order_release);
    stored = true;
  });
  return stored;
}

veltra_support::Result<std::optional<Profile>> tavendro_profile() {
  if (g_source_set.load(std::memory_order_acquire)) {
    VELTRA_ASSIGN(auto answer, g_source());
    if (answer) VELTRA_TRY(answer->validate());
    return answer;
  }
  // An empty folder name would read the current folder: an empty value counts only as a test
  // environment.
  if (auto shown = veltra_support::env("VELTRA_SHOW_DATA"); shown && !shown->empty()) return load(*shown);
  if (veltra_network::companion::test_environment()) {
    return fail("Eigen testomgeving: geen geïnstalleerde Tavendro-gegevens lezen");
  }
  VELTRA_ASSIGN(auto folder, veltra_network::companion::platform_dir(veltra_network::companion::App::kTavendro));
  return load(folder);
}

}  // namespace veltra_network::suite
