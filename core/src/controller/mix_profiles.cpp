// Mix profiles: saving, comparing and loading the two saved mixes per song of a member.
#include <cmath>
#include <optional>
#include <string>

#include <korvala_core/controller.hpp>
#include <korvala_core/profiles.hpp>
#include <korvala_core/api_values.hpp>
#include <korvala_core/osc/message.hpp>

namespace korvala_core {

using nlohmann::json;
using veltra_support::fail;
using veltra_support::Result;

// Handles "profile/save" and "profile/compare" by name; any other path that gets past the checks
// is treated as a load.
Result<json> Controller::profile(const std::string& member_name, std::string_view path, const json& body) {
  // The song is optional, but when sent it must equal the current one, so a page that still shows
  // the previous song cannot save or load under the wrong title.
  if (body.contains("song") && (!body["song"].is_string() || body["song"].get<std::string>() != data.song)) {
    return fail("Het nummer is inmiddels gewijzigd. Controleer de titel en probeer opnieuw.");
  }
  VELTRA_ASSIGN(const std::string slot, text(member_or_null(body, "slot"), "Profielslot"));
  if (slot != "A" && slot != "B") return fail("Profielslot moet A of B zijn");
  // Comparing changes no mix, so it does not ask for the right to edit.
  if (path != "profile/compare") VELTRA_TRY(editable_mix(member_name));
  VELTRA_TRY(sync_read(member_name, !kViaSubscription));
  VELTRA_TRY(guard());
  // A full copy, taken after the read, from which a failed save or commit puts things back.
  const Data kept = data;
  const std::string song = data.song;

  if (path == "profile/save") {
    data.profiles[song][member_name][slot] = data.mixes.at(member_name);
    // Set before the save, so the profile and its active slot are stored together.
    set_active(member_name, slot);
    auto saved = save();
    if (!saved.ok()) {
      data = kept;
      return fail(std::move(saved).error());
    }
    return json{{"saved", true}, {"slot", slot}, {"song", song}, {"member", member_name}};
  }

  // The profile to compare with or load: a web profile handed in, or the saved one.
  const bool web = body.contains("snapshot");
  Mix chosen;
  if (web) {
    if (path != "profile/load") return fail("Een webprofiel kan alleen bewust worden geladen");
    auto read = veltra_support::record::read_value<Mix>(body["snapshot"]);
    if (!read.ok()) return fail("Webprofiel ongeldig");
    VELTRA_TRY(valid_mix(member_name, *read, data.mixes));
    chosen = std::move(*read);
  } else {
    const Mix* saved = nullptr;
    // Looked up with find, because operator[] would add empty entries for a song, member or slot
    // that was never saved.
    if (const auto s = data.profiles.find(song); s != data.profiles.end()) {
      if (const auto m = s->second.find(member_name); m != s->second.end()) {
        if (const auto p = m->second.find(slot); p != m->second.end()) saved = &p->second;
      }
    }
    if (saved == nullptr) return fail("Dit profiel is nog niet opgeslagen");
    chosen = *saved;
  }

  const Mix current = data.mixes.at(member_name);
  if (path == "profile/compare") {
    return json{{"differences", profiles::differences(current, chosen, band_config)},
                {"master_db", current.master_db - chosen.master_db},
                {"song", song},
                {"slot", slot}};
  }

  // "profile/load"
  const std::optional<std::string> previous_slot = active(member_name);
  VELTRA_ASSIGN(const Mix applied, apply(chosen, std::nullopt));
  // A web profile is stored only after it has been applied, and as it was handed in, not as it
  // came back from apply.
  if (web) data.profiles[song][member_name][slot] = chosen;
  set_active(member_name, slot);
  auto committed = commit(member_name, applied);
  if (!committed.ok()) {
    // Only a web profile changed the profiles; the active slot changed in both cases and goes back
    // to what it was, possibly none.
    if (web) data.profiles = kept.profiles;
    set_active(member_name, previous_slot);
    return fail(std::move(committed).error());
  }
  undo.push_back(Undo{member_name, song, previous_slot, current});
  // The limit counts the entries of all members together; the oldest goes first, whoever made it.
  if (undo.size() > kUndoLimit) undo.erase(undo.begin());
  json answer = result(applied);
  answer["slot"] = slot;
  return answer;
}

}  // namespace korvala_core
