// A member app takes the leading app's soundcheck status from the band link's reply through the
// view's acceptance rules, and acknowledges the view it holds in its next request.
#include <gtest/gtest.h>

#include <korvala_core/peer/digest.hpp>

#include "controller/api_fixture.hpp"
#include "peer_controller/member.hpp"
#include "soundcheck/band_status_fixture.hpp"

namespace korvala_core::testing {
namespace {

using nlohmann::json;

class BandLinkView : public ApiTest {
 protected:
  // The leader's reply up to its soundcheck; the rest is left out, so the reply fails after
  // the view has been taken, as a reply with a damaged set list would.
  void reply_with(const json* soundcheck) {
    json reply{{"display_protocol", peer::kDisplayProtocol}, {"scene", c().scene_digest()}, {"soundcheck_protocol", 1}};
    if (soundcheck) reply["soundcheck"] = *soundcheck;
    (void)peer_controller::apply_reply(c(), "Velko", false, "127.0.0.1", 17765, reply);
  }
};

TEST_F(BandLinkView, TakesValidStatusesKeepsTheViewOnBadOnesAndClearsWithoutStatus) {
  EXPECT_TRUE(peer_controller::member_request(c(), "Velko")["soundcheck_seen"].is_null());

  const json status = band_status();
  reply_with(&status);
  ASSERT_TRUE(c().soundcheck_view);
  EXPECT_EQ(c().soundcheck_view->packet, status);
  EXPECT_TRUE(c().soundcheck_fenced());
  EXPECT_EQ(peer_controller::member_request(c(), "Velko")["soundcheck_seen"], json({{"run", kRun}, {"rev", 42}}));

  const json empty = json::object();
  json older = band_status();
  older["rev"] = 41;
  for (const json* kept : std::initializer_list<const json*>{&empty, &older}) {
    reply_with(kept);
    ASSERT_TRUE(c().soundcheck_view) << kept->dump();
    EXPECT_EQ(c().soundcheck_view->packet["rev"], 42) << kept->dump();
  }

  reply_with(nullptr);
  EXPECT_FALSE(c().soundcheck_view);
  EXPECT_FALSE(c().soundcheck_fenced());
  reply_with(&status);
  const json idle = json{{"active", false}, {"fence", false}};
  reply_with(&idle);
  EXPECT_FALSE(c().soundcheck_view);
}

}  // namespace
}  // namespace korvala_core::testing
