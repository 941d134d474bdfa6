// The leading app's answer to one member app request, after the wire has checked its seal, its
// nonce and that it names the member whose code sealed it. Runs with the app core's lock held
// and never touches the network.
#include <korvala_core/peer_controller/link.hpp>

#include <korvala_core/api_values.hpp>
#include <korvala_core/peer/digest.hpp>
#include <korvala_core/startmix/store.hpp>
#include <veltra_support/address_text.hpp>
#include <veltra_support/files.hpp>
#include <veltra_support/random.hpp>
#include <veltra_support/record.hpp>

namespace korvala_core::peer_controller {

using nlohmann::json;
using veltra_support::fail;
using veltra_support::Result;
using veltra_support::record::write_value;

namespace {

constexpr std::uint64_t kMaxDataFileBytes = 64ull * 1024 * 1024;

// Only a JSON integer counts: 1.0, true and "1" all give false, so such a protocol field reads as
// not supported.
bool is_one(const json& value) {
  return (value.is_number_unsigned() || value.is_number_integer()) && value.get<std::int64_t>() == 1;
}

std::optional<std::string> optional_text(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  return std::nullopt;
}

// Nothing here refuses a request: a text field of the wrong type becomes absent, and a flag that
// is not exactly true, or a protocol that is not 1, becomes false.
peer::Presence presence_from(const json& request, const std::string& device, veltra_support::Clock::SteadyPoint now) {
  peer::Presence presence;
  presence.device = device;
  presence.seen = now;
  presence.lock_ack = optional_text(member_or_null(request, "lock_ack"));
  const json& live = member_or_null(request, "live");
  presence.live = live.is_boolean() && live.get<bool>();
  presence.mixer = optional_text(member_or_null(request, "mixer"));
  presence.recovery_ack = optional_text(member_or_null(request, "recovery_ack"));
  presence.soundcheck_protocol = is_one(member_or_null(request, "soundcheck_protocol"));
  presence.recovery_protocol = is_one(member_or_null(request, "recovery_protocol"));
  const json& seen = member_or_null(request, "soundcheck_seen");
  const json& run = member_or_null(seen, "run");
  const json& rev = member_or_null(seen, "rev");
  // The run and its revision count only as a pair. The library tells unsigned from signed
  // integers, so a non-negative signed value is taken by the second branch; a negative one leaves
  // the pair unset.
  if (run.is_string() && rev.is_number_unsigned()) {
    presence.soundcheck_seen = std::pair{run.get<std::string>(), rev.get<std::uint64_t>()};
  } else if (run.is_string() && rev.is_number_integer() && rev.get<std::int64_t>() >= 0) {
    presence.soundcheck_seen = std::pair{run.get<std::string>(), static_cast<std::uint64_t>(rev.get<std::int64_t>())};
  }
  return presence;
}

// The data file copied aside before another device's profiles change it.
veltra_support::Status backup_copy(const std::filesystem::path& data_file) {
  std::error_code error;
  // Without a data file there is nothing to keep, which counts as success.
  if (!std::filesystem::exists(data_file, error)) return {};
  auto bytes = veltra_support::read_capped(data_file, kMaxDataFileBytes);
  if (!bytes) return fail("Oude bandkopie kon niet worden bewaard");
  // The random part gives each copy its own name beside the data file, so an earlier copy is not
  // in the way.
  const auto target = data_file.parent_path() / ("mixes-peer-backup-" + veltra_support::uuid_v4() + ".json");
  // The data file holds band codes: its copy is private too.
  if (!veltra_support::write_exclusive(target, *bytes, 0600)) return fail("Oude bandkopie kon niet worden bewaard");
  return {};
}

}  // namespace

// The order matters: identity and scene first, then the probe's early answer, the device, the
// profiles, the mix, and only then the presence record and the reply. Profiles and mix are each
// saved through the host before the request goes on, and a failed save puts back the old values in
// memory.
Result<json> receive(const Parts& p, Host& host, json request) {
  VELTRA_TRY(peer::require_display_protocol(request));
  const json& name = member_or_null(request, "member");
  if (!name.is_string()) return fail("Bandlid moet tekst zijn");
  const std::string member = name.get<std::string>();
  if (!is_member(member)) return fail("Onbekend bandlid");
  const std::string scene = peer::digest(p.config);
  const json& their_scene = member_or_null(request, "scene");
  // Both apps must have the same digest of their configuration before anything else is read; even
  // a probe fails on a different scene.
  if (!their_scene.is_string() || their_scene.get_ref<const std::string&>() != scene) {
    return fail("De apps gebruiken verschillende scènes");
  }
  const json& probe = member_or_null(request, "probe");
  // A probe ends here: it needs no device, stores nothing and leaves the member's presence
  // untouched.
  if (probe.is_boolean() && probe.get<bool>()) {
    return json{{"coordinator", p.data.device_id}, {"display_protocol", peer::kDisplayProtocol}, {"probe", true},
                {"scene", scene}};
  }

  const json& device_value = member_or_null(request, "device");
  if (!device_value.is_string()) return fail("Apparaat moet tekst zijn");
  const std::string device = device_value.get<std::string>();
  if (!veltra_support::is_uuid_text(device)) return fail("Apparaatcode ongeldig");
  const auto now = p.clock.steady_now();
  const auto known = p.band_link.presence.find(member);
  // Another device can take over a member only once the known one has been silent for 6 seconds:
  // last seen 5 seconds ago is refused, exactly 6 is accepted. The same device is not held up by
  // this.
  if (known != p.band_link.presence.end() && known->second.device != device &&
      now - known->second.seen < std::chrono::seconds(6)) {
    return fail("Dit bandlid is al met een ander apparaat gekoppeld");
  }

  const json& profiles = member_or_null(request, "profiles");
  // Null or absent profiles leave the stored ones alone; an empty object is a real package that
  // clears the member's part.
  if (!profiles.is_null()) {
    const json& sent_digest = member_or_null(request, "digest");
    if (!sent_digest.is_string() || sent_digest.get_ref<const std::string&>() != peer::digest(profiles)) {
      return fail("Profielgegevens onvolledig");
    }
    // A package equal to the stored part skips the validation, the copy and the save, so a member
    // app can repeat it without causing a write.
    if (profiles != personal_profiles(p.data.profiles, member)) {
      // The steps below work on the live data, so the whole of it is kept here. The first step
      // that fails stops the later ones, and this copy then undoes the install.
      Data before = p.data;
      auto installed = install_personal(p.data.profiles, p.data.mixes, member, profiles);
      if (installed) installed = host.validate(p.data);
      // The copy aside is made only for a package that will be stored: a refused one leaves no
      // files behind. The data file is still the old one here.
      if (installed && (known == p.band_link.presence.end() || known->second.device != device)) {
        installed = backup_copy(p.data_file);
      }
      if (installed) installed = host.save();
      if (!installed) {
        p.data = std::move(before);
        return fail(std::move(installed).error());
      }
    }
  }

  const json& lock_ack = member_or_null(request, "lock_ack");
  // Stale means the member still acknowledges another lock than the one now being prepared, such
  // as "L1" while "L2" is preparing. Its mix is then not taken, and the reply carries neither lock
  // nor checkpoint. A request without an acknowledgement is not stale.
  const bool stale = p.data.band_lock && p.data.band_lock->phase == "preparing" && lock_ack.is_string() &&
                     lock_ack.get_ref<const std::string&>() != p.data.band_lock->id;
  const json& live = member_or_null(request, "live");
  // The member's mix is taken over only while a non-live lock is preparing, and only if the
  // request says live is false in so many words; an absent live field skips this step. Once it
  // applies, a missing or unreadable mix fails the request.
  if (p.data.band_lock && !stale && p.data.band_lock->phase == "preparing" && !p.data.band_lock->live &&
      live.is_boolean() && !live.get<bool>()) {
    auto mix = veltra_support::record::read_value<Mix>(member_or_null(request, "mix"));
    if (!mix) return fail("Korvala ontbreekt");
    VELTRA_TRY(valid_mix(member, *mix, p.data.mixes));
    auto& stored = p.data.mixes[member];
    // An unchanged mix is not saved again, so repeated requests during the preparation do not each
    // write the data.
    if (!(stored == *mix)) {
      Mix kept = stored;
      stored = *mix;
      if (auto saved = host.save(); !saved) {
        p.data.mixes[member] = std::move(kept);
        return fail(std::move(saved).error());
      }
    }
  }

  // Recorded only after the checks above, so a refused request neither renews the member's 6
  // seconds nor claims its place for a new device.
  p.band_link.presence[member] = presence_from(request, device, now);

  json startmix = nullptr;
  if (is_one(member_or_null(request, "startmix_protocol"))) {
    auto package = startmix::Store(p.data_file.parent_path() / "soundcheck-startmixes").personal(member, p.data.mixes);
    // The package travels only when the member's digest differs from it. A request without a
    // digest compares as null against text, which is unequal, so it gets the package too.
    if (package && member_or_null(request, "startmix_digest") != json(peer::digest(*package))) {
      startmix = std::move(*package);
    }
  }
  json checkpoint = nullptr;
  // Sent until the member acknowledges this copy's digest; after that the reply carries null.
  if (p.data.recovery_copy && !stale &&
      member_or_null(request, "recovery_ack") != json(p.data.recovery_copy->envelope.digest)) {
    checkpoint = write_value(p.data.recovery_copy->envelope);
  }
  const json& restore = member_or_null(request, "restore");
  const auto notice = p.notices.find(member);
  const auto mix = p.data.mixes.find(member);
  // Null marks a part that is absent or not needed. Profiles go back only on an explicit restore,
  // and they are read after the install above, so they include a package sent in this same
  // request.
  return json{{"checkpoint", std::move(checkpoint)},
              {"coordinator", p.data.device_id},
              {"display_protocol", peer::kDisplayProtocol},
              {"lock", p.data.band_lock && !stale ? write_value(*p.data.band_lock) : json(nullptr)},
              {"mix", mix != p.data.mixes.end() ? write_value(mix->second) : json(nullptr)},
              {"mixer_labels", write_value(p.data.mixer_labels)},
              {"profiles", restore.is_boolean() && restore.get<bool>() ? personal_profiles(p.data.profiles, member)
                                                                       : json(nullptr)},
              {"recovery_protocol", 1},
              {"ruvo_notice", notice != p.notices.end() ? notice->second : json(nullptr)},
              {"scene", scene},
              {"song", p.data.song},
              {"song_display", write_value(p.data.song_display)},
              {"songs", p.data.songs},
              {"soundcheck", host.soundcheck_status()},
              {"soundcheck_protocol", 1},
              {"startmix", std::move(startmix)},
              {"startmix_protocol", 1}};
}

}  // namespace korvala_core::peer_controller
