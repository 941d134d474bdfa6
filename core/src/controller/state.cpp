// The state snapshot: everything the desktop page and the band web app draw for one member's
// view, and the periodic upkeep of the mixer link that rides on it (label refresh, scene check,
// live read of the shown mix, Beheer's master reads), each bounded in time so that frequent
// polling stays cheap.
#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <tuple>

#include <korvala_core/controller.hpp>
#include <korvala_core/osc/message.hpp>
#include <korvala_core/osc/x32.hpp>
#include <korvala_core/presentation/labels_read.hpp>
#include <korvala_core/profiles.hpp>
#include <veltra_support/record.hpp>

namespace korvala_core {

using json = nlohmann::json;
using veltra_support::Result;

namespace {

// Serves as the role that opens the full view, and as the name given to the iem status when the
// device has no owner.
constexpr char kAdmin[] = "admin";

// The record-writer's JSON of a declared structure, as a plain value.
template <typename T>
json value_of(const T& record) {
  return veltra_support::record::write_value(record);
}

// The other members' masters on Beheer's view are re-read at this cadence.
constexpr std::chrono::seconds kMasterCadence{3};

// A name without an entry counts as not young, so its first read is due at once. The comparison is
// strict: with an age of 3 seconds, a read exactly 3 seconds old is due again.
bool younger_than(const std::map<std::string, Instant>& reads, const std::string& name, Instant now,
                  std::chrono::seconds age) {
  const auto found = reads.find(name);
  return found != reads.end() && now - found->second < age;
}

// Bit for bit, so that equal mixes write the same JSON (a pan of -0 is written as such).
bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

bool same_send(const Send& a, const Send& b) {
  // A field added to Send stops the build here until the comparison covers it. Otherwise a change
  // in that field alone would go unnoticed and the snapshot would keep serving the old JSON.
  static_assert(std::tuple_size_v<decltype(record_fields(veltra_support::record::Tag<Send>{}))> == 3,
                "every written field of a send is compared");
  return same_bits(a.level_db, b.level_db) && same_bits(a.pan, b.pan) && a.on == b.on;
}

bool same_mix(const Mix& a, const Mix& b) {
  static_assert(std::tuple_size_v<decltype(record_fields(veltra_support::record::Tag<Mix>{}))> == 5,
                "every written field of a mix is compared");
  // The four-iterator form of std::equal also compares lengths, so an added or removed send counts
  // as a difference.
  return a.bus == b.bus && a.right_bus == b.right_bus && same_bits(a.master_db, b.master_db) && a.on == b.on &&
         std::equal(a.sends.begin(), a.sends.end(), b.sends.begin(), b.sends.end(),
                    [](const auto& x, const auto& y) { return x.first == y.first && same_send(x.second, y.second); });
}

bool same_mixes(const Mixes& a, const Mixes& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const auto& x, const auto& y) { return x.first == y.first && same_mix(x.second, y.second); });
}

// A copy of the scene without its "mixes" (a member's view shows only its own mix).
json without_mixes(const json& scene) {
  // A scene that is not an object has no "mixes" to remove and is returned whole.
  if (!scene.is_object()) return scene;
  json copy = json::object();
  auto& members = copy.get_ref<json::object_t&>();
  for (const auto& [key, value] : scene.get_ref<const json::object_t&>()) {
    // Skipping the key while copying avoids a copy of all mixes that would be thrown away. The
    // source is walked in key order, so the hint at the end fits each time and the insertion stays
    // cheap.
    if (key != "mixes") members.emplace_hint(members.end(), key, value);
  }
  return copy;
}

// Works on its own copy: bus numbers and send keys stay, levels, pans and switches are reset. The
// result is for display and must not go back into data.
Mix silenced(Mix mix) {
  mix.master_db = -90.0;
  mix.on = false;
  for (auto& [key, send] : mix.sends) {
    send.level_db = -90.0;
    send.pan = 0;
    send.on = false;
  }
  return mix;
}

}  // namespace

