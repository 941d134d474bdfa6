/*
 * Keeps a following app in step with the leading one. `plan_contact` picks an address and builds
 * the request, `finish_contact` checks after the talk that the reply still fits the present state,
 * and `apply_reply` takes it over. The core's lock is let go between planning and finishing, which
 * is why the contact carries copies of all it needs. Changes to `p.data` are kept together or put
 * back together, and `band_link` remembers what the leader has already confirmed.
 */
#include "member.hpp"

#include <arpa/inet.h>

#include <algorithm>

#include <korvala_core/api_values.hpp>
#include <korvala_core/peer/digest.hpp>
#include <korvala_core/startmix/store.hpp>
#include <veltra_support/address_text.hpp>
#include <veltra_support/record.hpp>
#include <veltra_support/text.hpp>

namespace korvala_core::peer_controller {

using nlohmann::json;
using veltra_support::fail;
using veltra_support::record::read_value;
using veltra_support::record::write_value;

namespace {

// The type is tested first because `get` throws on a non-number; null, text and the float 1.0 all
// count as no.
bool is_one(const json& value) {
  return (value.is_number_unsigned() || value.is_number_integer()) && value.get<std::int64_t>() == 1;
}

std::string dotted(std::uint32_t ip) {
  in_addr address{htonl(ip)};
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

std::filesystem::path startmix_folder(const Parts& p) { return p.data_file.parent_path() / "soundcheck-startmixes"; }

// Without any exchange so far the link is not fresh, whatever the limit.
bool fresh(const Parts& p, std::chrono::seconds limit) {
  return p.band_link.last_exchange && p.clock.steady_now() - *p.band_link.last_exchange < limit;
}

// Keeps a notice only if it names this member, has a UUID as id and a text of at most 499 bytes
// without control characters. Others are dropped silently, and the rest of the reply is still
// used.
void keep_notice(const Parts& p, const std::string& member, const json& notice) {
  const json& named = member_or_null(notice, "member");
  const json& id = member_or_null(notice, "id");
  const json& text = member_or_null(notice, "text");
  // Each type test stands before its `get_ref`, which throws on another type; the order within the
  // condition matters.
  if (!named.is_string() || named.get_ref<const std::string&>() != member || !id.is_string() ||
      !veltra_support::is_uuid_text(id.get_ref<const std::string&>()) || !text.is_string() ||
      text.get_ref<const std::string&>().size() > 499 || veltra_support::has_control(text.get_ref<const std::string&>())) {
    return;
  }
  p.notices[member] = notice;
}

}  // namespace

// Is built once to be sent and once more in `finish_contact` to be compared, so it must depend on
// state alone. A time or random value in it would make each reply look outdated.
json member_request(const Parts& p, const std::string& member) {
  const json profiles = personal_profiles(p.data.profiles, member);
  const std::string profiles_digest = peer::digest(profiles);
  // Profiles are asked back only when there are none here and this link has not yet completed an
  // exchange. After that, an empty set is taken as the member's own state and sent like any other.
  const bool restore = profiles.empty() && !p.band_link.exchanged;
  auto package = startmix::Store(startmix_folder(p)).personal(member, p.data.mixes);
  json seen = nullptr;
  if (p.soundcheck_view) {
    seen = json{{"run", member_or_null(p.soundcheck_view->packet, "run")},
                {"rev", member_or_null(p.soundcheck_view->packet, "rev")}};
  }
  const auto mix = p.data.mixes.find(member);
  // "profiles" is null when a restore is asked, and also when the digest equals the one of the
  // last completed exchange, so unchanged profiles are not sent again. The digest itself always
  // goes along.
  return json{{"startmix_protocol", 1},
              {"startmix_digest", package ? json(peer::digest(*package)) : json(nullptr)},
              {"display_protocol", peer::kDisplayProtocol},
              {"soundcheck_protocol", 1},
              {"soundcheck_seen", std::move(seen)},
              {"member", member},
              {"device", p.data.device_id},
              {"scene", peer::digest(p.config)},
              {"digest", profiles_digest},
              {"restore", restore},
              {"recovery_protocol", 1},
              {"recovery_ack", p.data.recovery_copy ? json(p.data.recovery_copy->envelope.digest) : json(nullptr)},
              {"lock_ack", p.data.band_lock ? json(p.data.band_lock->id) : json(nullptr)},
              {"live", p.mixer != nullptr},
              {"mixer", p.mixer_host ? json(*p.mixer_host) : json(nullptr)},
              {"mix", mix != p.data.mixes.end() ? write_value(mix->second) : json(nullptr)},
              {"profiles", restore || p.band_link.profiles_digest == profiles_digest ? json(nullptr) : profiles}};
}

std::optional<Contact> plan_contact(const Parts& p) {
  const auto now = p.clock.steady_now();
  // Limits contacts to one a second. The attempt is noted before the role and address are checked,
  // so a call that ends without a contact counts too.
  if (now - p.band_link.last_attempt < std::chrono::seconds(1)) return std::nullopt;
  p.band_link.last_attempt = now;
  if (!p.data.device_role || !p.data.peer || !p.data.peer->is_follow()) return std::nullopt;
  const auto& follow = std::get<peer::Follow>(p.data.peer->mode);
  const auto configured = veltra_support::parse_ipv4(follow.host);
  // The host must be a numeric IPv4 address; a name is not looked up.
  if (!configured) return std::nullopt;

  Contact contact;
  contact.code = follow.code;
  contact.member = *p.data.device_role;
  contact.scene = peer::digest(p.config);
  contact.generation = p.band_link.generation;
  contact.ip = *configured;
  contact.port = follow.port;
  if (p.data.manager_id) {
    // The configured address is always the first candidate, so the list is not empty and the
    // modulo below cannot divide by zero.
    std::vector<std::pair<std::uint32_t, std::uint16_t>> candidates{{*configured, follow.port}};
    if (p.discovery) {
      for (const auto& manager : p.discovery->managers()) {
        if (manager.id != *p.data.manager_id) continue;
        for (const auto& host : manager.hosts) {
          const std::pair candidate{host.value, manager.port};
          // An address that is both configured and discovered is listed once, so it does not get
          // two turns.
          if (std::find(candidates.begin(), candidates.end(), candidate) == candidates.end()) {
            candidates.push_back(candidate);
          }
        }
      }
    }
    // Each attempt takes the next candidate, whether or not the last one worked: with three of
    // them, rotations 0, 1, 2, 3 pick 0, 1, 2, 0. An address that does not answer thus costs one
    // turn.
    const auto& chosen = candidates[p.band_link.rotation % candidates.size()];
    p.band_link.rotation += 1;
    contact.ip = chosen.first;
    contact.port = chosen.second;
    const auto& leader = p.band_link.leader;
    // The separate authentication is skipped only for the same address, port and coordinator as
    // before, and only if the last exchange was less than six seconds ago. In other cases the
    // leader has to prove its identity again.
    const bool known = leader && leader->ip == contact.ip && leader->port == contact.port &&
                       leader->coordinator == *p.data.manager_id && fresh(p, std::chrono::seconds(6));
    if (!known) contact.authenticate_as = *p.data.manager_id;
  }
  contact.request = member_request(p, contact.member);
  return contact;
}

void finish_contact(const Parts& p, MemberHost& host, const Contact& contact,
                    const veltra_support::Status& authenticated, const veltra_support::Result<json>& reply) {
  // The link may have been reconfigured during the talk. A contact from another generation, code
  // or role is dropped without touching the error text, which now belongs to the new link.
  if (p.band_link.generation != contact.generation || !p.data.peer || !p.data.peer->is_follow() ||
      std::get<peer::Follow>(p.data.peer->mode).code != contact.code || p.data.device_role != contact.member) {
    return;
  }
  if (contact.authenticate_as) {
    if (!authenticated) {
      p.band_link.last_error = "Leidende app niet bereikbaar";
      return;
    }
    // The leader is remembered as soon as it is authenticated, even if the exchange after it
    // failed.
    p.band_link.leader = peer::Leader{contact.ip, contact.port, *contact.authenticate_as};
  }
  if (!reply) {
    p.band_link.last_error = reply.error();
    return;
  }
  // The lock was let go during the talk: what the request described must still hold, or the
  // reply answers a state that is gone. The next contact asks again.
  if (member_request(p, contact.member) != contact.request) return;
  // Read from the request that was sent, since the reply answers that question and not the present
  // state.
  const json& restore = contact.request["restore"];
  auto applied = apply_reply(p, host, contact.member, restore.get<bool>(), dotted(contact.ip), contact.port, *reply);
  if (!applied) {
    p.band_link.last_error = applied.error();
    return;
  }
  // The link's state moves on only here, after the whole reply was applied; the early returns
  // above leave the last exchange and digest as they were.
  p.band_link.last_error.reset();
  p.band_link.last_exchange = p.clock.steady_now();
  p.band_link.exchanged = true;
  // Computed again after the reply, because a restore may just have installed profiles. The next
  // request then recognises them as known.
  p.band_link.profiles_digest = peer::digest(personal_profiles(p.data.profiles, contact.member));
}

// Works in two parts. Protocol, scene and identity are judged first, and then the notice,
// startmixes and soundcheck view are taken over for good. From the snapshot on, a failure puts all
// of `p.data` back.
veltra_support::Status apply_reply(const Parts& p, MemberHost& host, const std::string& member, bool restore,
                                   const std::string& leader_host, std::uint16_t port, const json& reply) {
  VELTRA_TRY(peer::require_display_protocol(reply));
  const json& scene = member_or_null(reply, "scene");
  if (!scene.is_string() || scene.get_ref<const std::string&>() != peer::digest(p.config)) {
    return fail("De apps gebruiken verschillende scènes");
  }
  const json& coordinator = member_or_null(reply, "coordinator");
  // With no manager known yet, any coordinator passes here and is adopted further down.
  if (p.data.manager_id && (!coordinator.is_string() || coordinator.get_ref<const std::string&>() != *p.data.manager_id)) {
    return fail("De gevonden app heeft een andere beheeridentiteit");
  }
  keep_notice(p, member, member_or_null(reply, "ruvo_notice"));
  const json& startmix = member_or_null(reply, "startmix");
  if (is_one(member_or_null(reply, "startmix_protocol")) && !startmix.is_null()) {
    // A failed import leaves a warning only, so following the songs goes on.
    auto imported = startmix::Store(startmix_folder(p)).import_personal(member, startmix, p.data.mixes);
    if (!imported) {
      p.storage_warning = "Startmixen niet bijgewerkt: " + imported.error() + ". Nummer volgen blijft werken.";
    }
  }
  if (is_one(member_or_null(reply, "soundcheck_protocol"))) {
    // The old view is moved into `accept`, and its result takes that place.
    p.soundcheck_view = soundcheck::View::accept(std::move(p.soundcheck_view), member_or_null(reply, "soundcheck"),
                                                 p.clock.steady_now());
  }

  // Restores `p.data` alone; notices, startmixes and the soundcheck view set above are not rolled
  // back.
  const Data before = p.data;
  const auto undo = [&](std::string text) {
    p.data = before;
    return fail(std::move(text));
  };
  auto songs = read_value<std::vector<std::string>>(member_or_null(reply, "songs"));
  if (!songs) return undo("Bandsetlijst ongeldig");
  p.data.songs = std::move(*songs);
  const json& song = member_or_null(reply, "song");
  if (!song.is_string()) return undo("Bandnummer moet tekst zijn");
  p.data.song = song.get<std::string>();
  const json& displays = member_or_null(reply, "song_display");
  // A reply without displays leaves the present ones in place, unlike "songs" and "song", which
  // are required.
  if (!displays.is_null()) {
    auto read = read_value<std::map<std::string, bandhelper::Display>>(displays);
    if (!read) return undo("Ongeldige nummerweergave");
    p.data.song_display = std::move(*read);
  }
  const json& labels = member_or_null(reply, "mixer_labels");
  // An app with its own mixer connection keeps its own labels.
  if (!p.mixer && !labels.is_null()) {
    auto read = read_value<presentation::Labels>(labels);
    if (!read) return undo("Ongeldige mixerlabels");
    p.data.mixer_labels = std::move(*read);
  }
  const json& profiles = member_or_null(reply, "profiles");
  // Profiles in a reply are ignored unless the request asked for a restore, so the leader cannot
  // overwrite profiles that exist here.
  if (restore && !profiles.is_null()) {
    if (auto installed = install_personal(p.data.profiles, p.data.mixes, member, profiles); !installed) {
      return undo(installed.error());
    }
  }
  if (coordinator.is_string()) {
    // Checked before it is stored, since later contacts compare the leader with this identity.
    if (!veltra_support::is_uuid_text(coordinator.get_ref<const std::string&>())) return undo("Beheeridentiteit ongeldig");
    p.data.manager_id = coordinator.get<std::string>();
  }
  p.data.manager_protocol = is_one(member_or_null(reply, "recovery_protocol")) ? 1 : 0;
  // Needs the mode to be `Follow`, as `std::get` throws otherwise; `finish_contact` checks this
  // before the call. The address that answered becomes the configured one and so the first
  // candidate next time.
  auto& follow = std::get<peer::Follow>(p.data.peer->mode);
  follow.host = leader_host;
  follow.port = port;

  // Kept aside and stored only further down, because the checks in between compare it with the
  // lock in `before`.
  std::optional<global::Lock> lock;
  const json& lock_value = member_or_null(reply, "lock");
  if (!lock_value.is_null()) {
    auto read = read_value<global::Lock>(lock_value);
    if (!read) return undo("Bandvergrendeling ongeldig");
    if (auto valid = global::Lock::validate(*read); !valid) return undo(valid.error());
    lock = std::move(*read);
  }
  const json& checkpoint = member_or_null(reply, "checkpoint");
  if (!checkpoint.is_null()) {
    // A checkpoint belongs to a lock, so one without the other makes the whole reply invalid.
    if (!lock) return undo("Herstelkopie zonder vergrendeling");
    if (auto received = host.keep_recovery_point(checkpoint, *lock, leader_host, port); !received) {
      return undo(received.error());
    }
  }
  // When the lock is gone, its copy is kept as the last one. The reset is needed because a
  // moved-from optional still counts as filled.
  if (!lock && p.data.recovery_copy) {
    p.data.recovery_last = std::move(p.data.recovery_copy);
    p.data.recovery_copy.reset();
  }
  const bool lock_ended = !lock && before.band_lock;
  const bool simulated_active = lock && !lock->live && lock->phase == "active";
  // An app without a mixer takes its mix from the leader at two moments: when a lock has just
  // ended, and while a lock that is not live is active. The mix is then required, and a reply
  // without a readable one is undone.
  if (!p.mixer && (lock_ended || simulated_active)) {
    auto mix = read_value<Mix>(member_or_null(reply, "mix"));
    if (!mix) return undo("Korvala ongeldig");
    if (auto valid = valid_mix(member, *mix, p.data.mixes); !valid) return undo(valid.error());
    p.data.mixes[member] = std::move(*mix);
  }
  p.data.band_lock = std::move(lock);
  // Checks the combined result, since parts that are valid alone may not fit together.
  if (auto valid = host.validate(p.data); !valid) return undo(valid.error());

  const Data& now = p.data;
  // Contacts come about once a second, so the data is saved only when one of these fields differs.
  // New song displays or mixer labels alone do not cause a save.
  const bool changed = now.song != before.song || now.songs != before.songs || now.profiles != before.profiles ||
                       now.band_lock != before.band_lock || now.mixes != before.mixes ||
                       now.recovery_copy != before.recovery_copy || now.recovery_last != before.recovery_last ||
                       now.manager_id != before.manager_id || now.manager_protocol != before.manager_protocol ||
                       now.peer != before.peer;
  if (changed) {
    // If saving fails, memory goes back to `before`, so the next request describes the old state
    // and the leader's reply can be applied again.
    if (auto saved = host.save(); !saved) return undo(saved.error());
  }
  return {};
}

}  // namespace korvala_core::peer_controller
