// The advice round's app API ("soundcheck/v2/…": the configuration, the checked start with its
// model permit, the round commands, the refused mixer-changing paths) and what the round offers
// other subsystems: the configuration shown and the start mixes' model check. Under the core
// lock; what the API needs of the app around it comes through `Host`.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include <korvala_core/osc/udp_socket.hpp>
#include <korvala_core/soundcheck_usb/api.hpp>
#include <korvala_core/soundcheck_v2/config.hpp>
#include <korvala_core/soundcheck_v2/runtime.hpp>
#include <veltra_support/result.hpp>

namespace korvala_core::soundcheck {
struct Basis;
}
namespace korvala_core::soundcheck_map {
struct Snapshot;
}

namespace korvala_core::soundcheck_v2 {

// The app's checks and the app operations the advice round's API calls: those of its reference
// tone (the admin check, the mixer client, the recording link's state), and these.
class Host : public soundcheck_usb::Host {
 public:
  // The common check before a run starts: the connected mixer's address, or the refusal.
  virtual veltra_support::Result<osc::Endpoint> start_allowed(const std::string& role) = 0;
  // The configuration the round shows and edits.
  virtual Config configuration() const = 0;
  // The input map of the guided soundcheck's active basis, or none.
  virtual const soundcheck_map::Snapshot* basis_snapshot() const = 0;
  // The guided soundcheck's administrator status, which every round command answers.
  virtual nlohmann::json soundcheck_status() const = 0;
};

// Every "soundcheck/v2/..." path after its prefix (`rest`) for `role`.
veltra_support::Result<nlohmann::json> api(Host& host, Runtime& round, const std::string& role, std::string_view rest,
                                           nlohmann::json body);

// The configuration to show and edit: `stored` (the runtime keeps every saved one) when it
// holds steps, else default steps from the display scene's "channels" and the active basis.
Config shown_configuration(Config stored, const nlohmann::json& scene, const soundcheck::Basis* basis);

// Whether the active basis's input map (`basis`, none without one) or a finished round allows
// this mixer model and firmware.
bool basis_or_round_permits(const soundcheck_map::Snapshot* basis, const Runtime& round, std::string_view model,
                            std::string_view firmware);

}  // namespace korvala_core::soundcheck_v2
