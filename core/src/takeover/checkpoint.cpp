// Recovery points on the Controller: the leading app freezes one before a lock writes to the
// mixer, a member app keeps the one it receives, and a hand-over asks where a copy came from
// and whether that leading app is really gone. Runs under the Controller lock.
#include <korvala_core/controller.hpp>

#include <korvala_core/peer/digest.hpp>
#include <korvala_core/peer/exchange.hpp>
#include <korvala_core/peer/wire.hpp>
#include <veltra_support/address_text.hpp>
#include <veltra_support/record.hpp>

namespace korvala_core {

using nlohmann::json;
using veltra_support::fail;
using veltra_support::Status;

Status Controller::prepare_checkpoint(const global::Lock& lock) {
  const Data kept = data;
  VELTRA_ASSIGN(Duck prepared, prepare_duck(json{{"duck_db", lock.attenuation}}));
  global::Lock secured = lock;
  secured.phase = "securing";
  takeover::Snapshot snapshot;
  snapshot.schema = 1;
  snapshot.scene = scene_digest();
  snapshot.lock = secured;
  snapshot.duck = prepared;
  snapshot.song = data.song;
  snapshot.songs = data.songs;
  snapshot.profiles = data.profiles;
  snapshot.active_profiles = data.active_profiles;
  VELTRA_TRY(snapshot_validate(snapshot));
  VELTRA_ASSIGN(takeover::Envelope envelope, takeover::Envelope::pack(snapshot));
  if (!data.peer || !data.peer->is_host()) return fail("Beheerkoppeling ontbreekt");

  const auto address = peer::local_ip();
  takeover::Origin from{address ? osc::Ipv4{*address}.text() : std::string("127.0.0.1"),
                        std::get<peer::Host>(data.peer->mode).port, lock.coordinator};
  data.duck = std::move(prepared);
  data.band_lock = secured;
  data.recovery_copy = takeover::Copy{std::move(envelope), std::move(from), false};
  if (auto saved = save(); !saved) {
    data = kept;
    return fail(std::move(saved).error());
  }
  return {};
}

Status Controller::receive_checkpoint(const json& checkpoint, const global::Lock& lock, const std::string& host,
                                      std::uint16_t port) {
  auto envelope = veltra_support::record::read_value<takeover::Envelope>(checkpoint);
  if (!envelope) return fail("Herstelkopie ongeldig");
  VELTRA_ASSIGN(const takeover::Snapshot snapshot, takeover::Envelope::unpack(*envelope));
  VELTRA_TRY(snapshot_validate(snapshot));
  const global::Lock& point = snapshot.lock;
  if (point.id != lock.id || point.coordinator != lock.coordinator || point.live != lock.live ||
      point.host != lock.host) {
    return fail("Herstelkopie hoort bij een andere luisterstand");
  }
  if (data.recovery_copy && data.recovery_copy->envelope.digest != envelope->digest) {
    auto held = takeover::Envelope::unpack(data.recovery_copy->envelope);
    if (held && held->lock.id == lock.id) return fail("Herstelpunt gewijzigd binnen dezelfde luisterstand");
  }
  data.recovery_copy = takeover::Copy{std::move(*envelope), takeover::Origin{host, port, lock.coordinator}, false};
  return {};
}

std::optional<takeover::Origin> Controller::origin(bool include_last) const {
  const std::optional<takeover::Copy>* copy = nullptr;
  if (data.recovery_copy) {
    copy = &data.recovery_copy;
  } else if (include_last && data.recovery_last) {
    copy = &data.recovery_last;
  }
  if (copy) return (*copy)->origin;
  if (data.peer && data.peer->is_follow()) {
    const auto& follow = std::get<peer::Follow>(data.peer->mode);
    return takeover::Origin{follow.host, follow.port, data.manager_id};
  }
  return std::nullopt;
}

Status Controller::original_closed(const std::optional<takeover::Origin>& from) const {
  if (!from) return {};
  const auto address = veltra_support::parse_ipv4(from->host);
  if (data.peer && data.peer->is_host() && peer.listening() &&
      from->port == std::get<peer::Host>(data.peer->mode).port && address) {
    const auto own = peer::local_ip();
    if ((*address >> 24) == 127 || (own && *own == *address)) {
      if (from->device && *from->device == data.device_id) {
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

}  // namespace korvala_core
