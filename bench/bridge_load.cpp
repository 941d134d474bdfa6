// Sixteen browsers on loopback, each from an address of its own, for 60 s (BRIDGE_LOAD_SECONDS
// to change), each sending `call` requests one after another and reconnecting after a random
// number of them (churn). Every reply must answer its own request, in order; afterwards
// "clients" must be back to 0. Prints the p99 round trip over the median of one browser alone,
// measured first in the same run: `ratio bridge_load_p99 VALUE`.
#include <atomic>
#include <mutex>
#include <random>
#include <thread>

#include "bridge_bench.hpp"

int main() {
  using namespace bridge_bench;
  const char* seconds_text = std::getenv("BRIDGE_LOAD_SECONDS");
  const double run_s = seconds_text != nullptr ? std::atof(seconds_text) : 60.0;
  constexpr int kBrowsers = 16;
  Bridge bridge;
  const nlohmann::json body = {{"bus", 3}, {"level_db", -6.5}};

  std::vector<double> alone_s;
  {
    Browser browser(*bridge.service);
    browser.open(bridge.target(bridge.port()));
    for (int i = 0; i < 2200; ++i) {
      const auto start = std::chrono::steady_clock::now();
      browser.call(body);
      if (i >= 200) alone_s.push_back(seconds_since(start));
    }
  }
  const auto inner = bridge.service->inner();
  for (int i = 0; i < 2000 && inner->clients.load() != 0; ++i) veltra_support::system_clock()->sleep_for(std::chrono::milliseconds(5));

  std::mutex mutex;
  std::vector<double> loaded_s;
  std::atomic<std::uint64_t> reconnects{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int b = 0; b < kBrowsers; ++b) {
    threads.emplace_back([&, b] {
      std::mt19937 random(static_cast<unsigned>(b) * 7919u + 17u);
      std::uniform_int_distribution<int> session_length(20, 400);
      Browser browser(*bridge.service);
      std::vector<double> mine;
      while (seconds_since(start) < run_s) {
        browser.open(bridge.target(bridge.port(), "127.0.1." + std::to_string(b + 1)));
        const int requests = session_length(random);
        for (int i = 0; i < requests && seconds_since(start) < run_s; ++i) {
          const auto sent = std::chrono::steady_clock::now();
          browser.call(body);
          mine.push_back(seconds_since(sent));
        }
        browser.socket.reset();
        reconnects.fetch_add(1);
      }
      std::lock_guard lock(mutex);
      loaded_s.insert(loaded_s.end(), mine.begin(), mine.end());
    });
  }
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < 2000 && inner->clients.load() != 0; ++i) veltra_support::system_clock()->sleep_for(std::chrono::milliseconds(5));
  if (inner->clients.load() != 0) die("clients did not return to 0: " + std::to_string(inner->clients.load()));
  const double alone_median = percentile(alone_s, 0.5);
  const double p99 = percentile(loaded_s, 0.99);
  std::printf("# %zu requests, %llu sessions, alone median %.1f us, loaded p99 %.1f us, clients 0\n", loaded_s.size(),
              static_cast<unsigned long long>(reconnects.load()), alone_median * 1e6, p99 * 1e6);
  std::printf("ratio bridge_load_p99 %.3f\n", p99 / alone_median);
  return 0;
}
