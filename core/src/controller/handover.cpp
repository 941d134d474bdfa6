// The Controller's entries of the hand-over of the lead (takeover/) and the context they give it.
#include <korvala_core/controller.hpp>

#include <korvala_core/takeover/handover.hpp>

namespace korvala_core {

using nlohmann::json;
using veltra_support::Result;
using veltra_support::Status;

namespace {

// The hand-over's fields of the band data, by reference.
template <class Fields, class Record>
Fields band_fields(Record& data) {
  // The braces fill the fields by position, so both takeover::Band and takeover::BandView must
  // declare their members in exactly this order. A const record gives the read-only view, a
  // mutable one the band that the hand-over can change.
  return Fields{data.song,          data.songs,     data.profiles,  data.active_profiles,
                data.mixes,         data.duck,      data.peer,      data.band_lock,
                data.recovery_copy, data.recovery_last, data.manager_id, data.manager_protocol};
}

}  // namespace

// Gives the takeover functions access to the Controller's private state. Entries that may change
// something build a TakeoverHost; the const entries build only the nested Reader, which holds a
// const Controller.
class Controller::TakeoverHost final : public takeover::Host {
 public:
  // The read side, which the const entries use on their own.
  class Reader final : public takeover::Checks {
   public:
    explicit Reader(const Controller& c) : c_(c) {}
    Status validate(const takeover::BandCopy& candidate) const override {
      // The candidate's fields are laid over a full copy, so the Controller's validation sees them
      // together with the rest of the band data. The live data does not change, whatever the
      // outcome.
      Data whole = c_.data;
      takeover::each_field(whole, candidate, [](auto& to, const auto& from) { to = from; });
      return c_.validate(whole);
    }
    takeover::View view() const {
      // Built anew at each call, so the view follows the Controller's state of that moment. The
      // last value is this reader itself, which supplies validate; the entries below therefore
      // keep the reader as a local for the whole call.
      return takeover::View{band_fields<takeover::BandView>(c_.data),
                            c_.band_config,
                            c_.data.device_id,
                            c_.data.device_role,
                            c_.peer,
                            c_.recovery_share,
                            c_.x32,
                            c_.mixer_host,
                            c_.path,
                            c_.clock,
                            *this};
    }

   private:
    const Controller& c_;
  };

  // Both members are bound to the same Controller, so a change made through band() shows up in the
  // next view().
  explicit TakeoverHost(Controller& c) : c_(c), reader_(c) {}
  takeover::Band band() override { return band_fields<takeover::Band>(c_.data); }
  takeover::View view() const override { return reader_.view(); }
  std::optional<takeover::Share>& share() override { return c_.recovery_share; }
  Status save() override { return c_.save(); }
  // This only prepares the attenuated mixes. prepare_duck does not set data.duck, so storing and
  // applying the result is left to the caller.
  Result<Duck> attenuated_mixes(const json& body) override { return c_.prepare_duck(body); }
  Status admin_only(const std::string& role) const override { return c_.admin(role); }
  Status check_scene() override { return c_.guard(); }
  void drop_mixer() override { c_.drop_link(LinkDrop::kHandOver); }
  // The runtime is assigned into the existing member, so the Controller's peer stays the same
  // object while its content is replaced.
  void replace_band_link(peer::Runtime runtime) override { c_.peer = std::move(runtime); }
  void clear_undo() override { c_.undo.clear(); }

 private:
  Controller& c_;
  Reader reader_;
};

// Needs no more than the Reader: a snapshot can be judged without any means to change the band
// data.
Status Controller::snapshot_validate(const takeover::Snapshot& snapshot) const {
  const TakeoverHost::Reader reader(*this);
  return takeover::snapshot_validate(reader.view(), snapshot);
}

// Takes the full host because band(), share() and save() are not on the Reader. The same holds for
// the other non-const entries here.
Status Controller::prepare_checkpoint(const global::Lock& lock) {
  TakeoverHost host(*this);
  return takeover::prepare_checkpoint(host, lock);
}

Status Controller::receive_checkpoint(const json& checkpoint, const global::Lock& lock, const std::string& leader_host,
                                      std::uint16_t port) {
  TakeoverHost host(*this);
  return takeover::receive_checkpoint(host, checkpoint, lock, leader_host, port);
}

// An empty result means there is no origin; it can be handed as it is to original_closed, which
// takes the same optional.
std::optional<takeover::Origin> Controller::origin(bool include_last) const {
  const TakeoverHost::Reader reader(*this);
  return takeover::origin(reader.view(), include_last);
}

Status Controller::original_closed(const std::optional<takeover::Origin>& from) const {
  const TakeoverHost::Reader reader(*this);
  return takeover::original_closed(reader.view(), from);
}

Result<json> Controller::takeover_api(const std::string& member_name, std::string_view path, const json& body) {
  TakeoverHost host(*this);
  return takeover::api(host, member_name, path, body);
}

Result<json> Controller::packet(const std::string& member_name, bool include_last) const {
  const TakeoverHost::Reader reader(*this);
  return takeover::packet(reader.view(), member_name, include_last);
}

// The two JSON values are not interchangeable: body comes first and the exported packet second,
// both passed on in that order.
Result<json> Controller::import_packet(const std::string& member_name, const json& body, const json& exported) {
  TakeoverHost host(*this);
  return takeover::import_packet(host, member_name, body, exported);
}

json Controller::takeover_status(const std::string& member_name) const {
  const TakeoverHost::Reader reader(*this);
  return takeover::status(reader.view(), member_name);
}

Result<json> Controller::drive_recovery_share(bool include_last, const json& request) const {
  const TakeoverHost::Reader reader(*this);
  return takeover::drive_share(reader.view(), include_last, request);
}

}  // namespace korvala_core
