// The "recovery/..." paths of the app API, and the release of a member app from a lock whose
// leading app is gone: only once its own monitor is proven back at the recovery point, and
// without writing anything to the mixer. Runs in an API call under the Controller lock.
#include <korvala_core/controller.hpp>

#include <korvala_core/api_values.hpp>
#include <korvala_core/osc/x32.hpp>
#include <korvala_core/recovery.hpp>
#include <veltra_support/address_text.hpp>
#include <veltra_support/random.hpp>

#include "body.hpp"

namespace korvala_core {

using nlohmann::json;
using veltra_support::fail;
using veltra_support::Result;

namespace takeover_detail {
Result<json> open_share(Controller& c, const std::string& member_name, const json& body);
Result<json> fetch(Controller& c, const std::string& member_name, const json& body);
}  // namespace takeover_detail

namespace {

constexpr const char* kAdmin = "admin";
constexpr std::uint16_t kMixerPort = 10023;

// The member's live mix on the mixer at `host`: through this app's own connection when it is
// on that mixer (checked again first), else through a connection of its own for this read.
Result<Mix> live_mix(Controller& c, const std::string& host, std::uint32_t address, const Mix& stored) {
  if (c.x32 && c.mixer_host && *c.mixer_host == host) {
    VELTRA_TRY(c.guard());
    auto read = c.x32->read_mix(stored);
    if (!read.ok()) return fail(read.error().message);
    return std::move(*read);
  }
  auto created = osc::X32::create(osc::Ipv4{address}, kMixerPort, c.clock);
  if (!created.ok()) return fail(created.error().message);
  osc::X32 probe = std::move(*created);
  if (auto connected = probe.connect(c.config); !connected.ok()) return fail(connected.error().message);
  auto read = probe.read_mix(stored);
  if (!read.ok()) return fail(read.error().message);
  return std::move(*read);
}

Result<json> release(Controller& c, const std::string& member_name, const json& body) {
  if (member_name == kAdmin || !takeover::body_flag(body, "confirm")) {
    return fail("Bevestig de controle van je eigen monitor na verlies van beheer");
  }
  if (!c.data.band_lock) return fail("Geen bandvergrendeling om te herstellen");
  const global::Lock lock = *c.data.band_lock;
  VELTRA_TRY(c.original_closed(c.origin(false)));

  Mix keep;
  if (!c.data.recovery_copy) {
    const auto stored = c.data.mixes.find(member_name);
    if (c.data.manager_protocol != 1 || lock.phase != "preparing" || stored == c.data.mixes.end()) {
      return fail("Geen gedistribueerd herstelpunt; bediening blijft vergrendeld");
    }
    keep = stored->second;
  } else {
    VELTRA_ASSIGN(const takeover::Snapshot snapshot, takeover::Envelope::unpack(c.data.recovery_copy->envelope));
    VELTRA_TRY(c.snapshot_validate(snapshot));
    const auto before = snapshot.duck.before.find(member_name);
    if (before == snapshot.duck.before.end()) return fail("Onbekend bandlid");
    keep = before->second;
  }

  if (lock.live) {
    const json& host = member_or_null(body, "host");
    if (!host.is_string() || !lock.host || host.get_ref<const std::string&>() != *lock.host ||
        !takeover::body_flag(body, "confirm_scene")) {
      return fail("Bevestig de scène en hetzelfde oorspronkelijke mixer-IP");
    }
    const auto address = veltra_support::parse_ipv4(*lock.host);
    if (!address) return fail("Mixer-IP ongeldig");
    VELTRA_ASSIGN(const Mix live, live_mix(c, *lock.host, *address, keep));
    if (!recovery::check_mix(member_name, live, keep, keep)) {
      return fail(
          "Je monitor is nog niet op het oorspronkelijke herstelpunt. Laat het vervangende beheertoestel eerst de "
          "vijf mixen herstellen.");
    }
  }

  const Data kept = c.data;
  c.data.mixes[member_name] = keep;
  c.data.band_lock.reset();
  c.data.peer.reset();
  c.data.recovery_last = c.data.recovery_copy;
  c.data.recovery_copy.reset();
  c.data.manager_id.reset();
  c.data.manager_protocol = 0;
  if (auto saved = c.save(); !saved) {
    c.data = kept;
    return fail(std::move(saved).error());
  }
  c.stop_label_refresh();
  c.disconnect_mixer();
  c.peer = peer::Runtime(*c.clock);
  c.recovery_share.reset();
  c.undo.clear();
  return json{{"released", true}, {"simulated", true}, {"mixer_written", false}};
}

}  // namespace

Result<json> Controller::takeover_api(const std::string& member_name, std::string_view path, const json& body) {
  if (path == "recovery/export") return packet(member_name, takeover::body_flag(body, "include_last"));
  if (path == "recovery/import") return import_packet(member_name, body, member_or_null(body, "data"));
  if (path == "recovery/share") return takeover_detail::open_share(*this, member_name, body);
  if (path == "recovery/fetch") return takeover_detail::fetch(*this, member_name, body);
  if (path == "recovery/release") return release(*this, member_name, body);
  if (path == "recovery/stop-sharing") {
    recovery_share.reset();
    return json{{"sharing", false}};
  }
  return fail("Onbekende herstelactie");
}

}  // namespace korvala_core
