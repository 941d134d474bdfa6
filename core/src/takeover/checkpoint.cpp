// Recovery points: the leading app freezes one before a lock writes to the mixer, a member app
// keeps the one it receives, and a hand-over asks where a copy came from and whether that
// leading app is really gone. Runs under the app core's lock.
#include <korvala_core/takeover/handover.hpp>

#include <korvala_core/osc/udp_socket.hpp>
#include <korvala_core/peer/digest.hpp>
#include <korvala_core/peer/exchange.hpp>
#include <korvala_core/peer/wire.hpp>
#include <veltra_support/address_text.hpp>
#include <veltra_support/record.hpp>

#include "band_copy.hpp"

namespace korvala_core::takeover {

using nlohmann::json;
using veltra_support::fail;
using veltra_support::Status;

// Makes the snapshot and envelope first, then sets duck, lock and recovery copy together and saves
// them. Success therefore means that the recovery point is in the saved data.
Status prepare_checkpoint(Host& host, const global::Lock& lock) {
  const Band band = host.band();
  // Holds values, so it survives the assignments below. Assigning through band changes the host's
  // own fields, even though band itself is const.
  const BandCopy kept = copy(host.view().band);
  VELTRA_ASSIGN(Duck prepared, host.attenuated_mixes(json{{"duck_db", lock.attenuation}}));
  const View view = host.view();
  global::Lock secured = lock;
  // The snapshot and the band data get the same lock, in phase "securing"; the caller's lock keeps
  // its phase.
  secured.phase = "securing";
  Snapshot snapshot;
  snapshot.schema = 1;
  snapshot.scene = peer::digest(view.config);
  snapshot.lock = secured;
  snapshot.duck = prepared;
  snapshot.song = band.song;
  snapshot.songs = band.songs;
  snapshot.profiles = band.profiles;
  snapshot.active_profiles = band.active_profiles;
  VELTRA_TRY(snapshot_validate(view, snapshot));
  VELTRA_ASSIGN(Envelope envelope, Envelope::pack(snapshot));
  // The last check before the first assignment. Because the checks above it return earlier, only a
  // failed save has to put fields back. It also guards the std::get below, which throws when the
  // mode is not Host.
  if (!band.peer || !band.peer->is_host()) return fail("Beheerkoppeling ontbreekt");

  const auto address = peer::local_ip();
  // Without a local address the origin falls back to loopback. The coordinator goes along as the
  // device, which import_packet later compares with the lock in the snapshot.
  Origin from{address ? osc::Ipv4{*address}.text() : std::string("127.0.0.1"),
              std::get<peer::Host>(band.peer->mode).port, lock.coordinator};
  band.duck = std::move(prepared);
  band.band_lock = secured;
  band.recovery_copy = Copy{std::move(envelope), std::move(from), false};
  if (auto saved = host.save(); !saved) {
    put(band, kept);
    return fail(std::move(saved).error());
  }
  return {};
}

// Changes only recovery_copy, after all checks have passed, and does not call save itself.
Status receive_checkpoint(Host& host, const json& checkpoint, const global::Lock& lock,
                          const std::string& leader_host, std::uint16_t port) {
  auto envelope = veltra_support::record::read_value<Envelope>(checkpoint);
  if (!envelope) return fail("Herstelkopie ongeldig");
  VELTRA_ASSIGN(const Snapshot snapshot, Envelope::unpack(*envelope));
  VELTRA_TRY(snapshot_validate(host.view(), snapshot));
  const global::Lock& point = snapshot.lock;
  // The point must belong to exactly this lock. The phase is left out of the comparison, because
  // the snapshot was frozen in "securing" while the lock may have moved on.
  if (point.id != lock.id || point.coordinator != lock.coordinator || point.live != lock.live ||
      point.host != lock.host) {
    return fail("Herstelkopie hoort bij een andere luisterstand");
  }
  const Band band = host.band();
  // Receiving the same point again is fine. A different digest is refused only when the held copy
  // unpacks and has the same lock id, so a point for a new lock replaces the old one.
  if (band.recovery_copy && band.recovery_copy->envelope.digest != envelope->digest) {
    auto held = Envelope::unpack(band.recovery_copy->envelope);
    if (held && held->lock.id == lock.id) return fail("Herstelpunt gewijzigd binnen dezelfde luisterstand");
  }
  band.recovery_copy = Copy{std::move(*envelope), Origin{leader_host, port, lock.coordinator}, false};
  return {};
}

// The order decides: the current recovery point, then the last one if asked for, then the leading
// app this app follows. Without any of these there is no origin.
std::optional<Origin> origin(const View& view, bool include_last) {
  const BandView& data = view.band;
  const std::optional<Copy>* copy = nullptr;
  if (data.recovery_copy) {
    copy = &data.recovery_copy;
  } else if (include_last && data.recovery_last) {
    copy = &data.recovery_last;
  }
  if (copy) return (*copy)->origin;
  if (data.peer && data.peer->is_follow()) {
    const auto& follow = std::get<peer::Follow>(data.peer->mode);
    return Origin{follow.host, follow.port, data.manager_id};
  }
  return std::nullopt;
}

// Succeeds when there is no origin to check, when the origin turns out to be this app's own
// listener under another device id, or when no leading app is found there.
Status original_closed(const View& view, const std::optional<Origin>& from) {
  if (!from) return {};
  const BandView& data = view.band;
  const auto address = veltra_support::parse_ipv4(from->host);
  // First rules out that the origin's address is this app itself: probing it over the network
  // would then find this app's own listener and take it for the old leading app.
  if (data.peer && data.peer->is_host() && view.band_link.listening() &&
      from->port == std::get<peer::Host>(data.peer->mode).port && address) {
    const auto own = peer::local_ip();
    // The shift leaves the first octet, so the whole 127 range counts as local. This also covers
    // the loopback origin that prepare_checkpoint stores when it finds no local address.
    if ((*address >> 24) == 127 || (own && *own == *address)) {
      // The same device id means that this app is the original leading app and is still listening.
      // Without a device id neither branch returns, and the probe below decides.
      if (from->device && *from->device == view.device_id) {
        return fail("De oorspronkelijke beheerapp is nog bereikbaar. Sluit die eerst.");
      }
      // This app's own listener answers there: the old leading app cannot be listening.
      if (from->device) return {};
    }
  }
  if (address && peer::manager_running(*address, from->port, from->device)) {
    return fail("De oorspronkelijke beheerapp is nog bereikbaar. Sluit die eerst; herstel neemt geen actief beheer over.");
  }
  return {};
}

}  // namespace korvala_core::takeover
