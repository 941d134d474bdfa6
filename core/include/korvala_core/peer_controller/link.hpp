// This app's place in the band link: its setup ("peer/host", "peer/join", "peer/stop") and
// status, the leading app's answer to a member app's request and the members' profiles the link
// carries. Runs under the lock of the app core that holds the band data, on the caller's thread;
// the band tick (tick.hpp) takes that lock itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include <korvala_core/bandhelper/input.hpp>
#include <korvala_core/data.hpp>
#include <korvala_core/discovery/service.hpp>
#include <korvala_core/global/lock.hpp>
#include <korvala_core/peer/runtime.hpp>
#include <korvala_core/soundcheck/view.hpp>
#include <korvala_core/takeover/share.hpp>
#include <veltra_support/clock.hpp>
#include <veltra_support/result.hpp>

namespace korvala_core::osc {
class X32;
}

namespace korvala_core::peer_controller {

// The band data and the parts of the app core the band link reads or fills in; references into
// the app core.
struct Parts {
  Data& data;
  peer::Runtime& band_link;
  const nlohmann::json& config;  // the band configuration
  const std::filesystem::path& data_file;
  const veltra_support::Clock& clock;
  const std::unique_ptr<osc::X32>& mixer;  // the mixer client while a mixer is connected
  const std::optional<std::string>& mixer_host;
  const bool& paused;
  const bool& confirm_pending;
  std::optional<discovery::Service>& discovery;
  std::optional<takeover::Share>& recovery_share;
  std::optional<soundcheck::View>& soundcheck_view;  // the leading app's soundcheck
  std::map<std::string, nlohmann::json>& notices;     // the assistant's notice per member
  std::optional<std::string>& storage_warning;
  bandhelper::Input& song_input;
};

// The app core's operations a member app's handling of the leading app's reply calls on.
class MemberHost {
 public:
  virtual ~MemberHost() = default;
  // Writes the band data to the data file.
  virtual veltra_support::Status save() = 0;
  // The checks of a whole candidate record; the first failing check's text.
  virtual veltra_support::Status validate(const Data& candidate) const = 0;
  // A member app keeps the leading app's recovery point for `lock` (no save).
  virtual veltra_support::Status keep_recovery_point(const nlohmann::json& checkpoint, const global::Lock& lock,
                                                     const std::string& host, std::uint16_t port) = 0;
};

// The app core's operations the band link calls on.
class Host : public MemberHost {
 public:
  // "Deze actie is alleen voor beheer" for any role but "admin".
  virtual veltra_support::Status admin_only(const std::string& role) const = 0;
  // Writes several members' mixes to the mixer and stores them; all or nothing.
  virtual veltra_support::Status write_mixes(const Mixes& mixes) = 0;
  // Removes the band lock (a stored recovery copy becomes the last one) and saves.
  virtual veltra_support::Status release_lock() = 0;
  // Ends a lock that wrote nothing to the mixer.
  virtual veltra_support::Status cancel_unwritten() = 0;
  // The leading app freezes the recovery point of a preparing lock.
  virtual veltra_support::Status freeze_recovery_point(const global::Lock& lock) = 0;
  // The answer to one authenticated request on the recovery share.
  virtual veltra_support::Result<nlohmann::json> answer_share(bool include_last, const nlohmann::json& request) = 0;
  // The app core's entry for a member app's band request, its seal already checked (`receive`
  // below on the core's parts): the reply.
  virtual veltra_support::Result<nlohmann::json> answer_request(nlohmann::json request) = 0;
  // This app's soundcheck status as the leading app sends it.
  virtual nlohmann::json soundcheck_status() const = 0;
  // The guided soundcheck's step and the local song input's step of a band tick.
  virtual void soundcheck_step() = 0;
  virtual void song_input_step() = 0;
};

// "peer/host", "peer/join" (`role` is then the device owner) and "peer/stop": a new runtime for
// the new configuration, saved; the status for `role`.
veltra_support::Result<nlohmann::json> configure(const Parts& parts, Host& host, const std::string& role,
                                                 std::string_view path, const nlohmann::json& body);
// "peer/status": the band link as `role` may see it (band codes for "admin" only).
nlohmann::json status(const std::optional<peer::Config>& config, const peer::Runtime& band_link,
                      const veltra_support::Clock& clock, const std::string& role);
// A member app's band request on the leading app, its seal already checked: the reply.
veltra_support::Result<nlohmann::json> receive(const Parts& parts, Host& host, nlohmann::json request);
// The member's part of the band profiles: profile name -> slot -> mix.
nlohmann::json personal_profiles(const takeover::Profiles& profiles, const std::string& member);
// Replaces the member's part of the band profiles with a checked package (in memory only); the
// mixes are checked against `mixes`.
veltra_support::Status install_personal(takeover::Profiles& profiles, const Mixes& mixes, const std::string& member,
                                        const nlohmann::json& package);

}  // namespace korvala_core::peer_controller
