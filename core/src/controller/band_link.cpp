// The Controller's entries of the band link (peer_controller/): its setup, the leading app's
// request handling, the members' profiles and the band tick, and the context they give it.
#include <korvala_core/controller.hpp>

#include <korvala_core/peer/digest.hpp>
#include <korvala_core/peer_controller/link.hpp>
#include <korvala_core/peer_controller/tick.hpp>

namespace korvala_core {

using nlohmann::json;
using veltra_support::Result;
using veltra_support::Status;

// Lets the band link functions in peer_controller work on the Controller through an interface. An
// entry that can change state puts a BandLinkHost on the stack for one call: parts() hands over
// the Controller's members, and the overrides lead back to its own methods. Entries that only read
// or work on a few values pass those directly. The band tick takes the same route, but starts from
// the guarded Controller and locks it for each step.
class Controller::BandLinkHost final : public peer_controller::Host {
 public:
  explicit BandLinkHost(Controller& c) : c_(c) {}
  peer_controller::Parts parts() {
    // The values go by position, so their order must follow peer_controller::Parts; two neighbours
    // of the same type put in the wrong order would still compile.
    return peer_controller::Parts{c_.data,
                                  c_.peer,
                                  c_.band_config,
                                  c_.path,
                                  *c_.clock,
                                  c_.x32,
                                  c_.mixer_host,
                                  c_.paused,
                                  c_.confirm_pending,
                                  c_.discovery,
                                  c_.recovery_share,
                                  c_.soundcheck_view,
                                  c_.ruvo_actions.notices,
                                  c_.storage_warning,
                                  c_.song_input};
  }
  Status save() override { return c_.save(); }
  Status validate(const Data& candidate) const override { return c_.validate(candidate); }
  Status admin_only(const std::string& role) const override { return c_.admin(role); }
  Status write_mixes(const Mixes& mixes) override { return c_.apply_all(mixes); }
  Status release_lock() override { return c_.release_lock(); }
  Status cancel_unwritten() override { return c_.cancel_unwritten(); }
  Status freeze_recovery_point(const global::Lock& lock) override { return c_.prepare_checkpoint(lock); }
  Status keep_recovery_point(const json& checkpoint, const global::Lock& lock, const std::string& host,
                             std::uint16_t port) override {
    return c_.receive_checkpoint(checkpoint, lock, host, port);
  }
  Result<json> answer_share(bool include_last, const json& request) override {
    return c_.drive_recovery_share(include_last, request);
  }
  // Ends in receive_peer, which makes a second host on the same Controller. Neither takes the
  // lock, so this also works inside a tick step that already holds it.
  Result<json> answer_request(json request) override { return c_.receive_peer(std::move(request)); }
  // The negated flag asks for the form that is not the administrator's.
  json soundcheck_status() const override { return c_.soundcheck.status(!soundcheck::Runtime::kAdministratorForm); }
  void soundcheck_step() override { c_.soundcheck.tick(c_.scenes); }
  void song_input_step() override { c_.ruvodezoru_tick(); }

 private:
  Controller& c_;
};

Result<json> Controller::configure_peer(const std::string& role, std::string_view path, const json& body) {
  BandLinkHost host(*this);
  return peer_controller::configure(host.parts(), host, role, path, body);
}

// Const, so it cannot make a BandLinkHost, which needs a changeable Controller; it passes the link
// configuration in data.peer and the running state in peer separately.
json Controller::peer_status(const std::string& role) const {
  return peer_controller::status(data.peer, peer, *clock, role);
}

Result<json> Controller::receive_peer(json request) {
  BandLinkHost host(*this);
  return peer_controller::receive(host.parts(), host, std::move(request));
}

json Controller::personal_profiles(const std::string& member) const {
  return peer_controller::personal_profiles(data.profiles, member);
}

// Changes data.profiles and data.mixes without a Host, so there is no save on this path; keeping
// the result is up to the caller.
Status Controller::install_personal(const std::string& member, const json& package) {
  return peer_controller::install_personal(data.profiles, data.mixes, member, package);
}

std::string Controller::scene_digest() const { return peer::digest(band_config); }

bool peer_tick(veltra_support::Guarded<Controller>& controller) {
  // Each locked step of the tick gets the Controller's band link context.
  class BandTick final : public peer_controller::Core {
   public:
    explicit BandTick(veltra_support::Guarded<Controller>& guarded) : guarded_(guarded) {}
    bool locked(const std::function<void(const peer_controller::Parts&, peer_controller::Host&)>& step) override {
      // The lock covers one step, not the whole tick, so other threads can change the Controller
      // between two steps. A value from an earlier step must be checked again in the next. Without
      // a lock the step does not run, and false tells the tick so.
      auto lock = guarded_.lock();
      if (!lock) return false;
      // Made under the lock and gone when the step returns, so a step must not keep the host or
      // its parts.
      Controller::BandLinkHost host(**lock);
      step(host.parts(), host);
      return true;
    }

   private:
    veltra_support::Guarded<Controller>& guarded_;
  };
  BandTick core(controller);
  return peer_controller::tick(core);
}

}  // namespace korvala_core
