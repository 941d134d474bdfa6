// Which route each caller of the update service asks Tavendro's proxy for: the marker headers on
// the CONNECT requests the proxy double sees.
#include <gtest/gtest.h>

#include <veltra_network/testing/update_service.hpp>
#include <veltra_network/updates.hpp>
#include <veltra_support/testing/matchers.hpp>

#include "companion_test_support.hpp"

namespace veltra_network::updates {
namespace {

using nlohmann::json;
using testing::Reply;
using Markers = std::map<std::string, std::string>;

const std::string kPassword = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Drops the ordinary headers, so that tests can compare the whole map and an unexpected marker
// fails them. The prefix is matched by case and so relies on lower-case header names.
Markers markers(const testing::SeenRequest& connect) {
  Markers found;
  for (const auto& [name, value] : connect.headers) {
    if (name.starts_with("x-veltra-")) found.emplace(name, value);
  }
  return found;
}

// The gateway file under the temporary HOME carries the port of the proxy double, which leads the
// requests through it. The feed is kept in feed_ so that a test can pick a release without a
// request.
class UpdateRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", home_.path().string());
    testing::write_gateway_file(home_.path(), testing::gateway_json(proxy_.port(), kPassword));
    feed_ = service_.korvala_feed("0.9.1", bytes_);
    service_.set_feed(feed_);
    service_.set_file("VELTRA_korvala_0.9.1.zip", Reply{.body = bytes_});
  }

  testing::EnvGuard env_;
  veltra_testing::TempDir home_;
  testing::FakeProxy proxy_;
  testing::UpdateService service_;
  std::string bytes_ = "nieuwe versie";
  json feed_;
};

TEST_F(UpdateRoute, AnUnforcedCheckAsksForTheDirectRouteOnly) {
  ASSERT_OK(check("korvala", "mac", "0.8.50", false));
  const auto connects = proxy_.connects();
  ASSERT_EQ(connects.size(), 1u);
  // Compared as a whole: the marker must be there and no other one beside it.
  EXPECT_EQ(markers(connects[0]), (Markers{{"x-veltra-direct-only", "1"}}));
  EXPECT_EQ(service_.feed_requests(), 1u);
}

TEST_F(UpdateRoute, AForcedCheckTakesTheOrdinaryRoute) {
  ASSERT_OK(check("korvala", "mac", "0.8.50", true));
  const auto connects = proxy_.connects();
  ASSERT_EQ(connects.size(), 1u);
  // An empty map means that the request carried no marker at all, not one with another value.
  EXPECT_EQ(markers(connects[0]), Markers{});
  EXPECT_EQ(service_.feed_requests(), 1u);
}

TEST_F(UpdateRoute, ADownloadTakesTheOrdinaryRouteForItsCheckAndItsFile) {
  // The release is chosen from the feed in memory, without a check over the network. Both CONNECT
  // requests counted below therefore come from the download itself.
  const auto answer = select(feed_, "korvala", "mac", "0.8.50");
  ASSERT_OK(answer);
  const auto folder = home_.path() / "Downloads";
  const auto downloaded = download("korvala", "mac", "0.8.50", (*answer)["release"], folder, true);
  ASSERT_OK(downloaded);
  EXPECT_EQ(veltra_testing::read_file(folder / "VELTRA_korvala_0.9.1.zip"), bytes_);
  const auto connects = proxy_.connects();
  ASSERT_EQ(connects.size(), 2u);  // the forced check, then the file
  EXPECT_EQ(markers(connects[0]), Markers{});
  EXPECT_EQ(markers(connects[1]), Markers{});
  // The second CONNECT led to exactly one file transfer, without a repeat.
  EXPECT_EQ(service_.file_requests(), 1u);
}

}  // namespace
}  // namespace veltra_network::updates
