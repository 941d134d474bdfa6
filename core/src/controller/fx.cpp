// The entries of the personal FX sends: the cache, the panel and one change (fx/api.hpp) on the
// Controller's mixer client, band data and checks.
#include <korvala_core/controller.hpp>

#include <korvala_core/fx/api.hpp>

namespace korvala_core {

class Controller::FxHost final : public fx::Host {
 public:
  explicit FxHost(Controller& controller) : controller_(controller) {}

  veltra_support::Status editable_mix(const std::string& member) override { return controller_.editable_mix(member); }
  veltra_support::Status guard() override { return controller_.guard(); }
  void block(std::string message) override { controller_.block(std::move(message)); }
  const std::optional<std::string>& live_error() const override { return controller_.live_error; }

  // The parts of the Controller that the FX functions read and change.
  static fx::Parts parts(Controller& c) { return {c.fx, c.x32, c.data.mixes, *c.clock}; }

 private:
  Controller& controller_;
};

bool Controller::fx_target_allowed(const std::string& operator_member, const std::string& mix_member) const {
  return fx::target_allowed(iem, operator_member, mix_member);
}

veltra_support::Status Controller::read_fx(const std::string& member_name, bool force) {
  fx::Parts parts = FxHost::parts(*this);
  return fx::read(parts, member_name, force ? fx::Refresh::kAlways : fx::Refresh::kWhenStale);
}

nlohmann::json Controller::fx_view(const std::string& member_name) {
  fx::Parts parts = FxHost::parts(*this);
  return fx::view(parts, member_name);
}

veltra_support::Result<nlohmann::json> Controller::fx_change_selected(const std::string& member_name,
                                                                      const nlohmann::json& body, bool fields_only) {
  FxHost host(*this);
  fx::Parts parts = FxHost::parts(*this);
  return fx::change(parts, host, member_name, body, fields_only ? fx::Fields::kPatched : fx::Fields::kAll);
}

}  // namespace korvala_core
