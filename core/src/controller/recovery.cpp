// The checked recovery: the comparison of one mix, the checked restore of a duck, the handling
// of a failed restore, the availability test and the API operation "live/recover".
#include <korvala_core/recovery.hpp>

#include <cmath>
#include <string>

#include <korvala_core/api_values.hpp>
#include <korvala_core/controller.hpp>
#include <korvala_core/osc/message.hpp>
#include <korvala_core/osc/x32.hpp>

namespace korvala_core::recovery {
namespace {

// Levels are compared as fader positions and not in dB, so two dB values that give practically the
// same position on the mixer count as equal.
constexpr double kPositionTolerance = 0.000001;
constexpr double kPanTolerance = 0.0001;

bool same_master(double a_db, double b_db) {
  return std::fabs(osc::master_position(a_db) - osc::master_position(b_db)) < kPositionTolerance;
}

bool same_send_level(double a_db, double b_db) {
  return std::fabs(osc::send_position(a_db) - osc::send_position(b_db)) < kPositionTolerance;
}

std::string channel_differs(std::string_view member, const std::string& channel) {
  return "Herstel gestopt: " + std::string(member) + " CH " + channel + " wijkt af van het herstelpunt";
}

}  // namespace

// Master, pan and on/off must equal the reference. A send level may equal either the reference or
// the alternative, because a restore can start from attenuated sends or from sends already put
// back. With -5 in the reference and -15 in the alternative, a live -5 or -15 passes and -10 is
// refused.
veltra_support::Status check_mix(std::string_view member, const Mix& live, const Mix& reference,
                                 const Mix& alternative) {
  if (!same_master(live.master_db, reference.master_db)) {
    return veltra_support::fail("Herstel gestopt: " + std::string(member) + " master wijkt af van het herstelpunt");
  }
  for (const auto& [channel, send] : live.sends) {
    const auto b = reference.sends.find(channel);
    const auto c = alternative.sends.find(channel);
    // A live channel must be known in both mixes; without a reference there is nothing to check it
    // against.
    if (b == reference.sends.end() || c == alternative.sends.end()) {
      return veltra_support::fail(channel_differs(member, channel));
    }
    const bool settings_match = std::fabs(send.pan - b->second.pan) <= kPanTolerance && send.on == b->second.on;
    const bool level_known =
        same_send_level(send.level_db, b->second.level_db) || same_send_level(send.level_db, c->second.level_db);
    if (!settings_match || !level_known) return veltra_support::fail(channel_differs(member, channel));
  }
  return {};
}

// Restores in two passes: first all members are checked without writing, then each is checked
// again, written and read back. An error ends it at once, so members already written stay restored
// while the caller gets no mixes.
veltra_support::Result<Mixes> restore_checked(osc::X32& x32, const nlohmann::json& band_config, const Duck& duck) {
  if (!duck.target) return veltra_support::fail("Dit herstelpunt bevat geen gecontroleerd doel");
  const Mixes& target = *duck.target;
  // The pointers lead into the duck that was passed in, so that duck must stay unchanged during
  // the restore. The listening mode passes its own copy for this.
  const auto mixes_of = [&](std::string_view member) -> veltra_support::Result<std::pair<const Mix*, const Mix*>> {
    const auto b = duck.before.find(std::string(member));
    const auto t = target.find(std::string(member));
    if (b == duck.before.end() || t == target.end()) {
      return veltra_support::fail("Herstel gestopt: " + std::string(member) + " master wijkt af van het herstelpunt");
    }
    return std::pair{&b->second, &t->second};
  };
  const auto read_live = [&](const Mix& before) -> veltra_support::Result<Mix> {
    auto live = x32.read_mix(before);
    if (!live.ok()) return veltra_support::fail(live.error().message);
    return std::move(*live);
  };
  const auto scene = [&]() -> veltra_support::Status {
    auto checked = x32.check_scene(band_config);
    if (!checked.ok()) return veltra_support::fail(checked.error().message);
    return {};
  };

  VELTRA_TRY(scene());
  // Verification of all five members before anything is written.
  for (const auto member : kRoster) {
    // A deviation in the last member must stop the restore while the first is still untouched;
    // that is why this loop does not write.
    VELTRA_ASSIGN(const auto pair, mixes_of(member));
    VELTRA_ASSIGN(const Mix live, read_live(*pair.first));
    VELTRA_TRY(check_mix(member, live, *pair.first, *pair.second));
  }

  Mixes restored;
  for (const auto member : kRoster) {
    VELTRA_ASSIGN(const auto pair, mixes_of(member));
    const Mix& before = *pair.first;
    // Scene and mix are checked again right before each write, since someone may have used the
    // mixer after the first pass.
    VELTRA_TRY(scene());
    VELTRA_ASSIGN(const Mix live, read_live(before));
    VELTRA_TRY(check_mix(member, live, before, *pair.second));
    std::vector<std::string> channels;
    for (const auto& [channel, send] : before.sends) {
      const auto now = live.sends.find(channel);
      // Only sends whose position differs are written. With -5 in the restore point, a live -15 is
      // listed and a live -5 is not, so a repeated restore skips what was already put back.
      if (now == live.sends.end() || !same_send_level(now->second.level_db, send.level_db)) {
        channels.push_back(channel);
      }
    }
    if (!channels.empty()) {
      auto written = x32.apply_mix(before, channels);
      if (!written.ok()) return veltra_support::fail(written.error().message);
    }
    VELTRA_ASSIGN(const Mix after, read_live(before));
    // Reference and alternative are now both the old mix, so an attenuated level that was accepted
    // before the write is refused here.
    VELTRA_TRY(check_mix(member, after, before, before));
    // The result holds what the mixer reported after the write, not the values that were sent.
    restored[std::string(member)] = stored_pans(after);
  }
  return restored;
}

}  // namespace korvala_core::recovery