// Answers false as soon as there is nothing to compare: no profiles for the song, none for the
// member, no active slot, an empty slot or no stored mix. Only a real difference between the
// stored mix and the active slot's profile gives true.
bool Controller::profile_dirty(const std::string& member_name) const {
  const auto song = data.profiles.find(data.song);
  if (song == data.profiles.end()) return false;
  const auto slots = song->second.find(member_name);
  if (slots == song->second.end()) return false;
  const auto slot = active(member_name);
  if (!slot) return false;
  const auto profile = slots->second.find(*slot);
  if (profile == slots->second.end()) return false;
  const auto stored = data.mixes.find(member_name);
  if (stored == data.mixes.end()) return false;
  return profiles::mix_differs(stored->second, profile->second);
}

// A device without an owner controls no effects, whatever the view.
bool Controller::fx_controllable(const std::string& view_member) const {
  const auto owner = device_owner();
  return owner && fx_target_allowed(*owner, view_member);
}

// Advances by one step per call and does not wait for the result: it stops, polls or starts a
// refresh. At most one is held at a time, and labels reach data only from a poll that reports
// them.
void Controller::drive_label_refresh() {
  const auto now = clock->steady_now();
  if (!x32) {
    stop_label_refresh();
    return;
  }
  const osc::Endpoint mixer = x32->mixer();
  // A refresh belongs to one address and port. After a switch to another mixer it is stopped, so
  // that labels of the former mixer do not end up in data.
  if (label_refresh && (label_refresh->ip() != mixer.ip || label_refresh->port() != mixer.port)) {
    stop_label_refresh();
  }
  if (label_refresh) {
    auto polled = label_refresh->poll();
    switch (polled.state) {
      case presentation::Refresh::State::kRunning:
        return;
      case presentation::Refresh::State::kLabels:
        data.mixer_labels = std::move(polled.labels);
        break;
      // Both outcomes keep the labels already held; the next attempt waits for the same interval
      // as after a success.
      case presentation::Refresh::State::kFailed:
      case presentation::Refresh::State::kEnded:
        break;
    }
    label_refresh.reset();
    // The interval starts anew when a refresh ends. Started at 100 s and found finished at 104 s,
    // the next one starts at 134 s at the earliest.
    labels_read_at = now;
    return;
  }
  if (now - labels_read_at >= std::chrono::seconds(30)) {
    labels_read_at = now;
    label_refresh = std::make_shared<presentation::Refresh>(presentation::Refresh::start(mixer.ip, mixer.port, clock));
  }
}

// Does nothing without a refresh, so callers need not test first. stop() comes before the pointer
// is let go, since other holders of the shared pointer could keep the object alive.
void Controller::stop_label_refresh() {
  if (!label_refresh) return;
  label_refresh->stop();
  label_refresh.reset();
}

// Runs from state() on each poll outside the soundcheck fence, with time stamps deciding what is
// due. x32 is tested again between steps because a failure in one of them goes through block() and
// may cost the link.
void Controller::upkeep_live(const std::string& view_member, bool admin_view) {
  iem_observe();
  auto now = clock->steady_now();
  if (x32 && now - last_scene_check >= std::chrono::seconds(1)) {
    auto checked = x32->check_scene(band_config);
    if (checked.ok()) {
      // Stamped only on success and with a fresh clock reading, so the time the check took does
      // not count towards the next second. After a failure the check is due again at the next
      // call.
      last_scene_check = clock->steady_now();
    } else {
      block(checked.error());
    }
  }
  // Read again because the scene check may have taken time; the old value would make the last live
  // read look younger than it is.
  now = clock->steady_now();
  if (x32 && !younger_than(live_reads, view_member, now, std::chrono::seconds(1))) {
    (void)sync_read(view_member, kViaSubscription);  // a failure has already blocked the link
  }
  if (!admin_view) return;
  for (std::string_view roster_name : kRoster) {
    const std::string name(roster_name);
    // The shown member's mix was already handled by the live read above.
    if (name == view_member) continue;
    if (!x32) break;
    // The clock is read for each member, since the waits for earlier members take time too.
    if (younger_than(master_reads, name, clock->steady_now(), kMasterCadence)) continue;
    auto stored = data.mixes.find(name);
    if (stored == data.mixes.end()) continue;
    auto pair = x32->wait_master_pair(stored->second.bus, stored->second.right_bus, std::nullopt);
    if (!pair.ok()) {
      // Goes on instead of leaving the loop; if the link is gone, the x32 test at the top of the
      // next round ends it.
      block(pair.error());
      continue;
    }
    // The stored master has one value for the bus pair; the left side supplies it.
    auto db = osc::level_to_db(pair->left);
    if (!db.ok()) {
      block(db.error());
      continue;
    }
    // Changes the record in memory only. The time is noted after a successful read, so a failed
    // member is tried again at the next poll and not after 3 seconds.
    stored->second.master_db = *db;
    master_reads[name] = clock->steady_now();
  }
}

