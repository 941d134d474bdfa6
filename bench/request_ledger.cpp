// What the web sessions keep of the requests they have seen, read from the heap (every thread
// allocates from the one main arena here, which is all that mallinfo2 reports):
//   ratio ledger_bytes_per_request   heap one session's request ledger holds per id after
//                                    100,000 requests ÷ 8 bytes, the size of one id's digest
//   ratio memory_growth_mb_per_hour_five_phones
//                                    the largest growth in one hour, in MB, of the heap while five
//                                    browsers on a bridge's online server send five hours of a
//                                    phone's requests (4.7 a second, 16,920 an hour each), as fast
//                                    as the bridge answers them; goal: at most 3
#include <malloc.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <veltra_browser_bridge/server/frames.hpp>

#include "bridge_bench.hpp"

namespace {

std::size_t heap_bytes() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  std::size_t resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

double megabytes(std::size_t from, std::size_t to) { return (static_cast<double>(to) - static_cast<double>(from)) / 1e6; }

}  // namespace

int main() {
  using namespace bridge_bench;
  mallopt(M_ARENA_MAX, 1);

  constexpr int kIds = 100'000;
  constexpr double kDigestBytes = 8;
  double bytes_per_id = 0;
  {
    const std::string epoch = veltra_support::uuid_v4();
    nlohmann::json frame = {{"epoch", epoch}, {"path", "activity/touch"}, {"body", nlohmann::json::object()}};
    const std::size_t before = heap_bytes();
    server::RequestLedger ledger(epoch);
    for (int n = 1; n <= kIds; ++n) {
      frame["seq"] = n;
      frame["id"] = veltra_support::uuid_v4();
      const auto admitted = ledger.admit(frame);
      if (!admitted.ok() || admitted->kind != server::Admission::Kind::kRun) die("request " + std::to_string(n) + " refused");
    }
    bytes_per_id = static_cast<double>(heap_bytes() - before) / kIds;
  }

  constexpr int kPhones = 5;
  constexpr int kPerHour = 16'920;
  constexpr int kHours = 5;
  Bridge bridge;
  std::vector<std::unique_ptr<Browser>> phones;
  for (int p = 0; p < kPhones; ++p) {
    phones.push_back(std::make_unique<Browser>(*bridge.service));
    phones.back()->open(bridge.target(bridge.port(), "127.0.1." + std::to_string(p + 1)));
  }
  const nlohmann::json body = {{"bus", 5}, {"level_db", -12.5}};
  const auto send_each = [&](int requests) {
    std::vector<std::thread> threads;
    for (auto& phone : phones) {
      threads.emplace_back([&phone, &body, requests] {
        for (int i = 0; i < requests; ++i) phone->call(body);
      });
    }
    for (auto& thread : threads) thread.join();
  };
  // The reply caches fill first: they hold 128 replies a socket and then stay as they are.
  send_each(200);
  std::vector<double> heap_mb;
  std::vector<double> resident_mb;
  std::size_t heap = heap_bytes();
  std::size_t resident = resident_bytes();
  for (int hour = 0; hour < kHours; ++hour) {
    send_each(kPerHour);
    const std::size_t heap_now = heap_bytes();
    const std::size_t resident_now = resident_bytes();
    heap_mb.push_back(megabytes(heap, heap_now));
    resident_mb.push_back(megabytes(resident, resident_now));
    heap = heap_now;
    resident = resident_now;
  }
  std::printf("# ledger: %.1f bytes per id at %d ids\n# five phones, growth per hour in MB: heap", bytes_per_id, kIds);
  for (const double mb : heap_mb) std::printf(" %.2f", mb);
  std::printf(", resident");
  for (const double mb : resident_mb) std::printf(" %.2f", mb);
  std::printf("\n");
  std::printf("ratio ledger_bytes_per_request %.2f\n", bytes_per_id / kDigestBytes);
  std::printf("ratio memory_growth_mb_per_hour_five_phones %.2f\n", *std::max_element(heap_mb.begin(), heap_mb.end()));
  return 0;
}
