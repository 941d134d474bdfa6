// The "startmix/..." paths of the app API: a member's start-mix state, Beheer's settings and
// generation, and the mixer-path checks in front of preparing, loading and undoing. The system
// runs in advice mode: nothing here writes the mixer; files go to "soundcheck-startmixes" beside
// the data file. Runs on the request's thread while its caller holds the app core's lock.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include <korvala_core/data.hpp>
#include <korvala_core/iem/records.hpp>
#include <korvala_core/soundcheck_v2/config.hpp>
#include <korvala_core/startmix/records.hpp>
#include <korvala_core/startmix_api/ticket.hpp>
#include <veltra_support/clock.hpp>
#include <veltra_support/result.hpp>

namespace korvala_core::osc {
class X32;
struct Error;
}  // namespace korvala_core::osc

namespace korvala_core::startmix_api {

// What the start mixes read of the app around them.
class Reads {
 public:
  virtual ~Reads() = default;
  virtual std::optional<std::string> device_owner() const = 0;
  // "Deze actie is alleen voor beheer" for any user but "admin".
  virtual veltra_support::Status admin(const std::string& user) const = 0;
  virtual bool soundcheck_fenced() const = 0;
  // The model code of the active soundcheck basis; none without one.
  virtual std::optional<std::string> basis_model() const = 0;
  virtual bool model_permitted(std::string_view model, std::string_view firmware) const = 0;
  // The advice round's default configuration, whose steps give the default settings.
  virtual soundcheck_v2::Config advice_defaults() const = 0;
  // The app core's entries that the paths resolve the member, the model, the settings and the
  // confirmation context through (`member`, `model`, `settings` and `context_text` below on the
  // core's situation).
  virtual veltra_support::Result<std::string> startmix_member(const std::string& user,
                                                              const nlohmann::json& body) const = 0;
  virtual veltra_support::Result<std::string> startmix_model(const nlohmann::json& body) const = 0;
  virtual veltra_support::Result<startmix::Config> startmix_config() const = 0;
  virtual std::string startmix_context() const = 0;
};

// The app as the start mixes see it; read only.
struct Situation {
  const Reads& reads;
  const Data& data;
  const std::unique_ptr<osc::X32>& x32;  // none while no mixer is connected
  const std::filesystem::path& data_file;
  const std::string& connection_id;
  const std::optional<std::string>& mixer_host;
  const std::optional<iem::Session>& listen_along;
};

// The two steps of the mixer-path checks that act on the app.
class Checks {
 public:
  virtual ~Checks() = default;
  virtual veltra_support::Status editable() = 0;
  // Takes the mixer offline after a failed scene check; answers the text for the user.
  virtual std::string block(const osc::Error& error) = 0;
};

struct Context {
  const Situation& situation;
  Checks& checks;
  const nlohmann::json& band_config;  // what the scene check compares the mixer with
  veltra_support::Clock::SteadyPoint& last_scene_check;
  const bool& storage_blocked;
  std::optional<Ticket>& ticket;  // the pending confirmation
  const veltra_support::Clock& clock;
};

// Every "startmix/..." path for `user` ("admin" or a member name).
veltra_support::Result<nlohmann::json> api(Context& c, const std::string& user, std::string_view path,
                                           const nlohmann::json& body);
// The member whose start mixes the call means.
veltra_support::Result<std::string> member(const Situation& s, const std::string& user, const nlohmann::json& body);
// The mixer model code the start mixes are for.
veltra_support::Result<std::string> model(const Situation& s, const nlohmann::json& body);
// The band-wide start-mix settings: "settings.json", or the defaults while there is none.
veltra_support::Result<startmix::Config> settings(const Situation& s);
// The compact JSON text of the nine values a start-mix confirmation is bound to.
std::string context_text(const Situation& s);

}  // namespace korvala_core::startmix_api
