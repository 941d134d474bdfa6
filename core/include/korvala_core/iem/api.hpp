// The listen-along paths of the app API ("iem/status" … "iem/recover"): who may ask, which body
// keys each path takes, the app's fences and the two-step confirmation of a switch. Runs on the
// request's thread while its caller holds the app core's lock; mixer reads and writes block it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include <korvala_core/data.hpp>
#include <korvala_core/iem/manager.hpp>
#include <veltra_support/clock.hpp>
#include <veltra_support/result.hpp>

namespace korvala_core::osc {
class X32;
}

namespace korvala_core::iem {

// A prepared switch awaiting its start (one attempt, 45 s).
struct Pending {
  std::string ticket;
  std::string requester;
  std::string connection_id;
  nlohmann::json plan;
  veltra_support::Clock::SteadyPoint prepared_at;
};

// The app's checks before a switch; a failed check may drop the mixer link.
class Host {
 public:
  virtual ~Host() = default;
  virtual veltra_support::Status editable() = 0;
  virtual veltra_support::Status guard() = 0;
};

struct Context {
  Host& host;
  Manager& manager;
  const std::unique_ptr<osc::X32>& x32;  // none while no mixer is connected
  std::optional<Pending>& pending;
  std::string& connection_id;  // renewed after every switch
  const Data& data;
  const bool& storage_blocked;
  const veltra_support::Clock& clock;
};

// One listen-along path for `requester` (a band member, or "admin" for status and stop).
veltra_support::Result<nlohmann::json> api(Context& context, const std::string& requester, std::string_view path,
                                           const nlohmann::json& body);

}  // namespace korvala_core::iem
