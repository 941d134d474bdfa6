// Who this device is and what it may do: the fixed user, the Beheer right, the local role the
// session works under, switching the shown user and the two online bindings.
#include <korvala_core/controller.hpp>

#include <korvala_core/api_values.hpp>
#include <veltra_support/address_text.hpp>
#include <veltra_support/random.hpp>

namespace korvala_core {

using veltra_support::fail;
using veltra_support::Result;
using veltra_support::Status;

namespace {

constexpr const char* kAdmin = "admin";

bool is_admin(const std::optional<std::string>& role) { return role && *role == kAdmin; }

}  // namespace

// A stored owner wins. Otherwise device_role serves, but only when it names a member, so a device
// whose role is "admin" has no owner until one is stored.
std::optional<std::string> Controller::device_owner() const {
  if (data.device_owner) return data.device_owner;
  if (data.device_role && is_member(*data.device_role)) return data.device_role;
  return std::nullopt;
}

// Without online rights, either local role being "admin" is enough. Once online rights exist they
// alone decide, and only for the device they name: "beheer" rights for device A give nothing while
// suite_device_id is B.
bool Controller::explicit_beheer() const {
  if (!data.online_rights) return is_admin(data.device_role) || is_admin(data.bridge_role);
  return data.online_rights->role == "beheer" && data.suite_device_id &&
         *data.suite_device_id == data.online_rights->device_id;
}

Status Controller::require_beheer() const {
  if (explicit_beheer()) return {};
  return fail("Deze actie is alleen voor Beheer op een beheertoestel");
}

bool Controller::hosts_band_link() const { return data.peer && data.peer->is_host(); }

bool Controller::follows_leading_app() const { return data.peer && !data.peer->is_host(); }

// The chosen user comes first, but "admin" is checked again on each call: when the right is gone,
// the session falls back to the owner without user being changed.
std::optional<std::string> Controller::local_role() const {
  if (user) {
    if (*user != kAdmin) return user;
    if (explicit_beheer()) return user;
    return device_owner();
  }
  const bool beheer = explicit_beheer();
  if (soundcheck.any_active() && beheer) return std::string(kAdmin);
  // A hosting device that has a stored duck, or coordinates the band lock itself, works as admin
  // even with no user chosen. With online rights present this also needs Beheer.
  if ((!data.online_rights || beheer) && hosts_band_link() &&
      (data.duck || (data.band_lock && data.band_lock->coordinator == data.device_id))) {
    return std::string(kAdmin);
  }
  if (!data.online_rights) return data.device_role;
  // Online rights without Beheer must not let an "admin" left in device_role through, so the last
  // return gives the owner instead.
  if (beheer) return data.device_role;
  return device_owner();
}

// A member role reaches only its own mix, and naming another member is an error rather than being
// ignored. Admin may name any member and gets a fixed default when none is requested.
Result<std::string> Controller::member(const std::string& role, const std::optional<std::string>& requested) const {
  if (is_member(role)) {
    if (!requested || *requested == role) return role;
    return fail("Je kunt alleen je eigen monitormix bedienen");
  }
  if (role == kAdmin) {
    std::string chosen = requested.value_or("Vrosk");
    if (!is_member(chosen)) return fail("Onbekend bandlid");
    return chosen;
  }
  return fail("Je kunt alleen je eigen monitormix bedienen");
}

Status Controller::admin(const std::string& role) const {
  if (role == kAdmin) return {};
  return fail("Deze actie is alleen voor beheer");
}

// An empty result covers three cases: no entry for the song, none for the member, or an entry
// stored without a slot.
std::optional<std::string> Controller::active(const std::string& member_name) const {
  auto song = data.active_profiles.find(data.song);
  if (song == data.active_profiles.end()) return std::nullopt;
  auto entry = song->second.find(member_name);
  if (entry == song->second.end()) return std::nullopt;
  return entry->second;
}

// An empty slot is stored as such and the key stays. This changes memory only; saving is left to
// the caller.
void Controller::set_active(const std::string& member_name, const std::optional<std::string>& slot) {
  data.active_profiles[data.song][member_name] = slot;
}

// The caller must copy data before its first edit and pass that copy. When saving fails the copy
// is put back, so memory does not run ahead of storage.
Status Controller::save_or_restore(Data before) {
  auto saved = save();
  if (saved.ok()) return {};
  data = std::move(before);
  return fail(std::move(saved).error());
}

void Controller::forget_view_state() {
  scene_restore.reset();
  live_reads.clear();
  master_reads.clear();
  connection_id = veltra_support::uuid_v4();
}

Result<nlohmann::json> Controller::switch_user(const std::string& role, const nlohmann::json& body) {
  VELTRA_ASSIGN(std::string target, text(member_or_null(body, "role"), "Mixweergave"));
  if (target != kAdmin && !is_member(target)) return fail("Kies een bandlid of Beheer");
  if (target == kAdmin && !explicit_beheer()) {
    return fail("Dit toestel heeft lidtoegang. Beheer blijft op een bestaand beheertoestel.");
  }
  // All refusals come before the first edit, so a refused switch leaves data and session as they
  // were.
  if (data.duck || data.band_lock || confirm_pending || iem.session.has_value() || iem.load_error) {
    return fail("Beëindig of herstel eerst de luisterstand voordat je van mix wisselt");
  }
  if (storage_blocked) return fail("Opslag geblokkeerd");

  Data before = data;
  bool changed = false;
  // The first member chosen on a device without an owner becomes its owner. Overwriting
  // device_role would lose an "admin" there, so it moves to bridge_role first: device_role "admin"
  // becomes owner and device_role = member, bridge_role = "admin", and explicit_beheer() still
  // holds without online rights.
  if (!device_owner() && is_member(target)) {
    data.device_owner = target;
    if (is_admin(data.device_role)) data.bridge_role = std::string(kAdmin);
    data.device_role = target;
    changed = true;
  }
  if (target == kAdmin && !is_admin(browser_role())) {
    data.bridge_role = std::string(kAdmin);
    changed = true;
  }
  // A failed save returns here, before user and session_token change.
  if (changed) VELTRA_TRY(save_or_restore(std::move(before)));

  // Only a real change of role clears the view state and renews the token; choosing the current
  // role again keeps both.
  if (target != role) {
    user = target;
    forget_view_state();
    session_token = veltra_support::uuid_v4();
  }

  // The switch stays done when the snapshot fails; its text is then the answer.
  VELTRA_ASSIGN(nlohmann::json snapshot, state(target, std::nullopt));
  nlohmann::json answer;
  answer["token"] = session_token ? nlohmann::json(*session_token) : nlohmann::json(nullptr);
  answer["role"] = target;
  answer["state"] = std::move(snapshot);
  return answer;
}

Status Controller::bind_suite_device(const std::string& device_id) {
  if (!veltra_support::is_uuid_text(device_id)) return fail("Online apparaatcode ongeldig");
  if (data.suite_device_id && *data.suite_device_id == device_id) return {};
  Data before = data;
  // Rebinding turns the local roles into online rights for the former device. As explicit_beheer()
  // compares the ids, the new device has no Beheer until set_online_rights() grants it. A first
  // binding has no former id and leaves the local roles in force.
  if (!data.online_rights && data.suite_device_id) {
    OnlineRights older;
    older.device_id = *data.suite_device_id;
    older.role = (is_admin(data.device_role) || is_admin(data.bridge_role)) ? "beheer" : "member";
    data.online_rights = std::move(older);
  }
  data.suite_device_id = device_id;
  return save_or_restore(std::move(before));
}

// Rights are accepted only for the device already bound. From then on the local "admin" roles no
// longer count in explicit_beheer(), also when the stored role is "member".
Status Controller::set_online_rights(const std::string& device_id, bool beheer) {
  if (!veltra_support::is_uuid_text(device_id) || !data.suite_device_id || *data.suite_device_id != device_id) {
    return fail("Online rechten horen niet bij dit bestaande apparaat");
  }
  Data before = data;
  OnlineRights rights;
  rights.device_id = device_id;
  rights.role = beheer ? "beheer" : "member";
  data.online_rights = std::move(rights);
  return save_or_restore(std::move(before));
}

}  // namespace korvala_core
