// The technical (Beheer) assistant tools: the guard every technical call passes first, the
// admin context, the reading of one personal-mix parameter, the drafts with their fences and
// card texts, the single execution of a confirmed draft and the targeted undo of a journalled
// mix change. All run under the core lock; what they need of the app comes through `Host`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include <korvala_core/osc/udp_socket.hpp>
#include <korvala_core/ruvo_actions/member_tools.hpp>
#include <veltra_support/clock.hpp>
#include <veltra_support/result.hpp>

namespace korvala_core::osc {
class X32;
}
namespace korvala_core::recorder {
class Link;
}
namespace korvala_core::scenes {
class Catalog;
}

namespace korvala_core::ruvo_admin {

// What the technical tools need of the app beyond the member tools' part: the mixer client, the
// shown user, the storage and link conditions, the data file and the clock, and the
// operations a confirmed card carries out.
class Host : public ruvo_actions::Host {
 public:
  // The mixer client while a mixer is connected, else none.
  virtual osc::X32* mixer() const = 0;
  // The role this device works under, or none.
  virtual std::optional<std::string> local_role() const = 0;
  // The data file cannot be written; the band data is read-only.
  virtual bool storage_blocked() const = 0;
  // Marks the link uncertain with `message` after a write that could not be confirmed.
  virtual void set_live_error(std::string message) = 0;
  // The user whose mix this device shows from now on.
  virtual void set_user(std::optional<std::string> user) = 0;
  // The data file ("mixes.json"); the journal lives beside it.
  virtual const std::filesystem::path& data_file() const = 0;
  virtual const veltra_support::Clock& clock() const = 0;

  // The band link's check before a connection to `body`'s "host".
  virtual veltra_support::Status peer_connect_guard(const nlohmann::json& body) const = 0;
  // Connects to the mixer at address:port for `role` (no stored attenuation restored).
  virtual veltra_support::Result<nlohmann::json> connect_target(const std::string& role, const std::string& host,
                                                                osc::Ipv4 address, std::uint16_t port) = 0;
  // "live/disconnect".
  virtual void disconnect_mixer() = 0;
  // A "scene/..." path of the app API.
  virtual veltra_support::Result<nlohmann::json> scene_backup_api(std::string_view path,
                                                                  const nlohmann::json& body) = 0;
  // An "iem/..." path of the app API for `requester`.
  virtual veltra_support::Result<nlohmann::json> iem_api(const std::string& requester, std::string_view path,
                                                         const nlohmann::json& body) = 0;
  // "user/switch" for `role`.
  virtual veltra_support::Result<nlohmann::json> switch_user(const std::string& role, const nlohmann::json& body) = 0;
};

// What the technical tools read or drive besides the host: the band data, the assistant's own
// state, the cached FX sends, the listen-along session, the recording link and the scene
// backups.
struct Parts {
  Host& host;
  const Data& data;
  ruvo_actions::Actions& actions;
  const fx::Runtime& fx;
  iem::Manager& iem;
  recorder::Link& recorder;
  const scenes::Catalog& scenes;

  // The same parts as the member tools take them.
  ruvo_actions::Parts member_tools() const { return {host, data, actions, fx, iem}; }
};

// Beheer right, not paused, no soundcheck fence, the stage routing of a connected mixer; a
// passed guard with a mixer client records it as the last verified mixer.
veltra_support::Status ruvo_admin_guard(const Parts& parts);
// {owner, beheer, view, epoch, host, endpoint, song, iem, lock, duck} as they stand now.
nlohmann::json ruvo_admin_context(const Parts& parts);
// {value, observed} of one parameter {kind, channel} of the member's mix, read live.
veltra_support::Result<nlohmann::json> ruvo_param(const Parts& parts, const std::string& member,
                                                  const nlohmann::json& parameter);
// {fence, title, lines, warnings, ...} for a technical tool call; writes nothing.
veltra_support::Result<nlohmann::json> ruvo_admin_draft(const Parts& parts, const std::string& tool,
                                                        const nlohmann::json& input);
// Carries out a confirmed draft once; the tool's answer.
veltra_support::Result<nlohmann::json> ruvo_admin_execute(const Parts& parts, const std::string& tool,
                                                          const nlohmann::json& input, const nlohmann::json& draft,
                                                          const std::string& row_id);
// One write of a parameter {kind, channel, value} with the mix operations' own read-back.
veltra_support::Result<nlohmann::json> ruvo_apply_param(const Parts& parts, const std::string& member,
                                                        const nlohmann::json& parameter);
// [admin context, own output, journal row, current readings] of an undoable row.
veltra_support::Result<nlohmann::json> ruvo_undo_snapshot(const Parts& parts, const std::string& id);
// Restores the row's parameters that still stand where the assistant left them.
veltra_support::Result<nlohmann::json> ruvo_admin_undo(const Parts& parts, const std::string& id);

}  // namespace korvala_core::ruvo_admin
