// The Controller as the soundcheck's APIs see it: the adapter that hands the guided soundcheck,
// the advice round and the reference tone the app's checks, conditions and operations. Built
// on the stack by the entries, under the Controller lock.
#pragma once

#include <korvala_core/controller.hpp>
#include <korvala_core/soundcheck/api.hpp>
#include <korvala_core/soundcheck_v2/api.hpp>

namespace korvala_core {

class Controller::SoundcheckHost final : public soundcheck::Host, public soundcheck_v2::Host {
 public:
  explicit SoundcheckHost(Controller& controller) : c_(controller) {}

  soundcheck::Parts parts();
  // What the status answers of `controller` read.
  static soundcheck::StatusSources status_sources(const Controller& controller);

  veltra_support::Status admin(const std::string& role) const override;
  veltra_support::Status editable() override;
  osc::X32* mixer() const override;
  nlohmann::json recorder_state() override;
  bool restore_pending() const override;
  bool follows_leading_app() const override;
  std::optional<std::string> device_owner() const override;
  nlohmann::json display_scene() const override;
  nlohmann::json status(const std::string& role) const override;
  veltra_support::Result<osc::Endpoint> start_allowed(const std::string& role) override;
  veltra_support::Result<nlohmann::json> advice_api(const std::string& role, std::string_view rest,
                                                    nlohmann::json body) override;
  soundcheck_v2::Config configuration() const override;
  const soundcheck_map::Snapshot* basis_snapshot() const override;
  nlohmann::json soundcheck_status() const override;

 private:
  Controller& c_;
};

}  // namespace korvala_core
