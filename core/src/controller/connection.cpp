// The checked mixer connection: a client is kept only after it identified a supported mixer,
// passed the scene check and delivered the mixes and labels; and the one way the link is
// dropped, whatever the reason. Runs under the Controller lock.
#include <korvala_core/controller.hpp>
#include <korvala_core/recovery.hpp>

#include <korvala_core/api_values.hpp>
#include <korvala_core/mixer_address.hpp>
#include <korvala_core/osc/x32.hpp>
#include <korvala_core/presentation/labels_read.hpp>
#include <veltra_support/random.hpp>

namespace korvala_core {

using nlohmann::json;
using veltra_support::fail;
using veltra_support::Result;

namespace {

// What becomes of the live error when the link is dropped.
enum class LiveError { kKept, kCleared, kNotice };

// What a drop does besides letting go of the link, by its reason.
struct DropRule {
  bool soundcheck_to_background = false;  // the link failed under a running check
  bool undo_ends = false;                 // the changes made so far can no longer be undone
  bool fx_forgotten = false;              // the next link may lead to another mixer
  LiveError live_error = LiveError::kKept;
};

}  // namespace

Result<json> Controller::connect(const std::string& role, const json& body, bool recover) {
  scene_restore.reset();
  const json& confirm = member_or_null(body, "confirm");
  if (!confirm.is_boolean() || !confirm.get<bool>()) return fail("Bevestig eerst de juiste scène");
  VELTRA_ASSIGN(const std::string host, text(member_or_null(body, "host"), "IP-adres"));
  const auto address = parse_strict_ipv4(host);
  if (!address) return fail("Gebruik een lokaal IPv4-adres");
  if (!is_local_mixer_address(*address)) return fail("Gebruik het lokale IP-adres van de mixer");
  return connect_target(role, host, *address, kMixerPort, recover);
}

Result<json> Controller::connect_target(const std::string& role, const std::string& host, osc::Ipv4 address,
                                        std::uint16_t port, bool recover) {
  if (data.duck && data.duck->source_mode == "live" && data.duck->source_host != host) {
    return fail("Herstel vereist dezelfde mixerverbinding");
  }
  if (!recover) confirm_pending = data.duck.has_value() || data.band_lock.has_value();

  // Disconnected from here until the new client is kept.
  drop_link(LinkDrop::kReconnect);
  std::vector<std::string> members;
  if (role == "admin") {
    members.assign(kRoster.begin(), kRoster.end());
  } else {
    members.push_back(role);
  }
  VELTRA_TRY(open_link(address, port, members));

  mixer_host = host;
  undo.clear();
  connection_id = veltra_support::uuid_v4();
  const json identity = x32->identity();
  ruvo_actions.mixer = ruvo_actions::Mixer{address.text(), port, identity};

  if (recover && data.duck) {
    const Duck duck = *data.duck;
    if (duck.source_mode == "live" && duck.target) {
      auto restored = recovery::restore_checked(*x32, band_config, duck);
      if (!restored.ok()) return fail(recovery_failed(restored.error()));
      for (auto& [member_name, mix] : *restored) data.mixes[member_name] = std::move(mix);
    } else if (duck.source_mode == "live") {
      VELTRA_TRY(apply_all(duck.before));
    }
    data.duck.reset();
    if (auto saved = save(); !saved.ok()) {
      data.duck = duck;
      block(std::string("Herstel kon niet worden opgeslagen"));
      return fail(std::move(saved).error());
    }
  }

  return json{{"connected", true}, {"info", identity}};
}

void Controller::disconnect_mixer() { drop_link(LinkDrop::kDisconnect); }

void Controller::drop_link(LinkDrop reason, std::string notice) {
  DropRule rule;
  switch (reason) {
    case LinkDrop::kDisconnect:
      rule = {.live_error = LiveError::kCleared};
      break;
    case LinkDrop::kBlocked:
      rule = {.soundcheck_to_background = true, .live_error = LiveError::kNotice};
      break;
    case LinkDrop::kReconnect:
      rule = {.fx_forgotten = true};
      break;
    case LinkDrop::kSuspend:
      // Falling asleep and waking both end the undo list in `suspend` itself.
      break;
    case LinkDrop::kHandOver:
      // The hand-over ends the undo list itself once the band link is replaced.
      rule = {.live_error = LiveError::kCleared};
      break;
    case LinkDrop::kSceneRestore:
      rule = {.undo_ends = true, .live_error = LiveError::kNotice};
      break;
  }
  if (rule.soundcheck_to_background) soundcheck.foreground(false);
  iem.verified = false;
  connection_id = veltra_support::uuid_v4();
  x32.reset();
  stop_label_refresh();
  live_reads.clear();
  master_reads.clear();
  if (rule.undo_ends) undo.clear();
  if (rule.fx_forgotten) fx = fx::Runtime{};
  switch (rule.live_error) {
    case LiveError::kKept:
      break;
    case LiveError::kCleared:
      live_error.reset();
      break;
    case LiveError::kNotice:
      live_error = std::move(notice);
      break;
  }
}

veltra_support::Status Controller::open_link(osc::Ipv4 address, std::uint16_t port,
                                             const std::vector<std::string>& members) {
  auto created = osc::X32::create(address, port, clock);
  if (!created.ok()) return fail(created.error().message);
  auto client = std::make_unique<osc::X32>(std::move(created).value());

  if (auto identified = client->connect(band_config); !identified.ok()) {
    live_error = identified.error().message;
    return fail(identified.error().message);
  }

  Mixes mixes = data.mixes;
  for (const auto& member_name : members) {
    auto entry = mixes.find(member_name);
    if (entry == mixes.end()) return fail("Onbekend bandlid");
    auto read = client->read_mix(entry->second);
    if (!read.ok()) return fail(read.error().message);
    entry->second = stored_pans(std::move(read).value());
  }

  auto labels = presentation::read(*client);
  if (!labels.ok()) {
    live_error = labels.error().message;
    return fail(labels.error().message);
  }
  data.mixer_labels = std::move(labels).value();
  labels_read_at = clock->steady_now();

  data.mixes = std::move(mixes);
  x32 = std::move(client);
  live_error.reset();
  last_scene_check = clock->steady_now();
  return {};
}

}  // namespace korvala_core
