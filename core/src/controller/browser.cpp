// The Controller's side of the band web app that the desktop API shares: the role this desktop
// presents to paired browsers and the member's own undo.
#include <korvala_core/controller.hpp>

namespace korvala_core {

using nlohmann::json;
using veltra_support::fail;
using veltra_support::Result;

std::optional<std::string> Controller::browser_role() const {
  if (!data.online_rights || explicit_beheer()) {
    if (data.bridge_role) return data.bridge_role;
    return data.device_role;
  }
  // With online rights but no Beheer right the browsers never see "admin".
  if (data.bridge_role && is_member(*data.bridge_role)) return data.bridge_role;
  if (auto owner = device_owner()) return owner;
  if (data.device_role && is_member(*data.device_role)) return data.device_role;
  return std::nullopt;
}

Result<json> Controller::undo_member(const std::string& member_name) {
  VELTRA_TRY(editable_mix(member_name));

  auto newest = undo.end();
  for (auto it = undo.begin(); it != undo.end(); ++it) {
    if (it->member == member_name) newest = it;
  }
  if (newest == undo.end()) return fail("Geen persoonlijke wijziging om terug te zetten");

  VELTRA_ASSIGN(Mix applied, apply(newest->mix, std::nullopt));

  // The active slots as they were, so that a failed commit leaves them exactly so.
  auto slots_before = data.active_profiles;
  if (newest->song == data.song) set_active(member_name, newest->slot);
  auto committed = commit(member_name, applied);
  if (!committed.ok()) {
    data.active_profiles = std::move(slots_before);
    return fail(std::move(committed).error());
  }
  undo.erase(newest);
  return json{{"restored", json::array({member_name})}};
}

}  // namespace korvala_core
