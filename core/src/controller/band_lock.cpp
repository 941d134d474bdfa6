// The Controller's entries of the band-wide listening lock (global/) and the context they give it.
#include <korvala_core/controller.hpp>

#include <korvala_core/global/listen.hpp>

namespace korvala_core {

using nlohmann::json;
using veltra_support::Result;
using veltra_support::Status;

// Connects the band-wide listening lock in global/ to the Controller. ListeningLockHost gives the
// global functions the stored lock, the duck and the mixer host, and leads their callbacks to the
// Controller's methods. Operations that change state make such a host for one call; the const
// tests pass their values directly.
class Controller::ListeningLockHost final : public global::Host {
 public:
  explicit ListeningLockHost(Controller& c) : c_(c) {}
  global::Parts parts() {
    return global::Parts{c_.data.band_lock, c_.data.duck, c_.data.device_id, c_.mixer_host, *c_.clock,
                         c_.band_listening};
  }
  Status admin_only(const std::string& role) const override { return c_.admin(role); }
  Status editable() override { return c_.editable(); }
  Status save() override { return c_.save(); }
  Result<json> listening_mode(const std::string& role, const json& body) override { return c_.duck(role, body); }
  Status release_lock() override { return c_.release_lock(); }

 private:
  Controller& c_;
};

Result<json> Controller::peer_listen(const std::string& role, const json& body) {
  ListeningLockHost host(*this);
  return global::listen(host.parts(), host, role, body);
}

Status Controller::cancel_unwritten() {
  ListeningLockHost host(*this);
  return global::cancel_unwritten(host.parts(), host);
}

// Judges the lock passed in, not data.band_lock, so a lock can be tested before it is stored.
bool Controller::quorum(const global::Lock& lock) const { return global::quorum(peer, *clock, lock); }

Status Controller::peer_connect_guard(const json& body) const {
  return global::connect_guard(data.peer, peer, data.band_lock, *clock, body);
}

}  // namespace korvala_core
