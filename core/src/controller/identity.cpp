// The fixed user of a device changes only here: accepting an onboarded member on a device that
// has no owner, and the explicit "Wie ben ik" change. Both keep the rest of the band data.
#include <korvala_core/controller.hpp>

#include <veltra_support/random.hpp>

namespace korvala_core {

using veltra_support::fail;
using veltra_support::Status;

namespace {

// The stored role and the bridge role "admin" survive an owner change, so a Beheer device
// stays Beheer.
void bind_owner(Data& data, const std::string& member_name) {
  data.device_owner = member_name;
  if (!data.device_role || *data.device_role != "admin") data.device_role = member_name;
  if (!data.bridge_role || *data.bridge_role != "admin") data.bridge_role = member_name;
}

}  // namespace

std::optional<std::string> Controller::suite_owner() const { return device_owner(); }

Status Controller::onboarding_accept(const std::string& member_name) {
  if (!is_member(member_name)) return fail("Onbekend bandlid");
  if (auto owner = device_owner()) {
    if (*owner == member_name) return {};
    return fail("Dit toestel heeft al een andere vaste gebruiker. Bestaande gegevens blijven behouden.");
  }
  if (data.duck || data.band_lock || iem.session) {
    return fail("Sluit eerst het meeluisteren of herstel af; gegevens blijven behouden");
  }
  Data before = data;
  bind_owner(data, member_name);
  return save_or_restore(std::move(before));
}

Status Controller::identity_change_check(const std::optional<std::string>& expected_owner,
                                         const std::string& member_name) const {
  if (!is_member(member_name)) return fail("De vaste gebruiker is intussen gewijzigd");
  const auto owner = device_owner();
  if (owner && owner != expected_owner && *owner != member_name) {
    return fail("De vaste gebruiker is intussen gewijzigd");
  }
  if (storage_blocked || data.duck || data.band_lock || confirm_pending || iem.session || iem.load_error ||
      soundcheck_fenced() || scene_restore) {
    return fail("Rond eerst meeluisteren, herstel of soundcheck af voordat je Wie ben ik wijzigt");
  }
  return {};
}

Status Controller::identity_change(const std::optional<std::string>& expected_owner, const std::string& member_name) {
  VELTRA_TRY(identity_change_check(expected_owner, member_name));
  if (device_owner() == member_name) return {};
  Data before = data;
  bind_owner(data, member_name);
  VELTRA_TRY(save_or_restore(std::move(before)));

  // Every page of this device must pair again.
  if (user && *user != "admin") user.reset();
  session_token.reset();
  forget_view_state();
  return {};
}

}  // namespace korvala_core