void Controller::iem_observe() {
  if (x32) iem.observe(*x32);
}

// Settles the view first, because an invalid request must end before any mixer traffic. Then comes
// the upkeep, which may change data and the link, and only after that is the answer put together,
// so that its parts describe the same moment.
Result<json> Controller::state(const std::string& role, const std::optional<std::string>& requested) {
  VELTRA_ASSIGN(const std::string view_member, member(role, requested));
  const bool admin_view = role == kAdmin;
  const auto owner = device_owner();

  json fx_panel;
  // During a soundcheck the running label refresh is stopped and the other upkeep is skipped, so
  // polling pages do not add reads of their own to the mixer link.
  if (soundcheck_fenced()) {
    stop_label_refresh();
    fx_panel = json{{"available", false}, {"error", "Soundcheck bezig"}};
  } else {
    drive_label_refresh();
    if (x32) upkeep_live(view_member, admin_view);
    fx_panel = fx_view(view_member);
  }
  fx_panel["can_control"] = fx_controllable(view_member);

  // Must be taken after the upkeep, which can lose the link. An earlier value could say true for a
  // client that is gone, and identity() below would then be called on null.
  const bool connected = x32 != nullptr;
  // Every phone asks once a second, mostly with nothing changed: the scene and the mixes are
  // built again only when what they are built from differs from the last snapshot's.
  SnapshotParts& parts = snapshot_parts;
  if (!parts.scene_from || parts.scene_from->first != band_config_revision ||
      parts.scene_from->second != data.mixer_labels) {
    parts.scene = display_scene();
    // The revision stands in for the band configuration, so whatever changes that configuration
    // has to raise it, or this cache keeps the old scene. The labels are compared in full.
    parts.scene_from.emplace(band_config_revision, data.mixer_labels);
  }
  json scene = admin_view ? parts.scene : without_mixes(parts.scene);

  // Without a mixer every mix shows silenced; with one, the stored mixes as they are.
  if (!parts.mixes_from || parts.mixes_from->second != connected || !same_mixes(parts.mixes_from->first, data.mixes)) {
    if (connected) {
      parts.mixes = value_of(data.mixes);
    } else {
      // A copy is silenced, so the stored mixes come back unchanged once a mixer is linked.
      Mixes silenced_mixes = data.mixes;
      for (auto& [name, mix] : silenced_mixes) mix = silenced(std::move(mix));
      parts.mixes = value_of(silenced_mixes);
    }
    // The link state is part of the key: the same mixes need other JSON once the mixer goes or
    // returns.
    parts.mixes_from.emplace(data.mixes, connected);
  }
  // A member's answer carries null here and gets only the own mix, further down under "mix".
  json all_mixes = admin_view ? parts.mixes : json(nullptr);
  // Puts the silenced mixes over those of the scene, so that both places in the answer agree. It
  // changes the local copy, not the cached scene.
  if (!connected && admin_view && scene.is_object()) scene["mixes"] = all_mixes;

  json answer = json::object();
  {
    const auto notice = ruvo_actions.notices.find(owner.value_or(""));
    answer["ruvo_notice"] = notice == ruvo_actions.notices.end() ? json(nullptr) : notice->second;
  }
  answer["soundcheck"] = soundcheck_status(role);
  answer["fx"] = std::move(fx_panel);
  answer["bridge_role"] = browser_role() ? json(*browser_role()) : json(nullptr);
  answer["beheer_device"] = explicit_beheer();
  answer["device_owner"] = owner ? json(*owner) : json(nullptr);
  // Beheer's view always counts as temporary. Otherwise it depends on the device owner: another
  // member's view does, the owner's own does not, and without an owner it is false.
  answer["temporary_view"] = admin_view || (owner && *owner != view_member);
  answer["iem"] = iem.status(owner.value_or(kAdmin));
  // Needs a verified session in its listening phase in which this device's owner is the listener
  // and the shown member is the target; one mismatch makes the mix read-only.
  answer["iem_mix_editable"] = owner && iem.session && iem.verified && iem.session->phase == "listening" &&
                               iem.session->target == view_member && iem.session->listener == *owner;
  answer["ruvodezoru"] = ruvodezoru_status();
  answer["role"] = role;
  answer["member"] = view_member;
  {
    json members = json::array();
    if (admin_view) {
      for (std::string_view name : kRoster) members.push_back(std::string(name));
    } else {
      members.push_back(role);
    }
    answer["members"] = std::move(members);
  }
  answer["song"] = data.song;
  {
    const auto stored = data.song_display.find(data.song);
    if (stored != data.song_display.end()) {
      answer["song_display"] = value_of(stored->second);
    } else {
      bandhelper::Display display;
      const auto at = std::find(data.songs.begin(), data.songs.end(), data.song);
      // Without stored display data only the next title is filled in: with A, B, C and current
      // song B it is C. For the last song, or one not on the list, it keeps its default.
      if (at != data.songs.end() && std::next(at) != data.songs.end()) display.next_title = *std::next(at);
      answer["song_display"] = value_of(display);
    }
  }
  answer["songs"] = data.songs;
  answer["fixture_controls"] = false;
  answer["idle_recovery"] = confirm_pending;
  answer["mode"] = connected ? "live" : "disconnected";
  answer["connected"] = connected;
  answer["emulator"] = connected && x32->names_emulator();
  answer["live_info"] = connected ? x32->identity() : json(nullptr);
  answer["live_error"] = live_error ? json(*live_error) : json(nullptr);
  answer["storage_warning"] = storage_warning ? json(*storage_warning) : json(nullptr);
  answer["scene"] = std::move(scene);
  // at() throws when the name has no entry, so a name that member() lets through must have a mix
  // in data.mixes.
  answer["mix"] = parts.mixes.at(view_member);
  answer["mixes"] = std::move(all_mixes);
  {
    // Stays null when the song or the member has no profiles.
    json slots = nullptr;
    const auto song = data.profiles.find(data.song);
    if (song != data.profiles.end()) {
      const auto held = song->second.find(view_member);
      if (held != song->second.end()) slots = value_of(held->second);
    }
    answer["profile_slots"] = std::move(slots);
    const auto slot = active(view_member);
    answer["active_slot"] = slot ? json(*slot) : json(nullptr);
  }
  answer["profile_dirty"] = profile_dirty(view_member);
  const bool duck_or_lock = data.duck.has_value() || data.band_lock.has_value();
  answer["duck_active"] = duck_or_lock;
  answer["band_lock"] = data.band_lock ? value_of(*data.band_lock) : json(nullptr);
  // A duck decides by its own flag. Only without one does the band lock count, as pending in a
  // phase other than "active"; with neither the answer is false.
  answer["duck_pending"] = data.duck ? data.duck->pending : (data.band_lock && data.band_lock->phase != "active");
  answer["recovery"] = takeover_status(role);
  answer["checked_recovery_available"] = checked_recovery_available(role);
  answer["can_manage"] = admin_view;
  answer["can_connect"] = true;
  // Mirrors the refusals in song_api, which turns changes away during a duck or band lock and
  // while following, so the page does not offer what would be refused.
  answer["can_manage_song"] = !duck_or_lock && !(data.peer && data.peer->is_follow());
  answer["peer"] = peer_status(role);
  answer["global_listen_available"] = !connected || (data.peer && data.peer->is_host());
  // Looks for an entry of the shown member only; another member's undo does not count, and a duck
  // or band lock hides it altogether.
  answer["undo_available"] =
      !duck_or_lock && std::any_of(undo.begin(), undo.end(), [&](const Undo& entry) { return entry.member == view_member; });
  return answer;
}

}  // namespace korvala_core
