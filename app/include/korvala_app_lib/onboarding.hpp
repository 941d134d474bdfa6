// Band access of this device: the onboarding runtime (the data folder and the band-access lock
// that serialises the actions), the actions of the desktop command `onboarding_suite` (status,
// sign-in with the band password, taking over Tavendro's band identity, the online rights check
// and the "Wie ben ik" name change) and the command wrappers. The actions block on files, the
// online service and the Controller lock: they run on a blocking task, never on the main thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include <korvala_app_lib/core_link.hpp>
#include <korvala_app_lib/onboarding_rights.hpp>
#include <veltra_browser_bridge/activity.hpp>
#include <veltra_browser_bridge/onboarding_local.hpp>
#include <veltra_support/result.hpp>

namespace korvala_app_lib {
struct SharedObjects;
namespace browser_bridge {
struct Runtime;
}
}  // namespace korvala_app_lib

namespace korvala_app_lib::onboarding {

inline constexpr std::array<std::string_view, 5> kRoster = {"Tolvane", "Dirvo-Kast", "Velko", "Vrosk", "Zeft"};

inline constexpr const char* kAbortedText = "Bandtoegang afgebroken";
inline constexpr const char* kOpenFailedText = "Tavendro kon niet openen";
inline constexpr const char* kHandoffLabel = "Lokale Tavendro-naamwissel";
// A band password is 1 to 256 bytes.
inline constexpr std::size_t kMaxPasswordBytes = 256;

// The name change handed to Tavendro under the command's epoch: the command's body as received;
// the answer is Tavendro's.
using NameChangeHandoff = std::function<std::variant<nlohmann::json, veltra_browser_bridge::activity::HandoffError>(
    veltra_browser_bridge::activity::Activity& tracker, std::uint64_t epoch, const nlohmann::json& body)>;

inline constexpr const char* kMemberFile = "onboarding-member.json";

struct Runtime {
  std::filesystem::path data_folder;
  std::shared_ptr<veltra_browser_bridge::activity::PoisonMutex> band_access;
  // This app's hand-off listener; dropping the last handle stops it.
  std::shared_ptr<veltra_browser_bridge::onboarding_local::Server> listener;
  // The name change of "identity-change" handed to Tavendro (`identity_change_handoff`).
  NameChangeHandoff handoff;
  // The online rights check of "refresh-rights"; `ruvo::authenticated_device_role` in the app.
  ruvo::DeviceRoleCheck device_role;
};

// The runtime for `data_folder`, with its hand-off listener started there (open while the app is
// awake); or the listener's Dutch error.
veltra_support::Result<std::shared_ptr<Runtime>> create(
    const std::filesystem::path& data_folder, ControllerHandle controller,
    std::shared_ptr<browser_bridge::Runtime> bridge, std::shared_ptr<veltra_browser_bridge::activity::Activity> activity);

// One band-access action, run on the caller's (blocking) thread with the epoch noted when the
// command arrived: takes the band-access lock and the activity gate, then dispatches.
veltra_support::Result<nlohmann::json> run_action(const Runtime& runtime, const ControllerHandle& controller,
                                                  veltra_browser_bridge::activity::Activity& activity,
                                                  const std::string& action, const nlohmann::json& body,
                                                  std::uint64_t epoch);

// The hand-off operations Tavendro sends to this app ("accept", "bridge", "revoke",
// "identity-check", "identity-adopt"), each under the activity gate; any listener thread.
veltra_browser_bridge::onboarding_local::Handler handoff_handler(std::shared_ptr<browser_bridge::Runtime> bridge,
                                                                 std::filesystem::path data_folder,
                                                                 std::shared_ptr<veltra_browser_bridge::activity::Activity> tracker,
                                                                 std::weak_ptr<ControllerHandle::element_type> controller);

using Reply = std::function<void(veltra_support::Result<nlohmann::json>)>;
// The desktop commands: the action on one blocking task ("Bandtoegang afgebroken" when the task
// fails), and bringing Tavendro to the front ("Tavendro kon niet openen" when the task fails).
void onboarding_suite(const SharedObjects& objects, const std::string& action, const nlohmann::json& body, Reply reply);
void onboarding_open_tavendro(const SharedObjects& objects, Reply reply);

}  // namespace korvala_app_lib::onboarding
