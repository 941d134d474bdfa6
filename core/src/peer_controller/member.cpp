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

bool is_one(const json& value) {
  return (value.is_number_unsigned() || value.is_number_integer()) && value.get<std::int64_t>() == 1;
}

std::string dotted(std::uint32_t ip) {
  in_addr address{htonl(ip)};
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

std::filesystem::path startmix_folder(const Controller& c) { return c.path.parent_path() / "soundcheck-startmixes"; }

bool fresh(const Controller& c, std::chrono::seconds limit) {
  return c.peer.last_exchange && c.clock->steady_now() - *c.peer.last_exchange < limit;
}

void keep_notice(Controller& c, const std::string& member, const json& notice) {
  const json& named = member_or_null(notice, "member");
  const json& id = member_or_null(notice, "id");
  const json& text = member_or_null(notice, "text");
  if (!named.is_string() || named.get_ref<const std::string&>() != member || !id.is_string() ||
      !veltra_support::is_uuid_text(id.get_ref<const std::string&>()) || !text.is_string() ||
      text.get_ref<const std::string&>().size() > 499 || veltra_support::has_control(text.get_ref<const std::string&>())) {
    return;
  }
  c.ruvo_actions.notices[member] = notice;
}

}  // namespace

json member_request(const Controller& c, const std::string& member) {
  const json profiles = c.personal_profiles(member);
  const std::string profiles_digest = peer::digest(profiles);
  const bool restore = profiles.empty() && !c.peer.exchanged;
  auto package = startmix::Store(startmix_folder(c)).personal(member, c.data.mixes);
  json seen = nullptr;
  if (c.soundcheck_view) {
    seen = json{{"run", member_or_null(c.soundcheck_view->packet, "run")},
                {"rev", member_or_null(c.soundcheck_view->packet, "rev")}};
  }
  const auto mix = c.data.mixes.find(member);
  return json{{"startmix_protocol", 1},
              {"startmix_digest", package ? json(peer::digest(*package)) : json(nullptr)},
              {"display_protocol", peer::kDisplayProtocol},
              {"soundcheck_protocol", 1},
              {"soundcheck_seen", std::move(seen)},
              {"member", member},
              {"device", c.data.device_id},
              {"scene", c.scene_digest()},
              {"digest", profiles_digest},
              {"restore", restore},
              {"recovery_protocol", 1},
              {"recovery_ack", c.data.recovery_copy ? json(c.data.recovery_copy->envelope.digest) : json(nullptr)},
              {"lock_ack", c.data.band_lock ? json(c.data.band_lock->id) : json(nullptr)},
              {"live", c.mixer_connected()},
              {"mixer", c.mixer_host ? json(*c.mixer_host) : json(nullptr)},
              {"mix", mix != c.data.mixes.end() ? write_value(mix->second) : json(nullptr)},
              {"profiles", restore || c.peer.profiles_digest == profiles_digest ? json(nullptr) : profiles}};
}

std::optional<Contact> plan_contact(Controller& c) {
  const auto now = c.clock->steady_now();
  if (now - c.peer.last_attempt < std::chrono::seconds(1)) return std::nullopt;
  c.peer.last_attempt = now;
  if (!c.data.device_role || !c.data.peer || !c.data.peer->is_follow()) return std::nullopt;
  const auto& follow = std::get<peer::Follow>(c.data.peer->mode);
  const auto configured = veltra_support::parse_ipv4(follow.host);
  if (!configured) return std::nullopt;

  Contact contact;
  contact.code = follow.code;
  contact.member = *c.data.device_role;
  contact.scene = c.scene_digest();
  contact.generation = c.peer.generation;
  contact.ip = *configured;
  contact.port = follow.port;
  if (c.data.manager_id) {
    std::vector<std::pair<std::uint32_t, std::uint16_t>> candidates{{*configured, follow.port}};
    if (c.discovery) {
      for (const auto& manager : c.discovery->managers()) {
        if (manager.id != *c.data.manager_id) continue;
        for (const auto& host : manager.hosts) {
          const std::pair candidate{host.value, manager.port};
          if (std::find(candidates.begin(), candidates.end(), candidate) == candidates.end()) {
            candidates.push_back(candidate);
          }
        }
      }
    }
    const auto& chosen = candidates[c.peer.rotation % candidates.size()];
    c.peer.rotation += 1;
    contact.ip = chosen.first;
    contact.port = chosen.second;
    const bool known = c.peer.leader && c.peer.leader->ip == contact.ip && c.peer.leader->port == contact.port &&
                       c.peer.leader->coordinator == *c.data.manager_id && fresh(c, std::chrono::seconds(6));
    if (!known) contact.authenticate_as = *c.data.manager_id;
  }
  contact.request = member_request(c, contact.member);
  return contact;
}

void finish_contact(Controller& c, const Contact& contact, const veltra_support::Status& authenticated,
                    const veltra_support::Result<json>& reply) {
  if (c.peer.generation != contact.generation || !c.data.peer || !c.data.peer->is_follow() ||
      std::get<peer::Follow>(c.data.peer->mode).code != contact.code || c.data.device_role != contact.member) {
    return;
  }
  if (contact.authenticate_as) {
    if (!authenticated) {
      c.peer.last_error = "Leidende app niet bereikbaar";
      return;
    }
    c.peer.leader = peer::Leader{contact.ip, contact.port, *contact.authenticate_as};
  }
  if (!reply) {
    c.peer.last_error = reply.error();
    return;
  }
  // The lock was let go during the talk: what the request described must still hold, or the
  // reply answers a state that is gone. The next contact asks again.
  if (member_request(c, contact.member) != contact.request) return;
  const json& restore = contact.request["restore"];
  auto applied = apply_reply(c, contact.member, restore.get<bool>(), dotted(contact.ip), contact.port, *reply);
  if (!applied) {
    c.peer.last_error = applied.error();
    return;
  }
  c.peer.last_error.reset();
  c.peer.last_exchange = c.clock->steady_now();
  c.peer.exchanged = true;
  c.peer.profiles_digest = peer::digest(c.personal_profiles(contact.member));
}

