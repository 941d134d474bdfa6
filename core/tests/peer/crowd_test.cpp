// A leading app whose band port is crowded by a host without a band code: peers that drip a byte
// every half second and idle connections, each opened again as soon as the leading app closes
// it, while four member apps keep exchanging. Every exchange must succeed; the longest one is
// printed as a figure. KORVALA_BAND_CROWD_SECONDS sets the run's length (8 s unless set).
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

#include "peer/band_fixture.hpp"
#include "peer/crowd.hpp"

namespace korvala_core::testing {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

class BandCrowd : public BandTest {};

TEST_F(BandCrowd, MembersStayConnectedBesideDrippersAndIdleConnections) {
  if (outer()) return;
  const char* configured = std::getenv("KORVALA_BAND_CROWD_SECONDS");
  const auto run_for = std::chrono::seconds(configured != nullptr ? std::atoi(configured) : 8);
  auto leader = make_app("admin");
  auto hosted = leader->call("peer/host");
  ASSERT_OK(hosted);
  keep_ticking(*leader);
  std::vector<std::unique_ptr<App>> members;
  for (const char* name : {"Tolvane", "Dirvo-Kast", "Velko", "Vrosk"}) {
    members.push_back(make_app(name));
    ASSERT_OK(members.back()->call("peer/join", json{{"host", "127.0.0.1"}, {"code", (*hosted)["codes"][name]}}));
  }

  Crowd crowd(17765);
  const auto real = veltra_support::system_clock();
  const auto start = real->steady_now();
  auto longest = std::chrono::steady_clock::duration::zero();
  int rounds = 0;
  std::size_t failed = 0;
  while (real->steady_now() - start < run_for) {
    clock->advance(std::chrono::seconds(1));
    for (auto& member : members) {
      const auto begun = real->steady_now();
      peer_tick(*member->handle);
      longest = std::max(longest, real->steady_now() - begun);
      const json status = *member->call("peer/status");
      if (status["connected"] != true || !status["error"].is_null()) {
        ++failed;
        ADD_FAILURE() << "round " << rounds << ": " << status.dump();
      }
    }
    ++rounds;
  }
  std::cout << "band crowd: " << kDrippers << " drippers, " << kIdle << " idle (" << crowd.connections()
            << " open at the end), " << members.size() << " members, " << rounds << " rounds, " << failed
            << " failed contacts, longest exchange "
            << std::chrono::duration_cast<milliseconds>(longest).count() << " ms\n";
  EXPECT_GT(rounds, 0);
}

}  // namespace
}  // namespace korvala_core::testing
