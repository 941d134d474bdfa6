// The checked recovery: the handling of a failed restore, the availability test, the API
// operation "live/recover" and the removal of the band lock.
#include <cmath>
#include <string>

#include <korvala_core/controller.hpp>
#include <korvala_core/recovery.hpp>
#include <korvala_core/api_values.hpp>
#include <korvala_core/osc/message.hpp>
#include <korvala_core/osc/x32.hpp>

namespace korvala_core {

using nlohmann::json;
using veltra_support::fail;
using veltra_support::Result;
using veltra_support::Status;

// Ends a live listening lock by restoring the mixer on the device that coordinated it.
// checked_recovery first tests role, lock, confirmation and mixer host, then stores the phase
// "recovery", and lets connect restore the mixes before release_lock removes the lock. When that
// restore fails, connect calls recovery_failed, which marks the duck as pending and keeps it.
bool Controller::checked_recovery_available(std::string_view role) const {
  return role == "admin" && data.peer && data.peer->is_host() && data.band_lock && data.band_lock->live &&
         data.band_lock->coordinator == data.device_id && data.duck && data.duck->source_mode == "live";
}

Result<json> Controller::checked_recovery(const std::string& role, const json& body) {
  VELTRA_TRY(admin(role));
  if (!checked_recovery_available(role)) {
    return fail("Gecontroleerd herstel vereist het oorspronkelijke beheerapparaat en herstelpunt");
  }
  // A copy, needed both for the host test and to put the old phase back when the save fails.
  const global::Lock lock = *data.band_lock;
  const json& confirm = member_or_null(body, "confirm");
  const json& host = member_or_null(body, "host");
  bool host_matches = false;
  if (host.is_string()) {
    const auto& wanted = host.get_ref<const std::string&>();
    host_matches = lock.host && data.duck->source_host && *lock.host == wanted && *data.duck->source_host == wanted;
  } else {
    host_matches = !lock.host && !data.duck->source_host;
  }
  if (!(confirm.is_boolean() && confirm.get<bool>()) || !host_matches) {
    return fail("Bevestig de juiste scène en dezelfde oorspronkelijke mixer voor herstel");
  }
  VELTRA_TRY(validate(data));
  data.band_lock->phase = "recovery";
  if (auto saved = save(); !saved.ok()) {
    data.band_lock = lock;
    return fail(std::move(saved).error());
  }
  VELTRA_ASSIGN(json answer, connect(role, body, kRecover));
  // Reached only after a successful connect. A failed one leaves the lock in place, and since the
  // availability test ignores the phase, recovery can be started again.
  VELTRA_TRY(release_lock());
  return answer;
}

std::string Controller::recovery_failed(const std::string& error) {
  if (data.duck) data.duck->pending = true;
  (void)save();
  block(error);
  live_error = error + ". Het herstelpunt is bewaard.";
  return error;
}

Status Controller::release_lock() {
  // Keeps all of data, because the lock is cleared and the recovery copy moved before the save; a
  // failed save puts both back.
  const Data kept = data;
  data.band_lock.reset();
  if (data.recovery_copy) {
    data.recovery_last = std::move(data.recovery_copy);
    data.recovery_copy.reset();
  }
  if (auto saved = save(); !saved.ok()) {
    data = kept;
    return fail(std::move(saved).error());
  }
  peer.last_error.reset();
  return {};
}

}  // namespace korvala_core
