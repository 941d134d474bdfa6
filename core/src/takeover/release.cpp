// The "recovery/..." paths of the app API, and the release of a member app from a lock whose
// leading app is gone: only once its own monitor is proven back at the recovery point, and
// without writing anything to the mixer. Runs in an API call under the app core's lock.
#include <korvala_core/takeover/handover.hpp>

#include <korvala_core/api_values.hpp>
#include <korvala_core/osc/x32.hpp>
#include <korvala_core/recovery.hpp>
#include <veltra_support/address_text.hpp>

#include "band_copy.hpp"
#include "body.hpp"

namespace korvala_core::takeover {

using nlohmann::json;
using veltra_support::fail;
using veltra_support::Result;

namespace detail {
// Both are defined in share.cpp in this same named namespace. Moving them into an unnamed
// namespace there would give them internal linkage, and the calls from api() below would no longer
// link.
Result<json> open_share(Host& host, const std::string& member_name, const json& body);
Result<json> fetch(Host& host, const std::string& member_name, const json& body);
}  // namespace detail

namespace {

constexpr const char* kAdmin = "admin";
// The lock names its mixer by a bare IPv4 address without a port, so the separate connection in
// live_mix() takes the port from here.
constexpr std::uint16_t kMixerPort = 10023;

// The member's live mix on the mixer at `host`: through this app's own connection when it is
// on that mixer (checked again first), else through a connection of its own for this read.
Result<Mix> live_mix(Host& core, const std::string& host, std::uint32_t address, const Mix& stored) {
  // Reuse needs both a mixer and a known host whose text equals `host`; in any other case the read
  // goes through the probe below.
  const View view = core.view();
  if (view.mixer && view.mixer_host && *view.mixer_host == host) {
    // A failed scene check returns here, before the read, so a mix from a mixer with another scene
    // never reaches the comparison in release().
    VELTRA_TRY(core.check_scene());
    auto read = view.mixer->read_mix(stored);
    if (!read.ok()) return fail(read.error().message);
    return std::move(*read);
  }
  auto created = osc::X32::create(osc::Ipv4{address}, kMixerPort, view.clock);
  if (!created.ok()) return fail(created.error().message);
  // The probe is local to this call. The app's own mixer connection is neither replaced nor used
  // on this route, and the probe is gone once the mix has been read.
  osc::X32 probe = std::move(*created);
  if (auto connected = probe.connect(view.config); !connected.ok()) return fail(connected.error().message);
  auto read = probe.read_mix(stored);
  if (!read.ok()) return fail(read.error().message);
  return std::move(*read);
}

// Works in three stages: pick the mix to keep, prove the live monitor matches it when the lock was
// live, then clear the band state and save. Everything that can refuse, apart from the save, comes
// before the first change.
Result<json> release(Host& host, const std::string& member_name, const json& body) {
  if (member_name == kAdmin || !body_flag(body, "confirm")) {
    return fail("Bevestig de controle van je eigen monitor na verlies van beheer");
  }
  const View view = host.view();
  const BandView& data = view.band;
  if (!data.band_lock) return fail("Geen bandvergrendeling om te herstellen");
  const global::Lock lock = *data.band_lock;
  VELTRA_TRY(original_closed(view, origin(view, !kIncludeLast)));

  Mix keep;
  // Without a recovery copy one case is still accepted: manager protocol 1 with the lock in phase
  // "preparing" and a stored mix for this member. The stored mix then serves as the recovery
  // point. Protocol 1 in phase "securing", for example, is refused and the lock stays.
  if (!data.recovery_copy) {
    const auto stored = data.mixes.find(member_name);
    if (data.manager_protocol != 1 || lock.phase != "preparing" || stored == data.mixes.end()) {
      return fail("Geen gedistribueerd herstelpunt; bediening blijft vergrendeld");
    }
    keep = stored->second;
  } else {
    // The envelope is unpacked and checked against this app's scene and data before any mix is
    // taken from it. The member gets the mix from before the duck, not the duck's target.
    VELTRA_ASSIGN(const Snapshot snapshot, Envelope::unpack(data.recovery_copy->envelope));
    VELTRA_TRY(snapshot_validate(view, snapshot));
    const auto before = snapshot.duck.before.find(member_name);
    if (before == snapshot.duck.before.end()) return fail("Onbekend bandlid");
    keep = before->second;
  }

  // For a lock that was not live this block is skipped: no mixer is contacted and `keep` is taken
  // over as it is.
  if (lock.live) {
    const json& named_host = member_or_null(body, "host");
    // The order of these tests matters: get_ref throws on a value that is not a string, and
    // *lock.host may only be read once the host is known to be present.
    if (!named_host.is_string() || !lock.host || named_host.get_ref<const std::string&>() != *lock.host ||
        !body_flag(body, "confirm_scene")) {
      return fail("Bevestig de scène en hetzelfde oorspronkelijke mixer-IP");
    }
    const auto address = veltra_support::parse_ipv4(*lock.host);
    if (!address) return fail("Mixer-IP ongeldig");
    VELTRA_ASSIGN(const Mix live, live_mix(host, *lock.host, *address, keep));
    // `keep` fills both mix arguments, so the recovery point is the only reference the live mix is
    // held against.
    if (!recovery::check_mix(member_name, live, keep, keep)) {
      return fail(
          "Je monitor is nog niet op het oorspronkelijke herstelpunt. Laat het vervangende beheertoestel eerst de "
          "vijf mixen herstellen.");
    }
  }

  // Taken before the first change, so that put() can bring back the band data if the save fails.
  const BandCopy kept = copy(data);
  const Band band = host.band();
  band.mixes[member_name] = keep;
  band.band_lock.reset();
  band.peer.reset();
  // Must come before the reset on the next line, or the recovery point would be lost instead of
  // kept as history. When there was no recovery copy, the history becomes empty here too.
  band.recovery_last = band.recovery_copy;
  band.recovery_copy.reset();
  band.manager_id.reset();
  band.manager_protocol = 0;
  // On a failed save the band data in memory is put back and the call ends here, so the mixer
  // connection, band link, share and undo list are still as they were.
  if (auto saved = host.save(); !saved) {
    put(band, kept);
    return fail(std::move(saved).error());
  }
  // Only after a successful save are the connections let go; the share and the undo list go with
  // them, as they belong to the band state that has just ended.
  host.drop_mixer();
  host.replace_band_link(peer::Runtime(*view.clock));
  host.share().reset();
  host.clear_undo();
  return json{{"released", true}, {"simulated", true}, {"mixer_written", false}};
}

}  // namespace

// Paths are compared as whole texts, so an unknown or longer path falls through to the refusal at
// the end. Errors from the called function are passed on unchanged.
Result<json> api(Host& host, const std::string& member_name, std::string_view path, const json& body) {
  if (path == "recovery/export") return packet(host.view(), member_name, body_flag(body, "include_last"));
  if (path == "recovery/import") return import_packet(host, member_name, body, member_or_null(body, "data"));
  if (path == "recovery/share") return detail::open_share(host, member_name, body);
  if (path == "recovery/fetch") return detail::fetch(host, member_name, body);
  if (path == "recovery/release") return release(host, member_name, body);
  // Needs no confirmation and also succeeds when nothing is being shared.
  if (path == "recovery/stop-sharing") {
    host.share().reset();
    return json{{"sharing", false}};
  }
  return fail("Onbekende herstelactie");
}

}  // namespace korvala_core::takeover
