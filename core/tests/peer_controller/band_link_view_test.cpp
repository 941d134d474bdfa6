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

// The member side's operations on the Controller under test, through its public ones.
class MemberSide final : public peer_controller::MemberHost {
 public:
  explicit MemberSide(Controller& c) : c_(c) {}
  veltra_support::Status save() override { return c_.save(); }
  veltra_support::Status validate(const Data& candidate) const override { return c_.validate(candidate); }
  veltra_support::Status keep_recovery_point(const json& checkpoint, const global::Lock& lock, const std::string& host,
                                             std::uint16_t port) override {
    return c_.receive_checkpoint(checkpoint, lock, host, port);
  }

 private:
  Controller& c_;
};

class BandLinkView : public ApiTest {
 protected:
  peer_controller::Parts parts() {
    Controller& c = this->c();
    return peer_controller::Parts{.data = c.data,
                                  .band_link = c.peer,
                                  .config = c.config(),
                                  .data_file = c.path,
                                  .clock = *c.clock,
                                  .mixer = c.x32,
                                  .mixer_host = c.mixer_host,
                                  .paused = c.paused,
                                  .confirm_pending = c.confirm_pending,
                                  .discovery = c.discovery,
                                  .recovery_share = c.recovery_share,
                                  .soundcheck_view = c.soundcheck_view,
                                  .notices = c.ruvo_actions.notices,
                                  .storage_warning = c.storage_warning,
                                  .song_input = c.song_input};
  }
  json member_request() { return peer_controller::member_request(parts(), "Velko"); }
  // The leader's reply up to its soundcheck; the rest is left out, so the reply fails after
  // the view has been taken, as a reply with a damaged set list would.
  void reply_with(const json* soundcheck) {
    json reply{{"display_protocol", peer::kDisplayProtocol}, {"scene", c().scene_digest()}, {"soundcheck_protocol", 1}};
    if (soundcheck) reply["soundcheck"] = *soundcheck;
    MemberSide host(c());
    (void)peer_controller::apply_reply(parts(), host, "Velko", false, "127.0.0.1", 17765, reply);
  }
};

TEST_F(BandLinkView, TakesValidStatusesKeepsTheViewOnBadOnesAndClearsWithoutStatus) {
  EXPECT_TRUE(member_request()["soundcheck_seen"].is_null());

  const json status = band_status();
  reply_with(&status);
  ASSERT_TRUE(c().soundcheck_view);
  EXPECT_EQ(c().soundcheck_view->packet, status);
  EXPECT_TRUE(c().soundcheck_fenced());
  EXPECT_EQ(member_request()["soundcheck_seen"], json({{"run", kRun}, {"rev", 42}}));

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
