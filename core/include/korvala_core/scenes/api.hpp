// The "scene/" paths of the app API: the catalog, capture and inspection of backups, and the
// confirmed restore (a preview that checks without writing the mixer and leaves a ticket for
// 90 s, the restore with safety backup, journal, node writes and a closed connection, the cancel).
// Runs while the caller holds the app core's lock; a capture or restore uses the mixer alone.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include <korvala_core/recorder/link.hpp>
#include <korvala_core/scenes/catalog.hpp>
#include <korvala_core/scenes/restore_flow.hpp>
#include <veltra_support/clock.hpp>
#include <veltra_support/result.hpp>

namespace korvala_core::osc {
class X32;
}

namespace korvala_core::scenes {

// The app's rights and checks around the scene paths, and the closed connection after a restore.
class Host {
 public:
  virtual ~Host() = default;
  virtual bool explicit_beheer() const = 0;
  virtual veltra_support::Status require_beheer() const = 0;
  // The editability check before a restore; a failed stage check drops the mixer link.
  virtual veltra_support::Status editable() = 0;
  // Lets go of the mixer after a restore attempt, so that the user checks the loaded scene with
  // a fresh connect: the client, the label read, the undo list and the read times go, a new
  // connection id is made and `notice` becomes the live error.
  virtual void close_connection(std::string notice) = 0;
};

struct Context {
  Host& host;
  Catalog& catalog;
  const std::unique_ptr<osc::X32>& x32;  // none while no mixer is connected
  std::optional<RestorePreview>& restore;  // the pending restore preview
  const std::optional<std::string>& mixer_host;
  const std::string& connection_id;
  recorder::Link& recorder;
  const veltra_support::Clock& clock;
};

// Every "scene/" path; a JSON answer or a Dutch text.
veltra_support::Result<nlohmann::json> api(Context& c, std::string_view path, const nlohmann::json& body);

// "scene/restore-preview", "scene/restore" and "scene/restore-cancel" (restore_flow.cpp).
veltra_support::Result<nlohmann::json> restore_preview(Context& c, const nlohmann::json& body);
veltra_support::Result<nlohmann::json> restore(Context& c, const nlohmann::json& body);
veltra_support::Result<nlohmann::json> restore_cancel(Context& c, const nlohmann::json& body);

}  // namespace korvala_core::scenes