// ---- Controller: checked recovery ------------------------------------------------------------

namespace korvala_core {

using nlohmann::json;
using veltra_support::fail;
using veltra_support::Result;
using veltra_support::Status;

// Only the host device that coordinated the live lock, and that still has the live duck, can
// recover. A missing peer, lock or duck gives false.
bool Controller::checked_recovery_available(std::string_view role) const {
  return role == "admin" && data.peer && data.peer->is_host() && data.band_lock && data.band_lock->live &&
         data.band_lock->coordinator == data.device_id && data.duck && data.duck->source_mode == "live";
}

Result<json> Controller::checked_recovery(const std::string& role, const json& body) {
  VELTRA_TRY(admin(role));
  if (!checked_recovery_available(role)) {
    return fail("Gecontroleerd herstel vereist het oorspronkelijke beheerapparaat en herstelpunt");
  }
  // A copy, used to put the lock back if the new phase cannot be saved.
  const global::Lock lock = *data.band_lock;
  const json& confirm = member_or_null(body, "confirm");
  const json& host = member_or_null(body, "host");
  bool host_matches = false;
  if (host.is_string()) {
    const auto& wanted = host.get_ref<const std::string&>();
    // The host asked for, the one in the lock and the one in the duck must all be the same.
    host_matches = lock.host && data.duck->source_host && *lock.host == wanted && *data.duck->source_host == wanted;
  } else {
    // Without a host text in the request, recovery is accepted only if neither the lock nor the
    // duck names one.
    host_matches = !lock.host && !data.duck->source_host;
  }
  if (!(confirm.is_boolean() && confirm.get<bool>()) || !host_matches) {
    return fail("Bevestig de juiste scène en dezelfde oorspronkelijke mixer voor herstel");
  }
  VELTRA_TRY(validate(data));
  // The phase is saved before connecting. If the connection then fails, the lock stays in place in
  // this phase, because release_lock is reached only after a successful connect.
  data.band_lock->phase = "recovery";
  if (auto saved = save(); !saved.ok()) {
    data.band_lock = lock;
    return fail(std::move(saved).error());
  }
  VELTRA_ASSIGN(json answer, connect(role, body, true));
  VELTRA_TRY(release_lock());
  return answer;
}

// Keeps the duck as pending, blocks further changes and returns the same error, so a caller can
// pass it straight to fail. The result of the save is ignored, because the restore error is the
// one to report.
std::string Controller::recovery_failed(const std::string& error) {
  if (data.duck) data.duck->pending = true;
  (void)save();
  block(error);
  // Set after block, so this longer text is the one that remains.
  live_error = error + ". Het herstelpunt is bewaard.";
  return error;
}

Status Controller::release_lock() {
  const Data kept = data;
  data.band_lock.reset();
  if (data.recovery_copy) {
    data.recovery_last = std::move(data.recovery_copy);
    // Moving from an optional does not empty it, so without this reset a hollow copy would be
    // saved.
    data.recovery_copy.reset();
  }
  if (auto saved = save(); !saved.ok()) {
    // Puts back the lock and both recovery copies. The peer's last error is cleared only after a
    // successful save.
    data = kept;
    return fail(std::move(saved).error());
  }
  peer.last_error.reset();
  return {};
}

}  // namespace korvala_core
