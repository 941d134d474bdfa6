// The start-mix journal's mixer access over the Controller's mixer client: single values of
// allowed addresses and the mixer fingerprint (stage routing, "/info" and the stereo links).
// Used on the request's thread while it holds the Controller lock.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <korvala_core/startmix/journal.hpp>
#include <korvala_core/startmix/records.hpp>
#include <veltra_support/result.hpp>

namespace korvala_core::osc {
class X32;
}

namespace korvala_core::startmix_api {

// The stereo links the start mixes depend on: the bus links of the plans' destinations, the
// channel links 17-18 to 31-32 and the aux links 1-2 to 7-8, read in sorted address order.
veltra_support::Result<startmix::Topology> topology(osc::X32& x32, const std::vector<startmix::Plan>& plans);

class OscTransport final : public startmix::Transport {
 public:
  OscTransport(std::vector<startmix::Plan> plans, osc::X32& x32, bool room_unity)
      : plans_(std::move(plans)), x32_(x32), room_unity_(room_unity) {}

  veltra_support::Result<double> read(std::string_view address) override;
  veltra_support::Result<std::string> fence() override;

 private:
  std::vector<startmix::Plan> plans_;
  osc::X32& x32_;
  bool room_unity_;
};

}  // namespace korvala_core::startmix_api
