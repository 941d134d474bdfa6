// Building and installing the hand-over packet: a replacement leading app takes over the lead
// (with the lost leading app's lock when a recovery point comes along), or a band member keeps
// the recovery point of its lock. Runs in an API call under the app core's lock.
#include <korvala_core/takeover/handover.hpp>

#include <korvala_core/api_values.hpp>
#include <korvala_core/peer/digest.hpp>
#include <veltra_support/files.hpp>
#include <veltra_support/random.hpp>

#include "band_copy.hpp"
#include "body.hpp"

namespace korvala_core::takeover {

using nlohmann::json;
using veltra_support::fail;
using veltra_support::Result;
using veltra_support::Status;

namespace {

constexpr std::uint16_t kBandPort = 17765;
// 64 MiB; a larger data file cannot be copied aside, and that stops the import.
constexpr std::uint64_t kMaxDataFileBytes = 64ull * 1024 * 1024;
constexpr const char* kAdmin = "admin";

// A leading app's configuration with a new band code for each member.
peer::Config fresh_host(std::uint16_t port) {
  peer::Host host{port, {}};
  for (const auto member : kRoster) {
    std::string code = veltra_support::uuid_v4();
    // A UUID text has 36 characters, 4 of them hyphens, so each code has 32.
    std::erase(code, '-');
    host.codes[std::string(member)] = std::move(code);
  }
  return peer::Config{std::move(host)};
}

// The data file copied aside before an import replaces it; nothing to do before the first save.
Status keep_before_takeover(const std::filesystem::path& data_file) {
  std::error_code error;
  if (!std::filesystem::exists(data_file, error)) return {};
  auto bytes = veltra_support::read_capped(data_file, kMaxDataFileBytes);
  if (!bytes) return fail("Bestaande gegevens konden niet worden bewaard");
  // The fresh id gives each import its own copy beside the data file, so an earlier copy is not
  // overwritten.
  const auto target = data_file.parent_path() / ("mixes-before-takeover-" + new_device_id() + ".json");
  // The data file holds band codes: its copy is private too.
  if (!veltra_support::write_exclusive(target, *bytes, 0600)) return fail("Bestaande gegevens konden niet worden bewaard");
  return {};
}

}  // namespace

// A recovery point goes along whole when there is one. Otherwise the packet holds ordinary band
// data: everything for the admin, and for a member only its own profiles and mix.
Result<json> packet(const View& view, const std::string& member_name, bool include_last) {
  const BandView& data = view.band;
  std::optional<Copy> checkpoint = data.recovery_copy;
  // Only without a lock may the last, finished recovery point stand in, and only when asked for;
  // during a lock it would belong to an earlier one.
  if (!checkpoint && !data.band_lock) {
    if (include_last) checkpoint = data.recovery_last;
  } else if (!checkpoint && !(data.manager_protocol == 1 && data.band_lock->phase == "preparing")) {
    return fail("Deze luisterstand heeft geen gedistribueerd herstelpunt. Er wordt niets geforceerd vrijgegeven.");
  }
  const auto from = origin(view, include_last);
  // The packet is built only if this check finds no original leading app still running, so that
  // two apps do not lead at once.
  VELTRA_TRY(original_closed(view, from));

  Packet out;
  out.scene = peer::digest(view.config);
  out.origin = from;
  out.song = data.song;
  out.songs = data.songs;
  const bool admin_packet = member_name == kAdmin;
  if (checkpoint) {
    out.checkpoint = checkpoint->envelope;
    // The profiles and mixes stay out here, since the import takes them from the snapshot in the
    // envelope.
    if (admin_packet) out.active_profiles = data.active_profiles;
  } else if (admin_packet) {
    out.profiles = data.profiles;
    out.active_profiles = data.active_profiles;
    out.mixes = data.mixes;
  } else {
    // A song without an entry for this member does not appear in the packet, because the title is
    // created only when something is found.
    for (const auto& [title, members] : data.profiles) {
      const auto own = members.find(member_name);
      if (own != members.end()) out.profiles[title][member_name] = own->second;
    }
    const auto mix = data.mixes.find(member_name);
    if (mix != data.mixes.end()) out.mixes[member_name] = mix->second;
  }
  return export_packet(out);
}

// Works on a copy: the candidate is filled and checked as a whole, the data file is copied aside,
// and only then are the live fields replaced and saved. A refusal before that point leaves the
// band data as it was.
Result<json> import_packet(Host& host, const std::string& member_name, const json& body, const json& exported) {
  if (!body_flag(body, "confirm")) {
    return fail("Bevestig dat de oude beheerapp gesloten is en de gegevens uit een vertrouwde app komen");
  }
  const View view = host.view();
  const BandView& data = view.band;
  VELTRA_ASSIGN(const Packet in, accept_packet(exported));
  // The scene digest must match this app's own configuration, because the mixes and profiles
  // belong to that scene.
  if (in.schema != 1 || in.scene != peer::digest(view.config)) return fail("Herstelpakket hoort bij een andere scène");
  if (in.origin) {
    VELTRA_TRY(Origin::validate(*in.origin));
    // Checked again on the importing side: the old leading app may have come back since the
    // export, and may be reachable from here.
    VELTRA_TRY(original_closed(view, in.origin));
  }
  const bool admin_import = member_name == kAdmin;
  // Taking over the lead starts from an app without mixer, band link, lock or duck, so the import
  // has no running lock or connection to overwrite.
  if (admin_import && (view.mixer || data.peer || data.band_lock || data.duck)) {
    return fail("Begin op vervangend beheer in simulatie, zonder bestaande bandkoppeling of luisterstand");
  }

  // Two separate copies: kept stays untouched for a failed save, candidate takes the changes.
  const BandCopy kept = copy(data);
  BandCopy candidate = copy(data);
  if (!in.checkpoint) {
    // Without a recovery point the import replaces the lead's ordinary data, which is for the
    // admin only.
    VELTRA_TRY(host.admin_only(member_name));
    candidate.song = in.song;
    candidate.songs = in.songs;
    for (const auto& [name, mix] : in.mixes) {
      VELTRA_TRY(valid_mix(name, mix, candidate.mixes));
      // Mixes are merged by name: an imported mix replaces the one with the same name, and the
      // others stay.
      candidate.mixes[name] = mix;
    }
    for (const auto& [title, members] : in.profiles) {
      // Merged per song and member, so a local profile of a member who is not in the packet
      // survives. The active profiles below are replaced per song as a whole: with A and B active
      // locally and only A in the packet, B is gone for that song.
      for (const auto& [name, slots] : members) candidate.profiles[title][name] = slots;
    }
    for (const auto& [title, members] : in.active_profiles) candidate.active_profiles[title] = members;
    VELTRA_ASSIGN(const std::uint16_t band_port, port(body, "band_port", kBandPort));
    // Every import by the admin makes new band codes, so the members need the new ones to connect
    // to this app.
    candidate.peer = fresh_host(band_port);
  } else {
    VELTRA_ASSIGN(const Snapshot snapshot, Envelope::unpack(*in.checkpoint));
    VELTRA_TRY(snapshot_validate(view, snapshot));
    if (!in.origin) return fail("Oorspronkelijk beheer ontbreekt");
    // The sender must be the coordinator of the lock in the snapshot; a packet without a device id
    // cannot show that and is refused.
    if (!in.origin->device || *in.origin->device != snapshot.lock.coordinator) return fail("Herstelafzender wijkt af");
    if (admin_import) {
      global::Lock lock = snapshot.lock;
      // The lock keeps its id, host and live value, but this app becomes its coordinator and the
      // phase becomes "recovery".
      lock.coordinator = view.device_id;
      lock.phase = "recovery";
      candidate.band_lock = lock;
      candidate.duck = snapshot.duck;
      // prepare_checkpoint puts no separate mixes in the snapshot; the target in the duck is where
      // they come from.
      candidate.mixes = *snapshot.duck.target;
      candidate.song = snapshot.song;
      candidate.songs = snapshot.songs;
      candidate.profiles = snapshot.profiles;
      candidate.active_profiles = snapshot.active_profiles;
      VELTRA_ASSIGN(const std::uint16_t band_port, port(body, "band_port", kBandPort));
      candidate.peer = fresh_host(band_port);
      candidate.recovery_copy = Copy{*in.checkpoint, *in.origin, true};
    } else {
      // A member keeps only the recovery point; its lock, mixes, songs and profiles do not change.
      if (!data.band_lock) return fail("Geen te herstellen bandvergrendeling");
      const global::Lock& held = *data.band_lock;
      // All four must match the member's own lock. The coordinator is compared with the origin's
      // device, so a point from another leading app is refused even with the same lock id.
      if (held.id != snapshot.lock.id || held.coordinator != in.origin->device || held.host != snapshot.lock.host ||
          held.live != snapshot.lock.live) {
        return fail("Herstelpakket hoort bij een andere luisterstand");
      }
      // Importing the same point again is allowed; a different one may not replace the point
      // already kept for this lock.
      if (data.recovery_copy && data.recovery_copy->envelope.digest != in.checkpoint->digest) {
        return fail("Herstelpakket wijkt af van het bewaarde herstelpunt");
      }
      candidate.recovery_copy = Copy{*in.checkpoint, *in.origin, false};
    }
  }
  VELTRA_TRY(view.checks.validate(candidate));

  std::optional<peer::Runtime> runtime;
  // Built before anything is changed, so a band link that cannot be set up ends the import with
  // the old data still in place.
  if (admin_import) {
    VELTRA_ASSIGN(runtime, peer::Runtime::configured(candidate.peer, *view.clock));
  }
  // Comes before the live change: if the old data cannot be copied aside, nothing is replaced.
  VELTRA_TRY(keep_before_takeover(view.data_file));
  const Band band = host.band();
  put(band, std::move(candidate));
  if (auto saved = host.save(); !saved) {
    put(band, kept);
    return fail(std::move(saved).error());
  }
  // Only after the save, so the running band link does not get ahead of the stored configuration.
  // A member import has no runtime here and keeps its link.
  if (runtime) host.replace_band_link(std::move(*runtime));
  host.clear_undo();
  return json{{"imported", true}, {"needs_restoration", data.duck.has_value()}, {"simulated", view.mixer == nullptr}};
}

}  // namespace korvala_core::takeover
