// The app layer's one door to the Controller: every caller (desktop commands, the band tick,
// the sleep/wake callback, the visibility report) goes through a CoreLink, which waits for the
// Controller lock and says whether the Controller was poisoned or is gone. The production link
// holds only a weak reference; the runtime record keeps the strong handle. Any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <veltra_support/clock.hpp>
#include <veltra_support/guarded.hpp>
#include <veltra_support/result.hpp>

namespace korvala_core {
class Controller;
}

namespace korvala_app_lib {

using ControllerHandle = std::shared_ptr<veltra_support::Guarded<korvala_core::Controller>>;

// How one locked call went.
enum class Access { kDone, kPoisoned, kGone };

struct ApiCall {
  std::string path;
  nlohmann::json body = nlohmann::json::object();
  std::optional<std::string> token;
  std::optional<std::string> member;
};

class CoreLink {
 public:
  virtual ~CoreLink() = default;
  // Each waits for the Controller lock and holds it for one call.
  virtual Access peer_tick() = 0;
  virtual Access suspend(bool asleep) = 0;
  virtual Access report_visibility(bool visible) = 0;
  virtual Access api(const ApiCall& call, veltra_support::Result<nlohmann::json>& answer) = 0;
  // The Controller's Beheer check of this device (the one the changing scene paths make).
  virtual Access require_beheer(veltra_support::Status& allowed) = 0;
  // The caller's identity for online requests on the user's behalf: the device owner, a colon
  // and the session's role ("Velko:Velko"), or the Controller's refusal of the token.
  virtual Access ruvo_access(const std::optional<std::string>& token, veltra_support::Result<std::string>& actor) = 0;
  // One member tool request of the assistant for the device owner, on behalf of `actor`.
  virtual Access ruvo_local(const std::string& actor, const nlohmann::json& request,
                            veltra_support::Result<nlohmann::json>& answer) = 0;
  // The band soundcheck exchange: the device owner with the soundcheck packet (nothing without
  // an owner), and the other app's answer applied (its refusal is the exchange's to ignore).
  // A link without a Controller behind it answers kGone.
  struct SoundcheckPacket {
    std::string owner;
    nlohmann::json packet;
  };
  virtual Access soundcheck_outgoing(std::optional<SoundcheckPacket>& outgoing) {
    (void)outgoing;
    return Access::kGone;
  }
  virtual Access soundcheck_incoming(const nlohmann::json& answer) {
    (void)answer;
    return Access::kGone;
  }
};

// The Controller from "mixes.json" in the data folder on `clock` behind its lock, and the link to it; or
// the Controller's Dutch error.
struct BuiltCore {
  ControllerHandle handle;
  std::shared_ptr<CoreLink> link;
};
veltra_support::Result<BuiltCore> build_core(const std::string& data_folder,
                                             std::shared_ptr<veltra_support::Clock> clock = veltra_support::system_clock());

}  // namespace korvala_app_lib
