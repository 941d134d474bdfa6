// The data file "mixes.json": reading it at start, the one save, and the checks of a whole
// band-data record.
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <limits>

#include <korvala_core/controller.hpp>
#include <veltra_support/address_text.hpp>
#include <veltra_support/files.hpp>
#include <veltra_support/text.hpp>

namespace korvala_core {
namespace {

using veltra_support::fail;
using veltra_support::Status;

// A title of 80 characters passes and one of 81 fails. Text for which char_count gives no count
// fails too. An empty title passes here; validate refuses blank titles in the song list with a
// check of its own.
bool title_ok(const std::string& title) {
  const auto count = veltra_support::char_count(title);
  return count && *count <= 80 && !veltra_support::has_control(title);
}

// The snapshot has to come out of the envelope before anything in it can be compared. The origin
// must name the same device as the coordinator in the snapshot's lock, and an origin without a
// device fails just like one with a different device.
Status check_copy(const Controller& controller, const takeover::Copy& copy) {
  VELTRA_TRY(takeover::Origin::validate(copy.origin));
  VELTRA_ASSIGN(const auto snapshot, takeover::Envelope::unpack(copy.envelope));
  VELTRA_TRY(controller.snapshot_validate(snapshot));
  if (!copy.origin.device || *copy.origin.device != snapshot.lock.coordinator) {
    return fail("Herstelafzender wijkt af");
  }
  return {};
}

// Needs candidate.recovery_copy to be set, since it is dereferenced without a test; validate calls
// this only in that case. The id, live and host of the stored lock must equal those in the
// snapshot, whoever coordinates.
Status check_copy_lock(const Data& candidate) {
  VELTRA_ASSIGN(const auto snapshot, takeover::Envelope::unpack(candidate.recovery_copy->envelope));
  if (!candidate.band_lock) return fail("Herstelvergrendeling ontbreekt");
  const auto& stored = *candidate.band_lock;
  const auto& point = snapshot.lock;
  bool same = stored.id == point.id && stored.live == point.live && stored.host == point.host;
  // An adopted copy means this app has taken over coordination, so the stored lock names this
  // device instead of the snapshot's coordinator, and the peer configuration must be that of a
  // host. For a copy that is not adopted, the coordinator must still be the one in the snapshot.
  if (candidate.recovery_copy->adopted) {
    same = same && candidate.peer && candidate.peer->is_host() && stored.coordinator == candidate.device_id;
  } else {
    same = same && stored.coordinator == point.coordinator;
  }
  if (!same) return fail("Herstelpunt hoort bij een andere luisterstand");
  return {};
}

// The sibling temporary file: the data file's path with its extension replaced by "tmp".
std::filesystem::path temp_path(const std::filesystem::path& path) {
  // For "mixes.json" this gives "mixes.tmp" in the same folder, so the rename that ends the write
  // stays within one directory.
  std::filesystem::path temp = path;
  temp.replace_extension("tmp");
  return temp;
}

}  // namespace

// Writes the whole of data, not a single change. It is const and undoes nothing in memory: a
// caller that altered data first, such as commit, duck or apply_all, has to put the old value back
// itself when this fails.
Status Controller::save() const {
  // Set by load_data_file when an existing file could be neither loaded nor copied. Writing now
  // would replace the sole copy of that content.
  if (storage_blocked) return fail("Opslag geblokkeerd");
  const auto folder = path.parent_path();
  if (!folder.empty()) {
    if (auto made = veltra_support::ensure_folder(folder); !made) return fail(std::move(made).error().detail);
  }
  VELTRA_ASSIGN(const std::string text, veltra_support::record::write_text(data, veltra_support::record::Layout::kIndented));
  // The file holds the band codes: 0600 from its first byte, flushed, renamed, folder flushed.
  auto written = veltra_support::write_atomic(path, text, {.mode = 0600, .temp = temp_path(path)});
  if (!written) return fail(std::move(written).error().detail);
  if (written->folder_not_flushed) {
    // The rename replaced the file, so the save is done and the band data in memory stays as it
    // is; only the folder entry may not survive a power cut yet.
    std::fputs(("korvala: " + path.filename().string() + " bewaard, map niet weggeschreven: " +
                *written->folder_not_flushed + "\n")
                   .c_str(),
               stderr);
  }
  return {};
}

// Reports through members instead of a return value. Success replaces data; failure leaves the
// built-in values that create put there and sets storage_warning. Those built-in values must be in
// place before the call, because validate compares the file with them.
void Controller::load_data_file() {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;  // no file yet: the first save makes it

  // Stays empty when the read itself fails, but is filled when only parsing or validation fails.
  // That difference decides below whether a backup can be made.
  std::optional<std::string> bytes;
  std::string error;
  auto read = veltra_support::read_capped(path, std::numeric_limits<std::uint64_t>::max());
  if (!read) {
    error = read.error().detail;
  } else {
    bytes = std::move(read).value();
    auto parsed = veltra_support::record::read_text<Data>(*bytes);
    if (!parsed) {
      error = parsed.error();
    } else if (auto checked = validate(*parsed); !checked) {
      error = checked.error();
    } else {
      // Assigned only after both parsing and validation succeed, so a partly acceptable file never
      // mixes with the built-in data.
      data = std::move(parsed).value();
      return;
    }
  }

  // The time in nanoseconds goes into the backup's name, so repeated failed starts normally each
  // get their own file.
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(clock->system_now().time_since_epoch()).count();
  const auto backup = path.parent_path() / ("mixes-backup-" + std::to_string(nanos) + ".json");
  // The copy holds the band codes too: created exclusively with 0600, never over another file.
  const bool copied = bytes && veltra_support::write_exclusive(backup, *bytes, 0600).ok();
  // With the bytes kept in the backup, later saves may overwrite the original. Without a copy,
  // saving is blocked for this Controller and the file stays as it was found.
  if (copied) {
    storage_warning = "Opgeslagen gegevens niet geladen: " + error + ". Een kopie is bewaard.";
  } else {
    storage_blocked = true;
    storage_warning = "Opslag geblokkeerd om het oorspronkelijke bestand te behouden";
  }
}

// Stops at the first failing check and changes nothing. The candidate is not judged on its own:
// its scene name and mixes are held against the current data, so the result depends on what data
// contains at the time of the call.
Status Controller::validate(const Data& candidate) const {
  // 1-3: labels and song displays.
  VELTRA_TRY(presentation::Labels::validate(candidate.mixer_labels));
  if (candidate.song_display.size() > 300) return fail("Te veel nummerweergaven");
  for (const auto& [title, display] : candidate.song_display) {
    if (!title_ok(title)) return fail("Ongeldige nummertitel");
    VELTRA_TRY(bandhelper::Display::validate(display));
  }
  // 4: the followed leading app.
  if ((candidate.manager_id && !veltra_support::is_uuid_text(*candidate.manager_id)) ||
      candidate.manager_protocol > 1) {
    return fail("Beheeridentiteit ongeldig");
  }
  // 5-6: recovery copies.
  for (const auto* copy : {&candidate.recovery_copy, &candidate.recovery_last}) {
    // Either copy may be absent. Both kinds get the same check here, but only recovery_copy is
    // also compared with the band lock below.
    if (*copy) VELTRA_TRY(check_copy(*this, **copy));
  }
  if (candidate.recovery_copy) VELTRA_TRY(check_copy_lock(candidate));
  // 7: band lock and band link.
  if (candidate.band_lock) {
    VELTRA_TRY(global::Lock::validate(*candidate.band_lock));
    // A band lock needs a peer configuration beside it, whereas a peer configuration without a
    // lock is accepted.
    if (!candidate.peer) return fail("Gezamenlijke herstelkoppeling ontbreekt");
  }
  if (candidate.peer) VELTRA_TRY(peer::Config::validate(*candidate.peer));
  // 8: this app's id.
  if (!veltra_support::is_uuid_text(candidate.device_id)) return fail("Apparaatcode ongeldig");
  // 9: scene and song list.
  const auto mismatch = [] { return fail("Opgeslagen scène of setlijst komt niet overeen"); };
  // At start data.scene_name comes from the built-in configuration, so a file stored under a
  // differently named scene is refused as a whole.
  if (candidate.scene_name != data.scene_name) return mismatch();
  if (candidate.songs.empty() || candidate.songs.size() > 300) return mismatch();
  bool song_listed = false;
  // The current song must be one of the listed titles, compared exactly. Duplicate titles in the
  // list are not refused.
  for (const auto& title : candidate.songs) song_listed = song_listed || title == candidate.song;
  if (!song_listed) return mismatch();
  for (const auto& title : candidate.songs) {
    const auto count = veltra_support::char_count(title);
    if (!count || veltra_support::trim(title).empty() || *count > 80) return mismatch();
  }
  if (candidate.mixes.size() != 5) return mismatch();
  // 10-11: roles and rights.
  if (candidate.device_role && !is_role(*candidate.device_role)) return fail("App-gebruiker ongeldig");
  if (candidate.device_owner && !is_member(*candidate.device_owner)) return fail("Vaste apparaat-gebruiker ongeldig");
  if (candidate.bridge_role && !is_role(*candidate.bridge_role)) return fail("Webbrugrol ongeldig");
  if ((candidate.suite_device_id && !veltra_support::is_uuid_text(*candidate.suite_device_id)) ||
      (candidate.online_rights && (!veltra_support::is_uuid_text(candidate.online_rights->device_id) ||
                                   (candidate.online_rights->role != "member" &&
                                    candidate.online_rights->role != "beheer")))) {
    return fail("Online apparaatbevoegdheid ongeldig");
  }
  // 12-14: mixes and profiles, against the current mixes.
  for (const auto& [member, mix] : candidate.mixes) VELTRA_TRY(valid_mix(member, mix, data.mixes));
  // Nested as song, then member, then slot. The song name is not looked up in candidate.songs, so
  // a profile may belong to a song that is no longer listed.
  for (const auto& [song, members] : candidate.profiles) {
    for (const auto& [member, slots] : members) {
      for (const auto& [slot, mix] : slots) {
        if (slot != "A" && slot != "B") return fail("Profielslot ongeldig");
        VELTRA_TRY(valid_mix(member, mix, data.mixes));
      }
    }
  }
  for (const auto& [song, members] : candidate.active_profiles) {
    for (const auto& [member, slot] : members) {
      // A member may be present with an empty slot; only a filled slot has to be "A" or "B".
      if (!is_member(member) || (slot && *slot != "A" && *slot != "B")) return fail("Actief profiel ongeldig");
    }
  }
  // 15: a stored attenuation.
  if (candidate.duck) {
    const Duck& duck = *candidate.duck;
    if (duck.before.size() != 5) return fail("Herstelgegevens onvolledig");
    for (const auto& [member, mix] : duck.before) VELTRA_TRY(valid_mix(member, mix, data.mixes));
    // The target is optional. Without one, Controller::duck restores by applying the before mixes
    // instead of the checked restore.
    if (duck.target) {
      if (duck.target->size() != 5) return fail("Hersteldoel onvolledig");
      for (const auto& [member, mix] : *duck.target) VELTRA_TRY(valid_mix(member, mix, data.mixes));
      // Attenuation changes send levels only, so a stored target must equal before in master
      // level, master switch, and the pan and switch of its sends. A send going from -10 to -30 dB
      // passes; one whose pan moved is refused. The send level itself is deliberately left out of
      // the comparison.
      for (const auto& [member, target] : *duck.target) {
        const auto before = duck.before.find(member);
        // Looking up the member comes first in the condition, so before is not dereferenced when
        // the member is missing.
        bool same = before != duck.before.end() && target.master_db == before->second.master_db &&
                    target.on == before->second.on;
        for (const auto& [channel, send] : target.sends) {
          if (!same) break;
          const auto was = before->second.sends.find(channel);
          same = was != before->second.sends.end() && send.pan == was->second.pan && send.on == was->second.on;
        }
        if (!same) return fail("Hersteldoel bevat onverwachte wijzigingen");
      }
    }
  }
  return {};
}

}  // namespace korvala_core
