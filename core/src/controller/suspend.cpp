// Falling asleep after six idle hours and waking again: let go of the mixer and the other links,
// and on waking reconnect to the same mixer with the checks of a new connection, unless a stored
// attenuation or band lock must be confirmed first.
#include <korvala_core/controller.hpp>
#include <korvala_core/osc/x32.hpp>
#include <korvala_core/presentation/labels_read.hpp>
#include <veltra_support/random.hpp>

namespace korvala_core {

void Controller::suspend(bool asleep) {
  soundcheck.foreground(!asleep);
  ruvo_actions.confirmations.clear();
  if (paused == asleep) return;

  paused = asleep;
  connection_id = veltra_support::uuid_v4();
  scene_restore.reset();
  startmix_ticket.reset();
  undo.clear();
  live_reads.clear();
  master_reads.clear();

  if (asleep) {
    recorder.pause();
    usb_link.pause();
    lights.reset();
    iem.verified = false;
    if (x32) {
      const osc::Endpoint mixer = x32->mixer();
      resume_target = Endpoint{mixer.ip.value, mixer.port};
      x32.reset();
    } else {
      resume_target.reset();
    }
    stop_label_refresh();
    discovery.reset();
    song_input.socket.reset();
    recovery_share.reset();
    peer = peer::Runtime(*clock);
    return;
  }

  confirm_pending = data.duck.has_value() || data.band_lock.has_value();
  if (confirm_pending) {
    live_error = "Herstelgegevens bewaard; bevestig herstel om verder te gaan";
    return;
  }
  if (auto configured = peer::Runtime::configured(data.peer, *clock); configured.ok()) {
    peer = std::move(configured).value();
  }
  if (!resume_target) return;
  const Endpoint target = *resume_target;
  resume_target.reset();
  resume_mixer(target);
}

void Controller::resume_mixer(const Endpoint& target) {
  auto made = osc::X32::create(osc::Ipv4{target.ip}, target.port, clock);
  if (!made.ok()) {
    live_error = made.error().message;
    return;
  }
  auto client = std::make_unique<osc::X32>(std::move(made).value());
  if (auto connected = client->connect(band_config); !connected.ok()) {
    live_error = connected.error().message;
    return;
  }

  std::vector<std::string> to_read;
  if (explicit_beheer()) {
    for (std::string_view name : kRoster) to_read.emplace_back(name);
  } else if (const auto owner = device_owner()) {
    to_read.push_back(*owner);
  }
  Mixes read = data.mixes;
  for (const std::string& name : to_read) {
    auto entry = read.find(name);
    if (entry == read.end()) continue;
    auto mix = client->read_mix(entry->second);
    if (!mix.ok()) {
      live_error = mix.error().message;
      return;
    }
    entry->second = stored_pans(std::move(mix).value());
  }
  auto labels = presentation::read(*client);
  if (!labels.ok()) {
    live_error = labels.error().message;
    return;
  }
  data.mixer_labels = std::move(labels).value();
  labels_read_at = clock->steady_now();

  data.mixes = std::move(read);
  x32 = std::move(client);
  live_error.reset();
  last_scene_check = clock->steady_now();
}

}  // namespace korvala_core