veltra_support::Status apply_reply(Controller& c, const std::string& member, bool restore, const std::string& host,
                                   std::uint16_t port, const json& reply) {
  VELTRA_TRY(peer::require_display_protocol(reply));
  const json& scene = member_or_null(reply, "scene");
  if (!scene.is_string() || scene.get_ref<const std::string&>() != c.scene_digest()) {
    return fail("De apps gebruiken verschillende scènes");
  }
  const json& coordinator = member_or_null(reply, "coordinator");
  if (c.data.manager_id && (!coordinator.is_string() || coordinator.get_ref<const std::string&>() != *c.data.manager_id)) {
    return fail("De gevonden app heeft een andere beheeridentiteit");
  }
  keep_notice(c, member, member_or_null(reply, "ruvo_notice"));
  const json& startmix = member_or_null(reply, "startmix");
  if (is_one(member_or_null(reply, "startmix_protocol")) && !startmix.is_null()) {
    auto imported = startmix::Store(startmix_folder(c)).import_personal(member, startmix, c.data.mixes);
    if (!imported) {
      c.storage_warning = "Startmixen niet bijgewerkt: " + imported.error() + ". Nummer volgen blijft werken.";
    }
  }
  if (is_one(member_or_null(reply, "soundcheck_protocol"))) {
    c.soundcheck_view = soundcheck::View::accept(std::move(c.soundcheck_view), member_or_null(reply, "soundcheck"),
                                                 c.clock->steady_now());
  }

  const Data before = c.data;
  const auto undo = [&](std::string text) {
    c.data = before;
    return fail(std::move(text));
  };
  auto songs = read_value<std::vector<std::string>>(member_or_null(reply, "songs"));
  if (!songs) return undo("Bandsetlijst ongeldig");
  c.data.songs = std::move(*songs);
  const json& song = member_or_null(reply, "song");
  if (!song.is_string()) return undo("Bandnummer moet tekst zijn");
  c.data.song = song.get<std::string>();
  const json& displays = member_or_null(reply, "song_display");
  if (!displays.is_null()) {
    auto read = read_value<std::map<std::string, bandhelper::Display>>(displays);
    if (!read) return undo("Ongeldige nummerweergave");
    c.data.song_display = std::move(*read);
  }
  const json& labels = member_or_null(reply, "mixer_labels");
  if (!c.mixer_connected() && !labels.is_null()) {
    auto read = read_value<presentation::Labels>(labels);
    if (!read) return undo("Ongeldige mixerlabels");
    c.data.mixer_labels = std::move(*read);
  }
  const json& profiles = member_or_null(reply, "profiles");
  if (restore && !profiles.is_null()) {
    if (auto installed = c.install_personal(member, profiles); !installed) return undo(installed.error());
  }
  if (coordinator.is_string()) {
    if (!veltra_support::is_uuid_text(coordinator.get_ref<const std::string&>())) return undo("Beheeridentiteit ongeldig");
    c.data.manager_id = coordinator.get<std::string>();
  }
  c.data.manager_protocol = is_one(member_or_null(reply, "recovery_protocol")) ? 1 : 0;
  auto& follow = std::get<peer::Follow>(c.data.peer->mode);
  follow.host = host;
  follow.port = port;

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
    if (!lock) return undo("Herstelkopie zonder vergrendeling");
    if (auto received = c.receive_checkpoint(checkpoint, *lock, host, port); !received) return undo(received.error());
  }
  if (!lock && c.data.recovery_copy) {
    c.data.recovery_last = std::move(c.data.recovery_copy);
    c.data.recovery_copy.reset();
  }
  const bool lock_ended = !lock && before.band_lock;
  const bool simulated_active = lock && !lock->live && lock->phase == "active";
  if (!c.mixer_connected() && (lock_ended || simulated_active)) {
    auto mix = read_value<Mix>(member_or_null(reply, "mix"));
    if (!mix) return undo("Korvala ongeldig");
    if (auto valid = valid_mix(member, *mix, c.data.mixes); !valid) return undo(valid.error());
    c.data.mixes[member] = std::move(*mix);
  }
  c.data.band_lock = std::move(lock);
  if (auto valid = c.validate(c.data); !valid) return undo(valid.error());

  const Data& now = c.data;
  const bool changed = now.song != before.song || now.songs != before.songs || now.profiles != before.profiles ||
                       now.band_lock != before.band_lock || now.mixes != before.mixes ||
                       now.recovery_copy != before.recovery_copy || now.recovery_last != before.recovery_last ||
                       now.manager_id != before.manager_id || now.manager_protocol != before.manager_protocol ||
                       now.peer != before.peer;
  if (changed) {
    if (auto saved = c.save(); !saved) return undo(saved.error());
  }
  return {};
}

}  // namespace korvala_core::peer_controller
